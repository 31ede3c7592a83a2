// The reader's memo: dense array with a sparse side table, and the memo view.
#include "unpickler/memo.h"
#include "unpickler/tracking.h"
#include "module/exports.h"

#include <algorithm>
#include <cstring>

namespace {

// The dense array may always reach this many slots; beyond it, only as far
// as a constant factor of the entries stored. Indices the array may not grow
// to go to the side table, so a tiny stream naming a huge index costs one
// entry, not gigabytes.
constexpr size_t MEMO_DENSE_FLOOR = 1024;
// With 1000 entries stored the limit is 4 * 1001 = 4004 slots, so a new index up to 2002 may still
// grow the array.
constexpr size_t MEMO_DENSE_FACTOR = 4;
// Keeps the byte size of the dense array within Py_ssize_t.
constexpr size_t MEMO_MAX_SLOTS = static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject *);

// The memo fields detached from an Unpickler (or a memo under construction).
struct MemoData {
    // Dense slots indexed directly by memo index; a null slot is unused. Non-null slots own a
    // reference.
    PyObject **memo = nullptr;
    size_t capacity = 0;
    // Counts the entries of both tables together, and steers how far the dense array may grow.
    Py_ssize_t count = 0;
    // Open-addressing hash table for indices at or above capacity, null until one is needed. An
    // entry with a null value is empty, so an index lives in only one of the two tables.
    MemoFarEntry *far = nullptr;
    // Zero without a table, otherwise a power of two, which the mask in far_hash and far_slot
    // needs.
    Py_ssize_t far_size = 0;
    Py_ssize_t far_used = 0;
};

// Copies the pointers without clearing them or adding references. Until memo_put_back runs, self
// and the result name the same memory, so no code that could use self's memo may run in between.
MemoData memo_take(UnpicklerObject *self) {
    MemoData d;
    d.memo = self->memo;
    d.capacity = self->memo_capacity;
    d.count = self->memo_count;
    d.far = self->memo_far;
    d.far_size = self->memo_far_size;
    d.far_used = self->memo_far_used;
    return d;
}

// Overwrites the fields without releasing what they held; the caller must have kept the old values
// or know that they moved into d.
void memo_put_back(UnpicklerObject *self, const MemoData &d) {
    self->memo = d.memo;
    self->memo_capacity = d.capacity;
    self->memo_count = d.count;
    self->memo_far = d.far;
    self->memo_far_size = d.far_size;
    self->memo_far_used = d.far_used;
}

// Releases everything d holds; the caller has already detached it.
void memo_release(MemoData &d) {
    if (d.far != nullptr) {
        for (Py_ssize_t i = d.far_size - 1; i >= 0; i--)
            Py_XDECREF(d.far[i].value);
        PyMem_Free(d.far);
    }
    if (d.memo != nullptr) {
        // The test is made before the decrement, so the unsigned counter covers slot 0 and stops
        // without wrapping round into the body.
        for (size_t i = d.capacity; i-- > 0;) {
            // The entries were made long ago: the one a few slots on is fetched meanwhile.
            if (i >= 32 && d.memo[i - 32] != nullptr)
                __builtin_prefetch(d.memo[i - 32], 1);
            Py_XDECREF(d.memo[i]);
        }
        PyMem_Free(d.memo);
    }
    // Leaves d empty, so releasing it again does nothing.
    d = MemoData();
}

// Multiplying and shifting spreads neighbouring indices before the low bits are taken. The mask is
// valid only for a power-of-two size.
inline size_t far_hash(size_t idx, Py_ssize_t size) {
    return static_cast<size_t>((static_cast<unsigned long long>(idx) * 0x9E3779B97F4A7C15ull) >> 17) &
           static_cast<size_t>(size - 1);
}

// Probes linearly and returns either the entry for idx or the empty slot where it belongs; the
// caller tells them apart by value. The table must exist and have an empty slot, or a search for
// an absent index would not end. Entries are not deleted singly, so an empty slot reliably ends a
// search.
MemoFarEntry *far_slot(MemoFarEntry *table, Py_ssize_t size, size_t idx) {
    size_t mask = static_cast<size_t>(size - 1);
    size_t i = far_hash(idx, size);
    while (table[i].value != nullptr && table[i].index != idx)
        i = (i + 1) & mask;
    return &table[i];
}

