// Handlers of the object-construction opcodes and class lookup, called by the loop.
#pragma once
#include "unpickler/unpickler.h"

// Every handler returns 0, or -1 with an exception set; the loop stops at the
// first failure without undoing anything.
//
// What the loop's side provides to these handlers:
// - Stack (unpickler/pdata.h): Pdata_popvalue/Pdata_pop hand the popped
//   reference to the caller, who must release it on every path;
//   Pdata_push takes the reference only on success (on failure the caller
//   still owns it), Pdata_push_owned always consumes it. Pdata_poptuple(st, x)
//   moves the values from x to the top into a new tuple. marker(self) pops the
//   innermost mark (the floor is lowered before the values are taken).
//   Pdata_top borrows the top value: never keep it across a call that may run
//   Python code; re-read self->stack->items after any such call.
// - Input (unpickler/input.h): _Unpickler_Readline returns the length with
//   the newline and a NUL-terminated copy (self->line_copy, valid until the
//   next read); a line shorter than 2 is bad_readline() for the opcodes that
//   need content. _Unpickler_ReadBuffered for fixed-size arguments.
// - Class lookup: call the method by name on the Unpickler so that a subclass
//   or instance attribute replaces it, e.g.
//   PyObject_CallMethodObjArgs((PyObject *)self, name_str, module, qualname, NULL)
//   with an interned "find_class" str; never call Unpickler_find_class directly.
// - Persistent load: persload_func is replaceable from Python (the attribute
//   setter) while the hook runs; hold a new reference to it (and keep the
//   Unpickler alive) for the duration of call_method(func, persload_self, pid).
// - State: KX_STATE(extension_cache), KX_STATE(inverted_registry) etc.
//   (module/state.h) are borrowed; hold a Ref across calls into Python code.
// - While a load runs, `self->loading` is set; load() and __init__() refuse to
//   run then, so the stack stays put under a hook, but attributes such as
//   `memo` and `persistent_load` may still change.

int load_global(UnpicklerObject *self);
int load_stack_global(UnpicklerObject *self);
int load_inst(UnpicklerObject *self);
int load_obj(UnpicklerObject *self);
int load_newobj(UnpicklerObject *self, int use_kwargs);
int load_reduce(UnpicklerObject *self);
int load_build(UnpicklerObject *self);
int load_extension(UnpicklerObject *self, int nbytes);
int load_persid(UnpicklerObject *self);
int load_binpersid(UnpicklerObject *self);

// Unpickler.find_class(module_name, global_name, /): METH_FASTCALL, listed in
// the Unpickler's method table as "find_class" with this docstring.
PyObject *Unpickler_find_class(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
extern const char Unpickler_find_class_doc[];
