// Class lookup: placeholder until the lookup lands.
#include "unpickler/load_handlers.h"
#include "module/state.h"

const char Unpickler_find_class_doc[] =
    "find_class($self, module_name, global_name, /)\n"
    "--\n"
    "\n"
    "Return an object from a specified module.";

PyObject *Unpickler_find_class(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return raise_unpickling_error("not implemented");
}
