// The dispatcher: decides how each object is written, and fast mode's cycle check.
#include "pickler/save_internal.h"
#include "module/call.h"
#include "module/state.h"

#include <cstring>

KX_IDENTIFIER(__reduce_ex__);
KX_IDENTIFIER(__reduce__);

namespace {

// Returns 1 when a persistent id was written, 0 when the hook declined
// (returned None), -1 on failure.
int save_persistent_id(PicklerObject *self, PyObject *obj) {
    // The hook may replace itself while it runs; keep the one being called.
    Ref func = Ref::borrow(self->persid_func);
    Ref pid = Ref::steal(call_method(func.get(), self->persid_self, obj));
    if (!pid)
        return -1;
    if (pid.get() == Py_None)
        return 0;

    if (self->bin) {
        if (save(self, pid.get(), 1) < 0 || Pickler_WriteByte(self, BINPERSID) < 0)
            return -1;
        return 1;
    }

    Ref text = Ref::steal(PyObject_Str(pid.get()));
    if (!text)
        return -1;
    if (Kx_UnicodeReady(text.get()) < 0)
        return -1;
    if (!PyUnicode_IS_ASCII(text.get())) {
        raise_pickling_error("persistent IDs in protocol 0 must be ASCII strings");
        return -1;
    }
    const char *data = static_cast<const char *>(PyUnicode_DATA(text.get()));
    Py_ssize_t size = PyUnicode_GET_LENGTH(text.get());
    // The id is a text line: a newline would end it early and the rest would
    // be read back as opcodes.
    if (std::memchr(data, '\n', static_cast<size_t>(size)) != nullptr) {
        raise_pickling_error("persistent IDs in protocol 0 must not contain newlines");
        return -1;
    }
    if (Pickler_WriteByte(self, PERSID) < 0 || Pickler_Write(self, data, size) < 0 ||
        Pickler_WriteByte(self, '\n') < 0)
        return -1;
    return 1;
}

inline int save_none(PicklerObject *self) { return Pickler_WriteByte(self, NONE); }

inline int save_bool(PicklerObject *self, PyObject *obj) {
    if (self->protocol >= 2)
        return Pickler_WriteByte(self, obj == Py_True ? NEWTRUE : NEWFALSE);
    const char *text = obj == Py_True ? "I" KX_TRUE_LINE : "I" KX_FALSE_LINE;
    return Pickler_WriteOps(self, text, 4);
}

// Finds a reduction function for obj's type: the instance's own table through
// the mapping protocol (KeyError means none), else copyreg's dict. Sets
// `func` (possibly empty); returns -1 on a lookup error.
int find_reduction_function(PicklerObject *self, PyTypeObject *type, Ref &func) {
    // The lookup may run code that sets obj.__class__ and lets this type go.
    Ref key = Ref::borrow(reinterpret_cast<PyObject *>(type));
    if (self->dispatch_table != nullptr) {
        Ref table = Ref::borrow(self->dispatch_table);
        func = Ref::steal(PyObject_GetItem(table.get(), key.get()));
        if (!func) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError))
                return -1;
            PyErr_Clear();
        }
        return 0;
    }
    PyObject *table = KX_STATE(dispatch_table);
    if (table == nullptr)
        return -1;
    Ref hold_table = Ref::borrow(table);  // a type's __eq__ could run below
    func = Ref::borrow(PyDict_GetItemWithError(table, key.get()));
    if (!func && PyErr_Occurred())
        return -1;
    return 0;
}

// Gets the reduce value from __reduce_ex__(protocol) or __reduce__().
PyObject *call_reduce_methods(PicklerObject *self, PyObject *obj) {
    PyObject *method = nullptr;
    if (Kx_LookupAttrId(obj, &KxId___reduce_ex__, &method) < 0)
        return nullptr;
    if (method != nullptr) {
        Ref hold = Ref::steal(method);
        PyObject *proto = PyLong_FromLong(self->protocol);
        if (proto == nullptr)
            return nullptr;
        return Pickle_FastCall(hold.get(), proto);
    }
    if (Kx_LookupAttrId(obj, &KxId___reduce__, &method) < 0)
        return nullptr;
    if (method != nullptr) {
        Ref hold = Ref::steal(method);
        return PyObject_CallNoArgs(hold.get());
    }
    raise_pickling_error("can't pickle '%.200s' object: %R", Py_TYPE(obj)->tp_name, obj);
    return nullptr;
}

