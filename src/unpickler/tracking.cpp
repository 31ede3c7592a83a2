// The list of objects whose collector tracking waits for the end of the load.
#include "unpickler/tracking.h"

namespace {
constexpr Py_ssize_t DEFERRED_MINSIZE = 64;
}

void _Unpickler_DeferTrackingSlow(UnpicklerObject *self, PyObject *obj) {
    Py_ssize_t capacity = self->deferred_capacity < DEFERRED_MINSIZE ? DEFERRED_MINSIZE : self->deferred_capacity * 2;
    if (static_cast<size_t>(capacity) > PY_SSIZE_T_MAX / sizeof(PyObject *))
        return;
    auto *grown = static_cast<PyObject **>(
        PyMem_Realloc(self->deferred, static_cast<size_t>(capacity) * sizeof(PyObject *)));
    if (grown == nullptr)
        return;  // it stays tracked
    self->deferred = grown;
    self->deferred_capacity = capacity;
    Unpickler_DeferTracking(self, obj);
}

void _Unpickler_TrackDeferred(UnpicklerObject *self) {
    PyObject **deferred = self->deferred;
    Py_ssize_t count = self->deferred_count;
    self->deferred = nullptr;
    self->deferred_count = 0;
    self->deferred_capacity = 0;
    if (deferred == nullptr)
        return;
    // All are tracked again before any is released: a finalizer run by a
    // release must find the graph as the collector would.
    for (Py_ssize_t i = 0; i < count; i++)
        if (!PyObject_GC_IsTracked(deferred[i]))
            PyObject_GC_Track(deferred[i]);
    for (Py_ssize_t i = 0; i < count; i++)
        Py_DECREF(deferred[i]);
    PyMem_Free(deferred);
}
