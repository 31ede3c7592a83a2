// The per-module record and the one way to reach it.
#pragma once
#include "module/ref.h"

struct ModuleState {
    PyObject *PickleError;
    PyObject *PicklingError;
    PyObject *UnpicklingError;
    PyObject *dispatch_table;
    PyObject *extension_registry;
    PyObject *extension_cache;
    PyObject *inverted_registry;
    PyObject *compat_name_mapping;
    PyObject *compat_import_mapping;
    PyObject *compat_reverse_name_mapping;
    PyObject *compat_reverse_import_mapping;
    PyObject *codecs_encode;
    PyObject *builtin_getattr;
    PyObject *functools_partial;
};

extern PyModuleDef korvex_module;

// The state of the module registered in the current interpreter, or null with
// RuntimeError set when the module is gone (interpreter shutdown).
ModuleState *get_module_state();

// A field of that state as a borrowed reference, or null with RuntimeError set
// when the module or the field is gone (after the module's clear hook). The
// state never changes while it lives, but a caller that runs Python code while
// using the field must hold its own reference (Ref::borrow).
PyObject *get_state_field(PyObject *ModuleState::*field, const char *name);
#define KX_STATE(f) get_state_field(&ModuleState::f, #f)

// Raise the module's PicklingError / UnpicklingError with a formatted message.
// When the exception type is gone, RuntimeError is raised instead. Both return
// null so that callers can write `return PickleState_Error...`.
PyObject *raise_pickling_error(const char *fmt, ...);
PyObject *raise_unpickling_error(const char *fmt, ...);
// Same with an object as the exception value (PyErr_SetObject).
PyObject *raise_pickling_error_obj(PyObject *value);
PyObject *raise_unpickling_error_obj(PyObject *value);
