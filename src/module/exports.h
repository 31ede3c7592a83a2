// What each side exports to the module frame: types and module functions.
#pragma once
#include "module/ref.h"

// Declares the types and functions the module frame links against; the functions share the
// fast-call signature, where args holds nargs positionals followed by the values for the names in
// kwnames.
extern PyTypeObject Pickler_Type;
extern PyTypeObject PicklerMemoProxyType;
extern PyTypeObject Unpickler_Type;
extern PyTypeObject UnpicklerMemoProxyType;
extern PyTypeObject Pdata_Type;

PyObject *korvex_dump(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *korvex_dumps(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *korvex_load(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *korvex_loads(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
