// The reader's memo: dense array, far side table, fetch and store.
#pragma once
#include "unpickler/unpickler.h"

// A new array of n null slots, or null with MemoryError.
PyObject **_Unpickler_NewMemo(size_t n);

// Releases every entry (dense and far), leaving no array: memo null, capacity 0.
void _Unpickler_MemoCleanup(UnpicklerObject *self);

// Replaces the memo by n empty slots, then releases the old entries. 0, or
// -1 with MemoryError and the memo unchanged.
int _Unpickler_MemoReset(UnpicklerObject *self, size_t n);

// Visits every entry (dense and far), for the Unpickler's collector support.
int _Unpickler_MemoTraverse(UnpicklerObject *self, visitproc visit, void *arg);

// The far-table fetch behind _Unpickler_MemoFetch.
PyObject *_Unpickler_MemoFetchFar(UnpicklerObject *self, size_t idx);

// The object stored under idx, borrowed, or null (no exception) when there is
// none. A negative index converted to size_t is never found.
static inline PyObject *_Unpickler_MemoFetch(UnpicklerObject *self, size_t idx) {
    if (KX_LIKELY(idx < self->memo_capacity))
        return self->memo[idx];
    if (self->memo_far == nullptr)
        return nullptr;
    return _Unpickler_MemoFetchFar(self, idx);
}

// The growth path behind _Unpickler_MemoStore.
int _Unpickler_MemoStoreSlow(UnpicklerObject *self, size_t idx, PyObject *obj);

// Stores obj (a new reference is taken) under idx. 0, or -1 with MemoryError
// (the slot unchanged). A replaced object is released last, after the memo is
// consistent, since its release may run Python code.
static inline int _Unpickler_MemoStore(UnpicklerObject *self, size_t idx, PyObject *obj) {
    if (KX_UNLIKELY(idx >= self->memo_capacity))
        return _Unpickler_MemoStoreSlow(self, idx, obj);
    PyObject *old = self->memo[idx];
    Py_INCREF(obj);
    self->memo[idx] = obj;
    if (old == nullptr)
        self->memo_count++;
    else
        Py_DECREF(old);
    return 0;
}

// Bytes held by the memo (dense slots and far table) for __sizeof__.
Py_ssize_t _Unpickler_MemoSizeof(UnpicklerObject *self);

extern PyTypeObject UnpicklerMemoProxyType;

// Unpickler.memo: a new view, and the assignment from a view or a dict.
PyObject *Unpickler_get_memo(UnpicklerObject *self, void *);
int Unpickler_set_memo(UnpicklerObject *self, PyObject *value, void *);
