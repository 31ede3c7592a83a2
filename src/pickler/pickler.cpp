// Placeholder writer: replaced by the Pickler rooms.
#include "module/exports.h"

PyTypeObject Pickler_Type = {PyVarObject_HEAD_INIT(nullptr, 0) "_korvex.Pickler"};
PyTypeObject PicklerMemoProxyType = {PyVarObject_HEAD_INIT(nullptr, 0) "_korvex.PicklerMemoProxy"};

PyObject *korvex_dump(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) {
    PyErr_SetString(PyExc_NotImplementedError, "dump");
    return nullptr;
}
PyObject *korvex_dumps(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) {
    PyErr_SetString(PyExc_NotImplementedError, "dumps");
    return nullptr;
}
