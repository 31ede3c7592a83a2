// The list of objects whose collector tracking waits for the end of the load.
#include "unpickler/tracking.h"

namespace {

constexpr Py_ssize_t DEFERRED_MINSIZE = 64;

// The passes below touch objects made long ago, one cache miss each: the
// header of the one a few places ahead is fetched meanwhile.
constexpr Py_ssize_t PREFETCH_AHEAD = 32;

inline void prefetch_header(PyObject **objects, Py_ssize_t i, Py_ssize_t count) {
    if (i + PREFETCH_AHEAD < count) {
        const char *obj = reinterpret_cast<const char *>(objects[i + PREFETCH_AHEAD]);
        __builtin_prefetch(obj - 2 * sizeof(void *), 1);  // the collector's link before the object
        __builtin_prefetch(obj, 1);
    }
}

// Tracks the objects again, all before any is released (a finalizer run by a
// release must find the graph as the collector would), then releases them.
void track_and_release(PyObject **objects, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; i++) {
        prefetch_header(objects, i, count);
        if (!PyObject_GC_IsTracked(objects[i]))
            PyObject_GC_Track(objects[i]);
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        prefetch_header(objects, i, count);
        Py_DECREF(objects[i]);
    }
}

// The objects the load has dropped since (a popped list, the arguments a
// callable did not keep) are held by the list alone: they go now, as they
// would have gone without it, so that the list never keeps more than the
// load itself holds. Code their releases run is like code a collection runs
// during an allocation: it cannot reach the list, the stack or the input.
void release_dropped(UnpicklerObject *self) {
    PyObject **items = self->deferred;
    Py_ssize_t count = self->deferred_count;
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < count; i++) {
        prefetch_header(items, i, count);
        if (Py_REFCNT(items[i]) != 1) {
            PyObject *obj = items[i];
            items[i] = items[kept];
            items[kept++] = obj;
        }
    }
    self->deferred_count = kept;
    track_and_release(items + kept, count - kept);
}

}  // namespace

void _Unpickler_DeferTrackingSlow(UnpicklerObject *self, PyObject *obj) {
    release_dropped(self);
    if (self->deferred_count > self->deferred_capacity / 2 || self->deferred_capacity == 0) {
        Py_ssize_t capacity =
            self->deferred_capacity < DEFERRED_MINSIZE ? DEFERRED_MINSIZE : self->deferred_capacity * 2;
        if (static_cast<size_t>(capacity) > PY_SSIZE_T_MAX / sizeof(PyObject *))
            return;
        auto *grown = static_cast<PyObject **>(
            PyMem_Realloc(self->deferred, static_cast<size_t>(capacity) * sizeof(PyObject *)));
        if (grown == nullptr)
            return;  // it stays tracked
        self->deferred = grown;
        self->deferred_capacity = capacity;
    }
    Unpickler_DeferTracking(self, obj);
}

void _Unpickler_ExposeSlow(UnpicklerObject *self) {
    if (!self->loading)
        return;
    self->exposed = 1;
    for (Py_ssize_t i = 0; i < self->deferred_count; i++) {
        PyObject *obj = self->deferred[i];
        if ((PyDict_CheckExact(obj) || PyTuple_CheckExact(obj)) && !PyObject_GC_IsTracked(obj))
            PyObject_GC_Track(obj);
    }
}

void _Unpickler_TrackDeferred(UnpicklerObject *self) {
    PyObject **deferred = self->deferred;
    Py_ssize_t count = self->deferred_count;
    self->deferred = nullptr;
    self->deferred_count = 0;
    self->deferred_capacity = 0;
    if (deferred == nullptr)
        return;
    track_and_release(deferred, count);
    PyMem_Free(deferred);
}
