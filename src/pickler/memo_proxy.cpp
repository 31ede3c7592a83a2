// Pickler.memo: a view that copies, clears and pickles the writer's memo.
#include "pickler/memo_proxy.h"
#include "module/exports.h"

namespace {

// Exposes a pickler's memo as a Python object that holds no entries itself, just a strong
// reference to the pickler. Reading the attribute makes a new proxy; its methods reach through the
// owner to whatever table the pickler has at that moment. Assigning the attribute accepts a proxy
// or a dict, builds a complete new table from it and then swaps that in, so a failed assignment
// leaves the old memo in place. Once the collector has cleared a proxy its owner is null, and the
// code here then treats the memo as empty.
struct PicklerMemoProxyObject {
    PyObject_HEAD
    PicklerObject *owner;
};

PyObject *PicklerMemoProxy_clear(PicklerMemoProxyObject *self, PyObject *) {
    PicklerObject *owner = self->owner;
    if (owner == nullptr)
        Py_RETURN_NONE;
    // Clearing puts next_index back to 0. From protocol 4 on, _memo_write_put emits MEMOIZE
    // without an index and the reader counts for itself, so a reset during a dump would make later
    // fetches name the wrong objects.
    if (Pickler_CheckNotDumping(owner) < 0)
        return nullptr;
    if (owner->memo != nullptr && PyMemoTable_Clear(owner->memo) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *PicklerMemoProxy_copy(PicklerMemoProxyObject *self, PyObject *) {
    Ref result = Ref::steal(PyDict_New());
    if (!result)
        return nullptr;
    if (self->owner == nullptr || self->owner->memo == nullptr)
        return result.release();
    // Work on a snapshot: building the dict may run Python code (a key's
    // finalizer after an insertion fails) that changes the table.
    PyMemoTable *memo = PyMemoTable_Duplicate(self->owner->memo);
    // Duplicate indexes deferred entries first, so the snapshot's keys are plain owned pointers
    // and need no untagging below.
    if (memo == nullptr)
        return nullptr;
    // Insertion into the dict follows the classic slot order, which therefore becomes the dict's
    // iteration order.
    Py_ssize_t *order = PyMemoTable_SlotOrder(memo);
    int status = order != nullptr ? 0 : -1;
    for (Py_ssize_t n = 0; status == 0 && n < memo->used; n++) {
        uint32_t position = static_cast<uint32_t>(order[n]);
        PyObject *obj = memo->keys[position];
        Ref key = Ref::steal(PyLong_FromVoidPtr(obj));
        // With no explicit indices the position is the index: the first object stored, x, gives
        // id(x) -> (0, x).
        Ref value = Ref::steal(Py_BuildValue("(nO)", _PyMemoTable_ValueAt(memo, position), obj));
        if (!key || !value || PyDict_SetItem(result.get(), key.get(), value.get()) < 0)
            status = -1;
    }
    // Reached on success and failure alike; order may be null here, which PyMem_Free accepts.
    PyMem_Free(order);
    PyMemoTable_Del(memo);
    if (status < 0)
        return nullptr;
    return result.release();
}

PyObject *PicklerMemoProxy_reduce(PicklerMemoProxyObject *self, PyObject *) {
    Ref contents = Ref::steal(PicklerMemoProxy_copy(self, nullptr));
    if (!contents)
        return nullptr;
    // Unpickling calls dict(contents), so the result is a plain dict with no tie to a pickler. "O"
    // takes its own reference, which lets contents drop its one.
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject *>(&PyDict_Type), contents.get());
}

PyMethodDef PicklerMemoProxy_methods[] = {
    {"clear", reinterpret_cast<PyCFunction>(PicklerMemoProxy_clear), METH_NOARGS,
     "clear($self, /)\n--\n\nRemove all items from memo."},
    {"copy", reinterpret_cast<PyCFunction>(PicklerMemoProxy_copy), METH_NOARGS,
     "copy($self, /)\n--\n\nCopy the memo to a new object."},
    {"__reduce__", reinterpret_cast<PyCFunction>(PicklerMemoProxy_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\nImplement pickle support."},
    {nullptr, nullptr, 0, nullptr},
};

int PicklerMemoProxy_traverse(PicklerMemoProxyObject *self, visitproc visit, void *arg) {
    Py_VISIT(self->owner);
    return 0;
}

int PicklerMemoProxy_tp_clear(PicklerMemoProxyObject *self) {
    Py_CLEAR(self->owner);
    return 0;
}

void PicklerMemoProxy_dealloc(PicklerMemoProxyObject *self) {
    // Untrack first: dropping the owner can run code that starts a collection, which must not
    // traverse a half-destroyed proxy.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(self->owner);
    PyObject_GC_Del(self);
}

// Builds a table from a dict of id -> (index, object); null with an exception.
PyMemoTable *memo_table_from_dict(PyObject *dict) {
    PyMemoTable *table = PyMemoTable_New();
    if (table == nullptr)
        return nullptr;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // The dict's keys are ignored, as the table is keyed by the object in each tuple. If one
    // object appears twice, the later index wins.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // hold the entry: the index conversion may run __index__
        Ref hold = Ref::borrow(value);
        if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
            PyErr_SetString(PyExc_TypeError, "'memo' values must be 2-item tuples");
            PyMemoTable_Del(table);
            return nullptr;
        }
        Py_ssize_t index = PyLong_AsSsize_t(PyTuple_GET_ITEM(value, 0));
        // -1 is also a legal conversion result; without an exception it falls through to the range
        // check.
        if (index == -1 && PyErr_Occurred()) {
            PyMemoTable_Del(table);
            return nullptr;
        }
        if (index < 0) {
            // a negative index would be written as a wrapped byte and fetch another object
            PyErr_Format(PyExc_ValueError, "'memo' indices must be non-negative, not %zd", index);
            PyMemoTable_Del(table);
            return nullptr;
        }
        // Store takes its own reference and moves next_index past the largest index: a lone entry
        // (5, x) leaves it at 6.
        if (PyMemoTable_Store(table, PyTuple_GET_ITEM(value, 1), index) < 0) {
            PyMemoTable_Del(table);
            return nullptr;
        }
    }
    return table;
}

}  // namespace

PyObject *Pickler_get_memo(PicklerObject *self, void *) {
    auto *proxy = PyObject_GC_New(PicklerMemoProxyObject, &PicklerMemoProxyType);
    if (proxy == nullptr)
        return nullptr;
    Py_INCREF(self);
    proxy->owner = self;
    // Track only after owner is set, since the collector may call traverse from then on.
    PyObject_GC_Track(proxy);
    return reinterpret_cast<PyObject *>(proxy);
}

int Pickler_set_memo(PicklerObject *self, PyObject *value, void *) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "attribute deletion is not supported");
        return -1;
    }
    // A memo replaced mid-dump would number from 0 again while the reader's
    // count goes on.
    if (Pickler_CheckNotDumping(self) < 0)
        return -1;
    PyMemoTable *table;
    // Exact type match: an instance of a proxy subclass is not accepted as a proxy.
    if (Py_IS_TYPE(value, &PicklerMemoProxyType)) {
        PicklerObject *source = reinterpret_cast<PicklerMemoProxyObject *>(value)->owner;
        if (source == nullptr || source->memo == nullptr)
            table = PyMemoTable_New();
        else
            table = PyMemoTable_Duplicate(source->memo);
    } else if (PyDict_Check(value)) {
        Ref hold = Ref::borrow(value);
        table = memo_table_from_dict(value);
    } else {
        PyErr_Format(PyExc_TypeError, "'memo' attribute must be a PicklerMemoProxy object or dict, not %.200s",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    if (table == nullptr)
        return -1;
    // Install the new table before deleting the old one, whose released keys may run finalizers
    // that reach self->memo.
    PyMemoTable *old = self->memo;
    self->memo = table;
    PyMemoTable_Del(old);
    return 0;
}

PyTypeObject PicklerMemoProxyType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "_korvex.PicklerMemoProxy",
    sizeof(PicklerMemoProxyObject),
};

namespace {
struct PicklerMemoProxyTypeInit {
    PicklerMemoProxyTypeInit() {
        PyTypeObject &t = PicklerMemoProxyType;
        t.tp_dealloc = reinterpret_cast<destructor>(PicklerMemoProxy_dealloc);
        // Makes hash() of a proxy raise TypeError.
        t.tp_hash = PyObject_HashNotImplemented;
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;
        t.tp_traverse = reinterpret_cast<traverseproc>(PicklerMemoProxy_traverse);
        t.tp_clear = reinterpret_cast<inquiry>(PicklerMemoProxy_tp_clear);
        t.tp_methods = PicklerMemoProxy_methods;
    }
} memo_proxy_type_init;
}  // namespace