MemoFarEntry *far_new_table(Py_ssize_t size) {
    // Zeroed memory makes every value null, which is what marks a slot as empty.
    MemoFarEntry *table = static_cast<MemoFarEntry *>(PyMem_Calloc(static_cast<size_t>(size), sizeof(MemoFarEntry)));
    if (table == nullptr)
        PyErr_NoMemory();
    return table;
}

// Smallest power of two keeping `used` entries at most two thirds full.
Py_ssize_t far_size_for(Py_ssize_t used) {
    // Five entries fit in 8 slots, as 16 >= 15; six need 18, so the size doubles to 16.
    Py_ssize_t size = 8;
    while (size * 2 < used * 3)
        size *= 2;
    return size;
}

// Grows the dense array to `grown` slots and moves the far entries that now
// fit into it. Nothing changes on failure (MemoryError).
int memo_grow_dense(MemoData &d, size_t grown) {
    Py_ssize_t staying = 0;
    for (Py_ssize_t i = 0; i < d.far_size; i++)
        if (d.far[i].value != nullptr && d.far[i].index >= grown)
            staying++;
    MemoFarEntry *far = nullptr;
    Py_ssize_t far_size = 0;
    // A smaller table is needed only when the far entries split. If all stay, the present table is
    // kept; if none stay, it is dropped.
    if (staying > 0 && staying != d.far_used) {
        far_size = far_size_for(staying);
        far = far_new_table(far_size);
        if (far == nullptr)
            return -1;
    }
    // This is the last step that can fail, and the new far table is allocated before it. A failed
    // realloc leaves the old block valid, so d is still intact.
    PyObject **memo = static_cast<PyObject **>(PyMem_Realloc(d.memo, grown * sizeof(PyObject *)));
    if (memo == nullptr) {
        PyMem_Free(far);
        PyErr_NoMemory();
        return -1;
    }
    // realloc leaves the added slots uninitialised, and they must read as unused.
    std::memset(memo + d.capacity, 0, (grown - d.capacity) * sizeof(PyObject *));
    d.memo = memo;
    d.capacity = grown;
    // No far entry moves into the array, so the table can stay as it is.
    if (d.far_used == 0 || staying == d.far_used)
        return 0;
    for (Py_ssize_t i = 0; i < d.far_size; i++) {
        MemoFarEntry &e = d.far[i];
        if (e.value == nullptr)
            continue;
        if (e.index < grown)
            d.memo[e.index] = e.value;  // the reference moves with it
        else
            *far_slot(far, far_size, e.index) = e;
    }
    PyMem_Free(d.far);
    // With no entry staying, far is null and far_size 0 here, which leaves d without a side table.
    // count is unchanged because entries only moved.
    d.far = far;
    d.far_size = far_size;
    d.far_used = staying;
    return 0;
}

