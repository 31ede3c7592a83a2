// The out-of-line parts of the interpreter-version layer: cached names, size queries.
#include "module/compat.h"

namespace {
// Interns attribute names on demand, chaining them in a list headed here so that all can be
// forgotten at once, and asks objects for their __sizeof__.
KxIdentifier *made_identifiers = nullptr;
}

PyObject *Kx_InternIdentifier(KxIdentifier *id) {
    PyObject *s = PyUnicode_InternFromString(id->text);
    if (s == nullptr)
        return nullptr;
    id->str = s;  // the one reference, kept for the process
    id->next = made_identifiers;
    made_identifiers = id;
    return s;
}

void Kx_ForgetIdentifiers() {
    KxIdentifier *id = made_identifiers;
    made_identifiers = nullptr;
    while (id != nullptr) {
        KxIdentifier *next = id->next;
        // With str null, the next Kx_FromId interns the name afresh and links it again.
        id->str = nullptr;
        id->next = nullptr;
        id = next;
    }
}

KX_IDENTIFIER(__sizeof__);

Py_ssize_t Kx_SizeOfUntracked(PyObject *obj) {
    PyObject *result = Kx_CallMethodIdNoArgs(obj, &KxId___sizeof__);
    if (result == nullptr)
        return -1;
    Py_ssize_t size = PyLong_AsSsize_t(result);
    Py_DECREF(result);
    // A __sizeof__ that really returned -1 sets no exception and goes on to the negative check.
    if (size == -1 && PyErr_Occurred())
        return -1;
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "__sizeof__() should return >= 0");
        return -1;
    }
    return size;
}
