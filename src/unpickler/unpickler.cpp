// Placeholder reader: replaced by the Unpickler rooms.
#include "module/exports.h"

PyTypeObject Unpickler_Type = {PyVarObject_HEAD_INIT(nullptr, 0) "_korvex.Unpickler"};
PyTypeObject UnpicklerMemoProxyType = {PyVarObject_HEAD_INIT(nullptr, 0) "_korvex.UnpicklerMemoProxy"};
PyTypeObject Pdata_Type = {PyVarObject_HEAD_INIT(nullptr, 0) "_korvex.Pdata"};

PyObject *korvex_load(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) {
    PyErr_SetString(PyExc_NotImplementedError, "load");
    return nullptr;
}
PyObject *korvex_loads(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) {
    PyErr_SetString(PyExc_NotImplementedError, "loads");
    return nullptr;
}
