// Writers of tuples, lists, dicts, sets and frozensets.
#include "pickler/save_internal.h"
#include "module/state.h"

KX_IDENTIFIER(items);

namespace {

// Runs body(self, obj) inside fast mode's bracket when fast mode is on. The
// bracket is closed on every path once entering was attempted, and a failing
// close keeps the writer's own error when there is one.
template <typename Body>
int with_fast_bracket(PicklerObject *self, PyObject *obj, Body body) {
    if (!self->fast)
        return body(self, obj);
    int status = fast_save_enter(self, obj) ? body(self, obj) : -1;
    if (status < 0) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (!fast_save_leave(self, obj))
            PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return -1;
    }
    return fast_save_leave(self, obj) ? status : -1;
}

int write_repeated(PicklerObject *self, unsigned char op, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; i++)
        if (Pickler_WriteByte(self, op) < 0)
            return -1;
    return 0;
}

// A key and its value borrowed from a dict: both are held while either is
// saved, unless saving both runs no Python code (which could remove the pair).
inline int save_pair_items(PicklerObject *self, PyObject *key, PyObject *value) {
    if (save_runs_no_code(self, key) && save_runs_no_code(self, value)) {
        int done = save_sole_str(self, key);
        if (done < 0 || (done == 0 && save(self, key, 0) < 0))
            return -1;
        done = save_sole_str(self, value);
        return done < 0 || (done == 0 && save(self, value, 0) < 0) ? -1 : 0;
    }
    Ref k = Ref::borrow(key), v = Ref::borrow(value);
    return save_held(self, key) < 0 || save_held(self, value) < 0 ? -1 : 0;
}

int batch_list_direct(PicklerObject *self, PyObject *obj) {
    if (PyList_GET_SIZE(obj) == 1) {
        if (save_item(self, PyList_GET_ITEM(obj, 0)) < 0)  // the list may drop it while it is saved
            return -1;
        return Pickler_WriteByte(self, APPEND);
    }
    // The length is re-read before every item: saving an item runs Python
    // code that may grow or shrink the list.
    Py_ssize_t i = 0;
    while (i < PyList_GET_SIZE(obj)) {
        if (Pickler_WriteByte(self, MARK) < 0)
            return -1;
        for (Py_ssize_t count = 0; count < BATCH_SIZE && i < PyList_GET_SIZE(obj); count++, i++) {
            if (save_item(self, PyList_GET_ITEM(obj, i)) < 0)
                return -1;
        }
        if (Pickler_WriteByte(self, APPENDS) < 0)
            return -1;
    }
    return 0;
}

int batch_dict_direct(PicklerObject *self, PyObject *obj) {
    Py_ssize_t dict_size = PyDict_GET_SIZE(obj);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    if (dict_size == 1) {
        if (!PyDict_Next(obj, &pos, &key, &value))
            return 0;
        if (save_pair_items(self, key, value) < 0)
            return -1;
        return Pickler_WriteByte(self, SETITEM);
    }
    Py_ssize_t count;
    do {
        if (Pickler_WriteByte(self, MARK) < 0)
            return -1;
        count = 0;
        while (count < BATCH_SIZE && PyDict_Next(obj, &pos, &key, &value)) {
            if (save_pair_items(self, key, value) < 0)
                return -1;
            count++;
        }
        if (Pickler_WriteByte(self, SETITEMS) < 0)
            return -1;
        if (PyDict_GET_SIZE(obj) != dict_size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
    } while (count == BATCH_SIZE);
    return 0;
}

int save_list_body(PicklerObject *self, PyObject *obj) {
    if (self->bin) {
        if (Pickler_WriteByte(self, EMPTY_LIST) < 0)
            return -1;
    } else {
        const char ops[2] = {static_cast<char>(MARK), static_cast<char>(LIST)};
        if (Pickler_WriteOps(self, ops, 2) < 0)
            return -1;
    }
    Py_ssize_t length = PyList_GET_SIZE(obj);
    if (memo_put(self, obj) < 0)
        return -1;
    if (length == 0)
        return 0;
    if (self->protocol >= 1) {
        SaveRecursionGuard guard(self, KX_RECURSION_WHERE);
        if (!guard.entered())
            return -1;
        return batch_list_direct(self, obj);
    }
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    if (!iter)
        return -1;
    SaveRecursionGuard guard(self, KX_RECURSION_WHERE);
    if (!guard.entered())
        return -1;
    return batch_list(self, iter.get());
}

int save_dict_body(PicklerObject *self, PyObject *obj) {
    if (self->bin) {
        if (Pickler_WriteByte(self, EMPTY_DICT) < 0)
            return -1;
    } else {
        const char ops[2] = {static_cast<char>(MARK), static_cast<char>(DICT)};
        if (Pickler_WriteOps(self, ops, 2) < 0)
            return -1;
    }
    if (memo_put(self, obj) < 0)
        return -1;
    if (PyDict_GET_SIZE(obj) == 0)
        return 0;
    if (self->protocol >= 1) {
        SaveRecursionGuard guard(self, KX_RECURSION_WHERE);
        if (!guard.entered())
            return -1;
        return batch_dict_direct(self, obj);
    }
    Ref items = Ref::steal(Kx_CallMethodIdNoArgs(obj, &KxId_items));
    if (!items)
        return -1;
    Ref iter = Ref::steal(PyObject_GetIter(items.get()));
    if (!iter)
        return -1;
    SaveRecursionGuard guard(self, KX_RECURSION_WHERE);
    if (!guard.entered())
        return -1;
    return batch_dict(self, iter.get());
}

// (callable, (list of obj's items,)) written as a reduce of obj.
int save_as_list_reduce(PicklerObject *self, PyObject *callable, PyObject *obj) {
    Ref items = Ref::steal(PySequence_List(obj));
    if (!items)
        return -1;
    Ref args = Ref::steal(PyTuple_Pack(1, items.get()));
    if (!args)
        return -1;
    Ref value = Ref::steal(PyTuple_Pack(2, callable, args.get()));
    if (!value)
        return -1;
    return save_reduce(self, value.get(), obj);
}

int save_frozenset_body(PicklerObject *self, PyObject *obj) {
    if (self->protocol < 4)
        return save_as_list_reduce(self, reinterpret_cast<PyObject *>(&PyFrozenSet_Type), obj);
    if (Pickler_WriteByte(self, MARK) < 0)
        return -1;
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    if (!iter)
        return -1;
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(iter.get()));
        if (!item) {
            if (PyErr_Occurred())
                return -1;
            break;
        }
        if (save(self, item.get(), 0) < 0)
            return -1;
    }
    // Written during its own items (through a mutable object or a reduce):
    // drop the items and fetch the finished one.
    if (PyMemoTable_Find(self->memo, obj) >= 0) {
        if (Pickler_WriteByte(self, POP_MARK) < 0)
            return -1;
        return memo_get(self, obj);
    }
    if (Pickler_WriteByte(self, FROZENSET) < 0)
        return -1;
    return memo_put(self, obj);
}

}  // namespace

