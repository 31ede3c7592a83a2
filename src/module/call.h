// Calling helpers shared by the writer and the reader.
#pragma once
#include "module/ref.h"

// PyObject_CallOneArg is the interpreter's own (cpython/abstract.h in 3.9).

// Calls callable(arg) and releases arg, in success and failure alike.
static inline PyObject *Pickle_FastCall(PyObject *callable, PyObject *arg) {
    PyObject *result = PyObject_CallOneArg(callable, arg);
    Py_DECREF(arg);
    return result;
}

// Calls a hook stored split into function and owner: func(self, arg) when self
// is set, else func(arg). arg stays owned by the caller.
static inline PyObject *call_method(PyObject *func, PyObject *self, PyObject *arg) {
    if (self != nullptr)
        return PyObject_CallFunctionObjArgs(func, self, arg, nullptr);
    return PyObject_CallOneArg(func, arg);
}
