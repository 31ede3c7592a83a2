// Object-construction opcodes: placeholders until the handlers land.
#include "unpickler/load_handlers.h"
#include "module/state.h"

namespace {
int not_implemented() {
    raise_unpickling_error("not implemented");
    return -1;
}
}  // namespace

int load_global(UnpicklerObject *self) { return not_implemented(); }
int load_stack_global(UnpicklerObject *self) { return not_implemented(); }
int load_inst(UnpicklerObject *self) { return not_implemented(); }
int load_obj(UnpicklerObject *self) { return not_implemented(); }
int load_newobj(UnpicklerObject *self, int use_kwargs) { return not_implemented(); }
int load_reduce(UnpicklerObject *self) { return not_implemented(); }
int load_build(UnpicklerObject *self) { return not_implemented(); }
int load_extension(UnpicklerObject *self, int nbytes) { return not_implemented(); }
int load_persid(UnpicklerObject *self) { return not_implemented(); }
int load_binpersid(UnpicklerObject *self) { return not_implemented(); }