// Stores obj (adding a reference) under idx; the replaced object, if any, is
// handed back in *old for the caller to release once the memo is consistent.
int memo_store(MemoData &d, size_t idx, PyObject *obj, PyObject **old) {
    *old = nullptr;
    if (idx >= d.capacity) {
        // In an empty memo the limit is 1024, so index 512 grows the array to 1024 slots and index
        // 513 goes to the side table.
        size_t limit = std::max(MEMO_DENSE_FLOOR, MEMO_DENSE_FACTOR * (static_cast<size_t>(d.count) + 1));
        if (idx <= limit / 2) {
            // Doubles the index to leave room for those that follow: 300 gives 600 slots. The idx
            // + 1 covers index 0, where doubling gives nothing, and the comparison before it keeps
            // 2 * idx from overflowing.
            size_t grown = idx < MEMO_MAX_SLOTS / 2 ? std::max(2 * idx, idx + 1) : MEMO_MAX_SLOTS;
            if (grown > MEMO_MAX_SLOTS || idx >= grown) {
                PyErr_NoMemory();
                return -1;
            }
            if (memo_grow_dense(d, grown) < 0)
                return -1;
        }
    }
    if (idx < d.capacity) {
        Py_INCREF(obj);
        *old = d.memo[idx];
        // Filling an empty slot raises count; replacing an object leaves it alone.
        d.memo[idx] = obj;
        if (*old == nullptr)
            d.count++;
        return 0;
    }
    // Far index: the side table, kept at most two thirds full.
    MemoFarEntry *slot = d.far ? far_slot(d.far, d.far_size, idx) : nullptr;
    if (slot == nullptr || slot->value == nullptr) {
        // Only a new index can trigger a rebuild. With 8 slots and 5 used, 6 * 3 = 18 exceeds 16,
        // so the table grows to 16 slots.
        if (d.far == nullptr || (d.far_used + 1) * 3 > d.far_size * 2) {
            Py_ssize_t size = far_size_for(d.far_used + 1);
            MemoFarEntry *table = far_new_table(size);
            if (table == nullptr)
                return -1;
            // Entries are rehashed because the mask changed. Their references move along, so the
            // old table is freed without releasing objects.
            for (Py_ssize_t i = 0; i < d.far_size; i++)
                if (d.far[i].value != nullptr)
                    *far_slot(table, size, d.far[i].index) = d.far[i];
            PyMem_Free(d.far);
            d.far = table;
            d.far_size = size;
        }
        // Searched again because a rebuild moves the slots and a missing table gave no slot at
        // all.
        slot = far_slot(d.far, d.far_size, idx);
        Py_INCREF(obj);
        slot->index = idx;
        slot->value = obj;
        d.far_used++;
        d.count++;
        return 0;
    }
    Py_INCREF(obj);
    *old = slot->value;
    // The index is already present, so neither far_used nor count changes.
    slot->value = obj;
    return 0;
}

// Copies d into a new memo (references added). 0 or -1 (MemoryError).
int memo_copy(const MemoData &d, MemoData &out) {
    // The source d keeps its own references and is not changed.
    out = MemoData();
    out.memo = _Unpickler_NewMemo(d.capacity);
    if (out.memo == nullptr)
        return -1;
    out.capacity = d.capacity;
    if (d.far != nullptr) {
        out.far = static_cast<MemoFarEntry *>(PyMem_Malloc(static_cast<size_t>(d.far_size) * sizeof(MemoFarEntry)));
        // No references have been added yet, so freeing the array is enough.
        if (out.far == nullptr) {
            PyMem_Free(out.memo);
            out = MemoData();
            PyErr_NoMemory();
            return -1;
        }
        // The copy has the same size, so each entry keeps its probe position and no rehash is
        // needed.
        std::memcpy(out.far, d.far, static_cast<size_t>(d.far_size) * sizeof(MemoFarEntry));
        out.far_size = d.far_size;
        out.far_used = d.far_used;
        for (Py_ssize_t i = 0; i < d.far_size; i++)
            Py_XINCREF(out.far[i].value);
    }
    for (size_t i = 0; i < d.capacity; i++) {
        out.memo[i] = d.memo[i];
        Py_XINCREF(out.memo[i]);
    }
    out.count = d.count;
    return 0;
}

// Swaps a new memo into the Unpickler, then releases the old one.
void memo_replace(UnpicklerObject *self, const MemoData &fresh) {
    // Releasing objects can run finalizers that reach this Unpickler again. By then it must
    // already hold the new memo, not the one being torn down.
    MemoData old = memo_take(self);
    memo_put_back(self, fresh);
    memo_release(old);
}

}  // namespace

PyObject **_Unpickler_NewMemo(size_t n) {
    if (n > MEMO_MAX_SLOTS) {
        PyErr_NoMemory();
        return nullptr;
    }
    // A request for zero slots still allocates one, so null means failure only. The caller records
    // n as the capacity and does not use the spare slot.
    PyObject **memo = static_cast<PyObject **>(PyMem_Calloc(n == 0 ? 1 : n, sizeof(PyObject *)));
    if (memo == nullptr)
        PyErr_NoMemory();
    return memo;
}

// Leaves the Unpickler with no tables and zero counts before the first object is released, so a
// finalizer sees an empty memo.
void _Unpickler_MemoCleanup(UnpicklerObject *self) {
    MemoData old = memo_take(self);
    memo_put_back(self, MemoData());
    memo_release(old);
}

int _Unpickler_MemoReset(UnpicklerObject *self, size_t n) {
    MemoData fresh;
    // Allocated before the old memo is touched, so a MemoryError leaves that memo in use.
    fresh.memo = _Unpickler_NewMemo(n);
    if (fresh.memo == nullptr)
        return -1;
    fresh.capacity = n;
    memo_replace(self, fresh);
    return 0;
}