// Steps from the exact-type containers onwards; the recursion guard is held
// by the caller.
int save_guarded(PicklerObject *self, PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    if (type == &PyDict_Type)
        return save_dict(self, obj);
    if (type == &PySet_Type)
        return save_set(self, obj);
    if (type == &PyFrozenSet_Type)
        return save_frozenset(self, obj);
    if (type == &PyList_Type)
        return save_list(self, obj);
    if (type == &PyTuple_Type)
        return save_tuple(self, obj);
    if (type == &PyByteArray_Type)
        return save_bytearray(self, obj);
    if (type == &PyPickleBuffer_Type)
        return save_buffer(self, obj);

    Ref reduce_value;
    if (self->reducer_override != nullptr) {
        Ref override = Ref::borrow(self->reducer_override);
        reduce_value = Ref::steal(PyObject_CallOneArg(override.get(), obj));
        if (!reduce_value)
            return -1;
        if (reduce_value.get() == Py_NotImplemented)
            reduce_value.reset();
        // The hook may have set obj.__class__, and the old class may be gone:
        // the steps below go by the type the object has now.
        type = Py_TYPE(obj);
    }

    if (!reduce_value) {
        if (type == &PyType_Type) {
            if (obj == reinterpret_cast<PyObject *>(Py_TYPE(Py_None)))
                return save_singleton_type(self, obj, Py_None);
            if (obj == reinterpret_cast<PyObject *>(Py_TYPE(Py_Ellipsis)))
                return save_singleton_type(self, obj, Py_Ellipsis);
            if (obj == reinterpret_cast<PyObject *>(Py_TYPE(Py_NotImplemented)))
                return save_singleton_type(self, obj, Py_NotImplemented);
            return save_global(self, obj, nullptr);
        }
        if (type == &PyFunction_Type)
            return save_global(self, obj, nullptr);

        Ref reduce_func;
        if (find_reduction_function(self, type, reduce_func) < 0)
            return -1;
        if (reduce_func) {
            reduce_value = Ref::steal(PyObject_CallOneArg(reduce_func.get(), obj));
        } else if (PyType_IsSubtype(Py_TYPE(obj), &PyType_Type)) {  // the lookup ran code too
            return save_global(self, obj, nullptr);
        } else {
            if (self->reducer_override == nullptr && self->protocol >= 2) {
                int status = save_plain_instance(self, obj);
                if (status != 0)
                    return status;
            }
            reduce_value = Ref::steal(call_reduce_methods(self, obj));
        }
        if (!reduce_value)
            return -1;
    }

    if (PyUnicode_Check(reduce_value.get()))
        return save_global(self, obj, reduce_value.get());
    if (PyTuple_Check(reduce_value.get()))
        return save_reduce(self, reduce_value.get(), obj);
    raise_pickling_error("__reduce__ must return a string or tuple");
    return -1;
}

// What save does after the memo lookup missed.
KX_ALWAYS_INLINE int save_unmemoized(PicklerObject *self, PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    if (type == &PyBytes_Type)
        return save_bytes(self, obj);
    if (type == &PyUnicode_Type)
        return save_unicode(self, obj);

    SaveRecursionGuard guard(self, KX_RECURSION_WHERE);
    if (!guard.entered())
        return -1;
    return save_guarded(self, obj) < 0 ? -1 : 0;
}

}  // namespace

int save(PicklerObject *self, PyObject *obj, int pers_save) {
    if (Pickler_FrameBoundary(self) < 0)
        return -1;
    if (!pers_save && self->persid_func != nullptr) {
        int status = save_persistent_id(self, obj);
        if (status != 0)
            return status;
    }

    PyTypeObject *type = Py_TYPE(obj);
    if (obj == Py_None)
        return save_none(self);
    if (obj == Py_True || obj == Py_False)
        return save_bool(self, obj);
    if (type == &PyLong_Type)
        return save_long(self, obj);
    if (type == &PyFloat_Type)
        return save_float(self, obj);

    if (self->defer_now) {
        // Every object on the way here was written without running code.
        if (writing_runs_no_code(self, obj)) {
            // The memo holds a reference to each object it has an ordinary
            // entry for, so an object that only its container refers to (and
            // the caller, when it holds one) has none, and it gets a deferred
            // entry, which needs no slot: it cannot be met again before code
            // runs.
            bool sole = Py_REFCNT(obj) == (obj == self->held_item ? 2 : 1);
            if (!sole) {
                Py_ssize_t memo_index = PyMemoTable_Find(self->memo, obj);
                if (memo_index >= 0)
                    return memo_write_get(self, memo_index);
            }
            self->sole_obj = sole ? obj : nullptr;
            return save_unmemoized(self, obj);
        }
        Py_ssize_t memo_index = PyMemoTable_Find(self->memo, obj);
        if (memo_index >= 0)
            return memo_write_get(self, memo_index);
        // Code may run from here on: every deferred entry becomes ordinary
        // first, and nothing below this object defers.
        if (self->memo->deferred != 0 && PyMemoTable_IndexDeferred(self->memo) < 0) {
            PyErr_NoMemory();
            return -1;
        }
        self->defer_now = 0;
        int status = save_unmemoized(self, obj);
        self->defer_now = 1;
        return status;
    }
    Py_ssize_t memo_index = PyMemoTable_Find(self->memo, obj);
    if (memo_index >= 0)
        return memo_write_get(self, memo_index);
    return save_unmemoized(self, obj);
}

int fast_save_enter(PicklerObject *self, PyObject *obj) {
    if (++self->fast_depth < FAST_DEPTH_LIMIT)
        return 1;
    int ok = 0;
    if (self->fast_seen == nullptr)
        self->fast_seen = PyDict_New();
    if (self->fast_seen != nullptr) {
        Ref seen = Ref::borrow(self->fast_seen);
        Ref key = Ref::steal(PyLong_FromVoidPtr(obj));
        if (key) {
            int present = PyDict_Contains(seen.get(), key.get());
            if (present > 0)
                PyErr_Format(PyExc_ValueError,
                             "fast mode: can't pickle cyclic objects including object type %.200s at %p",
                             Py_TYPE(obj)->tp_name, static_cast<void *>(obj));
            else if (present == 0 && PyDict_SetItem(seen.get(), key.get(), Py_None) == 0)
                ok = 1;
        }
    }
    if (!ok)
        self->fast_depth = -1;
    return ok;
}

int fast_save_leave(PicklerObject *self, PyObject *obj) {
    if (self->fast_depth-- < FAST_DEPTH_LIMIT)
        return 1;
    if (self->fast_seen == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "fast mode: the record of open containers is gone");
        return 0;
    }
    Ref seen = Ref::borrow(self->fast_seen);
    Ref key = Ref::steal(PyLong_FromVoidPtr(obj));
    if (!key || PyDict_DelItem(seen.get(), key.get()) < 0)
        return 0;
    return 1;
}