int save_tuple(PicklerObject *self, PyObject *obj) {
    Py_ssize_t n = PyTuple_GET_SIZE(obj);
    if (n == 0) {
        if (self->protocol == 0) {
            const char ops[2] = {static_cast<char>(MARK), static_cast<char>(TUPLE)};
            return Pickler_WriteOps(self, ops, 2);
        }
        return Pickler_WriteByte(self, EMPTY_TUPLE);
    }
    static const unsigned char small_tuple_ops[] = {TUPLE1, TUPLE2, TUPLE3};
    // A tuple is immutable and held by the caller, so its items stay alive.
    int marked = !(n <= 3 && self->protocol >= 2);
    if (marked && Pickler_WriteByte(self, MARK) < 0)
        return -1;
    // (a tuple of atoms that gets a deferred entry: the items' saves change
    // the field, and the tuple cannot have been written through them)
    PyObject *sole = self->defer_now ? self->sole_obj : nullptr;
    for (Py_ssize_t i = 0; i < n; i++)
        if (save(self, PyTuple_GET_ITEM(obj, i), 0) < 0)
            return -1;

    self->sole_obj = sole;
    if (sole != obj && PyMemoTable_Find(self->memo, obj) >= 0) {
        // An item led back to this tuple, which was then written in full and
        // memoized: discard the items (and the mark) and fetch it.
        if (!marked) {
            if (write_repeated(self, POP, n) < 0)
                return -1;
        } else if (self->bin) {
            if (Pickler_WriteByte(self, POP_MARK) < 0)
                return -1;
        } else {
            if (write_repeated(self, POP, n + 1) < 0)
                return -1;
        }
        return memo_get(self, obj);
    }
    if (Pickler_WriteByte(self, marked ? TUPLE : small_tuple_ops[n - 1]) < 0)
        return -1;
    return memo_put(self, obj);
}

int save_list(PicklerObject *self, PyObject *obj) { return with_fast_bracket(self, obj, save_list_body); }

int save_dict(PicklerObject *self, PyObject *obj) { return with_fast_bracket(self, obj, save_dict_body); }

int save_frozenset(PicklerObject *self, PyObject *obj) {
    return with_fast_bracket(self, obj, save_frozenset_body);
}

int save_set(PicklerObject *self, PyObject *obj) {
    if (self->protocol < 4)
        return save_as_list_reduce(self, reinterpret_cast<PyObject *>(Py_TYPE(obj)), obj);
    if (Pickler_WriteByte(self, EMPTY_SET) < 0 || memo_put(self, obj) < 0)
        return -1;
    Py_ssize_t set_size = PySet_GET_SIZE(obj);
    if (set_size == 0)
        return 0;
    Py_ssize_t pos = 0;
    Py_ssize_t count;
    do {
        if (Pickler_WriteByte(self, MARK) < 0)
            return -1;
        count = 0;
        PyObject *item;
        Py_hash_t hash;
        while (count < BATCH_SIZE && Kx_SetNextEntry(obj, &pos, &item, &hash)) {
            Ref hold = Ref::borrow(item);  // saving may remove it from the set
            if (save(self, hold.get(), 0) < 0)
                return -1;
            count++;
        }
        if (Pickler_WriteByte(self, ADDITEMS) < 0)
            return -1;
        if (PySet_GET_SIZE(obj) != set_size) {
            PyErr_SetString(PyExc_RuntimeError, "set changed size during iteration");
            return -1;
        }
    } while (count == BATCH_SIZE);
    return 0;
}