// Reports the references of both tables to the garbage collector; leaving one out would hide
// cycles that run through it. Py_VISIT skips null slots and returns early when visit gives a
// nonzero result.
int _Unpickler_MemoTraverse(UnpicklerObject *self, visitproc visit, void *arg) {
    if (self->memo != nullptr)
        for (size_t i = 0; i < self->memo_capacity; i++)
            Py_VISIT(self->memo[i]);
    if (self->memo_far != nullptr)
        for (Py_ssize_t i = 0; i < self->memo_far_size; i++)
            Py_VISIT(self->memo_far[i].value);
    return 0;
}

// The side table must exist. Returns a borrowed reference, or null without an exception when idx
// is not stored.
PyObject *_Unpickler_MemoFetchFar(UnpicklerObject *self, size_t idx) {
    return far_slot(self->memo_far, self->memo_far_size, idx)->value;
}

int _Unpickler_MemoStoreSlow(UnpicklerObject *self, size_t idx, PyObject *obj) {
    MemoData d = memo_take(self);
    PyObject *old = nullptr;
    int status = memo_store(d, idx, obj, &old);
    // Needed after success because storing may have moved either table. After a failure it writes
    // back the unchanged fields.
    memo_put_back(self, d);
    // Dropped last, since this may run a finalizer that uses the memo.
    Py_XDECREF(old);
    return status;
}

// Counts the two arrays only, not the objects they refer to.
Py_ssize_t _Unpickler_MemoSizeof(UnpicklerObject *self) {
    Py_ssize_t size = 0;
    if (self->memo != nullptr)
        size += static_cast<Py_ssize_t>(self->memo_capacity * sizeof(PyObject *));
    if (self->memo_far != nullptr)
        size += self->memo_far_size * static_cast<Py_ssize_t>(sizeof(MemoFarEntry));
    return size;
}

// ---- the memo view ----

namespace {

// A live view: it stores no entries and holds a strong reference to its Unpickler. owner becomes
// null once the garbage collector has cleared the proxy, so the methods test for that.
struct UnpicklerMemoProxyObject {
    PyObject_HEAD
    UnpicklerObject *owner;
};

PyObject *UnpicklerMemoProxy_copy(UnpicklerMemoProxyObject *self, PyObject *) {
    Ref result = Ref::steal(PyDict_New());
    if (!result)
        return nullptr;
    UnpicklerObject *u = self->owner;
    if (u == nullptr)
        return result.release();
    Unpickler_Expose(u);
    // Indices and values are taken fresh on every step: nothing below runs
    // Python code, but the memo is re-read rather than trusted.
    for (size_t i = 0; i < u->memo_capacity; i++) {
        PyObject *value = u->memo[i];
        if (value == nullptr)
            continue;
        Ref hold = Ref::borrow(value);
        Ref key = Ref::steal(PyLong_FromSize_t(i));
        if (!key || PyDict_SetItem(result.get(), key.get(), hold.get()) < 0)
            return nullptr;
    }
    if (u->memo_far != nullptr && u->memo_far_used > 0) {
        // Far entries in ascending index order, after the dense ones.
        Py_ssize_t n = u->memo_far_used;
        // Copies of the entries, each with its own reference, so filling the dict does not depend
        // on the table staying unchanged.
        MemoFarEntry *sorted = static_cast<MemoFarEntry *>(PyMem_Malloc(static_cast<size_t>(n) * sizeof(MemoFarEntry)));
        if (sorted == nullptr)
            return PyErr_NoMemory();
        Py_ssize_t k = 0;
        for (Py_ssize_t i = 0; i < u->memo_far_size && k < n; i++)
            if (u->memo_far[i].value != nullptr) {
                sorted[k] = u->memo_far[i];
                Py_INCREF(sorted[k].value);
                k++;
            }
        // Table order follows the hash. Far indices lie at or above the dense capacity, so sorting
        // them puts the whole dict in ascending order.
        std::sort(sorted, sorted + k, [](const MemoFarEntry &a, const MemoFarEntry &b) { return a.index < b.index; });
        int status = 0;
        for (Py_ssize_t i = 0; i < k && status == 0; i++) {
            Ref key = Ref::steal(PyLong_FromSize_t(sorted[i].index));
            if (!key || PyDict_SetItem(result.get(), key.get(), sorted[i].value) < 0)
                status = -1;
        }
        // Runs after a failed insert too. It drops the references taken for sorting; the dict
        // holds its own.
        for (Py_ssize_t i = 0; i < k; i++)
            Py_DECREF(sorted[i].value);
        PyMem_Free(sorted);
        if (status < 0)
            return nullptr;
    }
    return result.release();
}

PyObject *UnpicklerMemoProxy_clear(UnpicklerMemoProxyObject *self, PyObject *) {
    UnpicklerObject *u = self->owner;
    if (u == nullptr)
        Py_RETURN_NONE;
    // Read first because the cleanup sets the capacity to zero. The emptied memo gets an array of
    // the same size again.
    size_t capacity = u->memo_capacity;
    _Unpickler_MemoCleanup(u);
    // The cleanup may have run finalizers that installed another memo.
    if (u->memo == nullptr) {
        PyObject **memo = _Unpickler_NewMemo(capacity);
        if (memo == nullptr)
            return nullptr;
        u->memo = memo;
        u->memo_capacity = capacity;
    }
    Py_RETURN_NONE;
}

PyObject *UnpicklerMemoProxy_reduce(UnpicklerMemoProxyObject *self, PyObject *) {
    Ref contents = Ref::steal(UnpicklerMemoProxy_copy(self, nullptr));
    if (!contents)
        return nullptr;
    // Describes the call dict(contents), so a pickled proxy comes back as a plain dict, detached
    // from the Unpickler.
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject *>(&PyDict_Type), contents.get());
}

