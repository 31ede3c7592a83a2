// Collector tracking of the containers a load makes, put off to its end.
#pragma once
#include "unpickler/unpickler.h"

// While a load runs, every value it has made is held by the stack or the
// memo, neither of which the collector sees: a collection can free none of
// them, and traversing them again at every collection of a large load (and
// moving them through the generations, which brings on full collections) is
// time spent for nothing. So the lists, sets and plain instances the loop
// makes are taken off the collector's lists as they are made and put back
// when the load ends, successful or not. A reference to each is kept
// meanwhile, so that none is freed while untracked (those the load has
// dropped are tracked again and released when the list grows); code run in
// the middle of the load (hooks, constructors, finalizers) can only find
// fewer objects to collect, never free a live one. Tuples whose items can
// never be part of a cycle are untracked for good, as the collector itself
// would do. Dicts are left to the interpreter: it gives a copy of a dict, or
// an empty dict updated from one, the original's tracking, so an untracked
// dict of containers seen by a hook would hand on a copy that hides its
// cycles from the collector for good.
//
// Dicts (and the tuples that hold containers) are deferred too, but only
// while no Python code can have been handed what the load made: until the
// first opcode that calls a hook, a constructor or the buffers iterator, or
// the memo is read or replaced from Python (a memo carried over from an
// earlier load counts as seen from the start). Before then the values live
// only on the stack, in the memo (which the collector is not shown during a
// load) and inside each other, all untracked, so no code can reach such a
// dict, let alone copy it; the first exposure tracks them again and later
// dicts are left to the interpreter.

// Slow path of Unpickler_DeferTracking: releases what the load has dropped,
// grows the list if it is still more than half full.
void _Unpickler_DeferTrackingSlow(UnpicklerObject *self, PyObject *obj);

// Takes a tracked object off the collector's lists until the load ends.
// Never fails: when the list cannot grow, the object simply stays tracked.
static inline void Unpickler_DeferTracking(UnpicklerObject *self, PyObject *obj) {
    if (KX_UNLIKELY(self->deferred_count == self->deferred_capacity)) {
        _Unpickler_DeferTrackingSlow(self, obj);
        return;
    }
    PyObject_GC_UnTrack(obj);
    Py_INCREF(obj);
    self->deferred[self->deferred_count++] = obj;
}

// A container just made by the loop (null passes through): tracked again at
// the end of the load.
static inline PyObject *Unpickler_DeferNew(UnpicklerObject *self, PyObject *obj) {
    if (obj != nullptr && PyObject_GC_IsTracked(obj))
        Unpickler_DeferTracking(self, obj);
    return obj;
}

// A dict the loop has just filled: the interpreter tracks it once it holds
// a container; until the load is exposed that waits for the end of the load.
static inline void Unpickler_DeferDict(UnpicklerObject *self, PyObject *dict) {
    if (!self->exposed && PyObject_GC_IsTracked(dict))
        Unpickler_DeferTracking(self, dict);
}

// Untracks a new tuple for good when none of its items can be part of a
// cycle: none is an object of the collector, except tuples already untracked.
// One that holds a container waits for the end of the load while the load is
// not exposed (it may hold a dict).
static inline PyObject *Unpickler_UntrackTuple(UnpicklerObject *self, PyObject *tuple) {
    if (tuple == nullptr)
        return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); i++) {
        PyObject *item = PyTuple_GET_ITEM(tuple, i);
        if (PyType_IS_GC(Py_TYPE(item)) && !(PyTuple_CheckExact(item) && !PyObject_GC_IsTracked(item))) {
            if (!self->exposed && PyObject_GC_IsTracked(tuple))
                Unpickler_DeferTracking(self, tuple);
            return tuple;
        }
    }
    if (PyObject_GC_IsTracked(tuple))
        PyObject_GC_UnTrack(tuple);
    return tuple;
}

// Slow path of Unpickler_Expose: tracks the deferred dicts and tuples again
// (they stay on the list, which keeps the lists, sets and instances).
void _Unpickler_ExposeSlow(UnpicklerObject *self);

// Python code is about to see values of the running load, or the memo: the
// dicts it made are tracked again and no more are deferred in this load.
// Does nothing outside a load.
static inline void Unpickler_Expose(UnpicklerObject *self) {
    if (!self->exposed)
        _Unpickler_ExposeSlow(self);
}

// Tracks every deferred object again (those still untracked) and releases
// the references; the list is detached first, since a release may run code.
void _Unpickler_TrackDeferred(UnpicklerObject *self);