PyMethodDef UnpicklerMemoProxy_methods[] = {
    {"clear", reinterpret_cast<PyCFunction>(UnpicklerMemoProxy_clear), METH_NOARGS,
     "clear($self, /)\n--\n\nRemove all items from memo."},
    {"copy", reinterpret_cast<PyCFunction>(UnpicklerMemoProxy_copy), METH_NOARGS,
     "copy($self, /)\n--\n\nCopy the memo to a new object."},
    {"__reduce__", reinterpret_cast<PyCFunction>(UnpicklerMemoProxy_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\nImplement pickling support."},
    {nullptr, nullptr, 0, nullptr},
};

int UnpicklerMemoProxy_traverse(UnpicklerMemoProxyObject *self, visitproc visit, void *arg) {
    // The owner's memo may contain this proxy, a cycle the collector can find only through this
    // reference.
    Py_VISIT(self->owner);
    return 0;
}

int UnpicklerMemoProxy_tp_clear(UnpicklerMemoProxyObject *self) {
    // From here on copy returns an empty dict, clear does nothing, and Unpickler_set_memo treats
    // the proxy as an empty memo.
    Py_CLEAR(self->owner);
    return 0;
}

void UnpicklerMemoProxy_dealloc(UnpicklerMemoProxyObject *self) {
    // Must come first, so that a collection started by dropping the owner does not visit a
    // half-destroyed proxy.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(self->owner);
    PyObject_GC_Del(self);
}

// A memo built from a dict of index -> object; 0 or -1 with out released.
int memo_from_dict(PyObject *dict, MemoData &out) {
    out = MemoData();
    Py_ssize_t n = PyDict_GET_SIZE(dict);
    // Sized for keys 0 to n - 1, which then fit without growth. Other keys follow the usual rules:
    // in a two-entry dict the key 100000 goes to the side table.
    out.memo = _Unpickler_NewMemo(static_cast<size_t>(n));
    if (out.memo == nullptr)
        return -1;
    out.capacity = static_cast<size_t>(n);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Nothing in this walk runs Python code (int keys convert without calls,
    // and a replaced object is still held by the dict), so the dict cannot
    // change under it.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyLong_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "memo key must be integers");
            memo_release(out);
            return -1;
        }
        Py_ssize_t idx = PyLong_AsSsize_t(key);
        // -1 can be a real key or a failed conversion. A key too large for Py_ssize_t ends here
        // with OverflowError; a real -1 falls to the next test.
        if (idx == -1 && PyErr_Occurred()) {
            memo_release(out);
            return -1;
        }
        if (idx < 0) {
            PyErr_SetString(PyExc_ValueError, "memo key must be positive integers.");
            memo_release(out);
            return -1;
        }
        PyObject *old = nullptr;
        if (memo_store(out, static_cast<size_t>(idx), value, &old) < 0) {
            // Drops the references stored so far, so a failure leaves the caller nothing to free.
            memo_release(out);
            return -1;
        }
        Py_XDECREF(old);
    }
    return 0;
}

}  // namespace

// Instances are unhashable and tracked by the garbage collector. Subclassing is allowed, but
// Unpickler_set_memo accepts only this exact type.
PyTypeObject UnpicklerMemoProxyType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "_korvex.UnpicklerMemoProxy",                         // tp_name
    sizeof(UnpicklerMemoProxyObject),                     // tp_basicsize
    0,                                                    // tp_itemsize
    reinterpret_cast<destructor>(UnpicklerMemoProxy_dealloc),  // tp_dealloc
    0,                                                    // tp_vectorcall_offset
    nullptr,                                              // tp_getattr
    nullptr,                                              // tp_setattr
    nullptr,                                              // tp_as_async
    nullptr,                                              // tp_repr
    nullptr,                                              // tp_as_number
    nullptr,                                              // tp_as_sequence
    nullptr,                                              // tp_as_mapping
    PyObject_HashNotImplemented,                          // tp_hash
    nullptr,                                              // tp_call
    nullptr,                                              // tp_str
    PyObject_GenericGetAttr,                              // tp_getattro
    PyObject_GenericSetAttr,                              // tp_setattro
    nullptr,                                              // tp_as_buffer
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,  // tp_flags
    nullptr,                                              // tp_doc
    reinterpret_cast<traverseproc>(UnpicklerMemoProxy_traverse),  // tp_traverse
    reinterpret_cast<inquiry>(UnpicklerMemoProxy_tp_clear),       // tp_clear
    nullptr,                                              // tp_richcompare
    0,                                                    // tp_weaklistoffset
    nullptr,                                              // tp_iter
    nullptr,                                              // tp_iternext
    UnpicklerMemoProxy_methods,                           // tp_methods
};

PyObject *Unpickler_get_memo(UnpicklerObject *self, void *) {
    // Each read of the attribute makes a new proxy, so two reads give distinct objects viewing the
    // same memo.
    UnpicklerMemoProxyObject *proxy = PyObject_GC_New(UnpicklerMemoProxyObject, &UnpicklerMemoProxyType);
    if (proxy == nullptr)
        return nullptr;
    Py_INCREF(self);
    proxy->owner = self;
    // Tracked only once owner is set, because the collector may traverse the object from this
    // point on.
    PyObject_GC_Track(proxy);
    return reinterpret_cast<PyObject *>(proxy);
}

int Unpickler_set_memo(UnpicklerObject *self, PyObject *value, void *) {
    // A null value is how Python reports deletion of the attribute.
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "attribute deletion is not supported");
        return -1;
    }
    // Keeps value alive while the old memo is released, which may run finalizers that drop other
    // references to it.
    Ref hold = Ref::borrow(value);
    MemoData fresh;
    if (Py_TYPE(value) == &UnpicklerMemoProxyType) {
        UnpicklerObject *source = reinterpret_cast<UnpicklerMemoProxyObject *>(value)->owner;
        if (source == nullptr) {
            fresh.memo = _Unpickler_NewMemo(0);
            if (fresh.memo == nullptr)
                return -1;
        } else {
            Unpickler_Expose(source);
            // memo_take only reads the pointers here, and the copy gives self tables of its own.
            // Assigning an Unpickler's own proxy back works too, as the copy is finished before
            // the old memo goes.
            if (memo_copy(memo_take(source), fresh) < 0)
                return -1;
        }
    } else if (PyDict_Check(value)) {
        // Dict subclasses are accepted as well, but their contents are read directly, without
        // calling overridden methods.
        if (memo_from_dict(value, fresh) < 0)
            return -1;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "'memo' attribute must be an UnpicklerMemoProxy object or dict, not %.200s",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    Unpickler_Expose(self);
    // Reached only with a complete new memo, so the failures above leave the old one in place.
    memo_replace(self, fresh);
    return 0;
}
