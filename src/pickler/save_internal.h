// Declarations shared by the writers of the save rooms; private to the pickler.
#pragma once
#include "pickler/pickler.h"
#include "pickler/output.h"
#include "format/opcodes.h"

#define KX_ALWAYS_INLINE inline __attribute__((always_inline))

// Largest number of items written between one MARK and the opcode closing it.
constexpr Py_ssize_t BATCH_SIZE = 1000;

// Fast mode records containers only from this nesting depth on.
constexpr int FAST_DEPTH_LIMIT = 50;

// Text given to the interpreter's recursion guard.
#define KX_RECURSION_WHERE " while pickling an object"

// Scalars, bytes and strings.
int save_long(PicklerObject *self, PyObject *obj);
int save_float(PicklerObject *self, PyObject *obj);
int save_bytes(PicklerObject *self, PyObject *obj);
int save_bytearray(PicklerObject *self, PyObject *obj);
int save_buffer(PicklerObject *self, PyObject *obj);
int save_unicode(PicklerObject *self, PyObject *obj);

// Containers.
int save_tuple(PicklerObject *self, PyObject *obj);
int save_list(PicklerObject *self, PyObject *obj);
int save_dict(PicklerObject *self, PyObject *obj);
int save_set(PicklerObject *self, PyObject *obj);
int save_frozenset(PicklerObject *self, PyObject *obj);

// Objects written by name. `name` may be null (taken from the object).
int save_global(PicklerObject *self, PyObject *obj, PyObject *name);
int save_singleton_type(PicklerObject *self, PyObject *obj, PyObject *singleton);

// The reduce protocol. `obj` may be null: nothing is memoized then.
int save_reduce(PicklerObject *self, PyObject *args, PyObject *obj);
// What follows the creating opcode of a reduce value: the recursive-object
// repair or the memo store, then the items and the state (absent ones null).
int save_reduce_tail(PicklerObject *self, PyObject *obj, PyObject *listitems, PyObject *dictitems, PyObject *state,
                     PyObject *state_setter);
int batch_list(PicklerObject *self, PyObject *iter);
int batch_dict(PicklerObject *self, PyObject *iter);

// Plain instances (the default reduction, protocol 2 and higher) written
// without calling __reduce_ex__: 1 when written, 0 when obj is not one
// (nothing written), -1 on failure.
int save_plain_instance(PicklerObject *self, PyObject *obj);

// Fast mode's bracket around lists, dicts and frozensets: enter returns 1 to
// go on, 0 with an exception set; leave returns 1, or 0 on failure.
int fast_save_enter(PicklerObject *self, PyObject *obj);
int fast_save_leave(PicklerObject *self, PyObject *obj);

// Records obj in the memo and writes the memo-store opcode (nothing in fast mode).
static inline int memo_put(PicklerObject *self, PyObject *obj) {
    if (self->fast)
        return 0;
    PyMemoTable *memo = self->memo;
    Py_ssize_t idx = memo->next_index;
    if (self->defer_now && self->sole_obj == obj) {
        if (KX_UNLIKELY(!PyMemoTable_StoreDeferredFast(memo, obj)) && PyMemoTable_StoreDeferred(memo, obj) < 0)
            return -1;
    } else if (KX_UNLIKELY(!PyMemoTable_StoreNextFast(memo, obj))) {
        return _memo_put_slow(self, obj);
    }
    if (KX_LIKELY(self->protocol >= 4))
        return Pickler_WriteByte(self, MEMOIZE);
    if (self->bin && idx <= 0xff) {
        const char op[2] = {static_cast<char>(BINPUT), static_cast<char>(static_cast<unsigned char>(idx))};
        return Pickler_Write(self, op, 2) < 0 ? -1 : 0;
    }
    return _memo_write_put(self, idx);
}

// The memo-fetch opcode for index idx.
static inline int memo_write_get(PicklerObject *self, Py_ssize_t idx) {
    if (KX_LIKELY(self->bin && idx <= 0xff)) {
        const char op[2] = {static_cast<char>(BINGET), static_cast<char>(static_cast<unsigned char>(idx))};
        return Pickler_Write(self, op, 2) < 0 ? -1 : 0;
    }
    return _memo_write_get(self, idx);
}

// Whether obj is written without running Python code and refers to nothing
// that is written: a scalar, a str whose UTF-8 is at hand, or bytes with
// their own opcode. (Other strs may raise and clear an encoding error on the
// way, and making the exception object can start a collection.)
KX_ALWAYS_INLINE bool written_as_atom(PicklerObject *self, PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    return (type == &PyUnicode_Type && Kx_UnicodeHasUTF8(obj)) || (type == &PyBytes_Type && self->protocol >= 3) ||
           type == &PyLong_Type || type == &PyFloat_Type || obj == Py_None || type == &PyBool_Type;
}

// A tuple of at most 16 atoms: writing it runs no code, and cannot lead back
// to it.
static inline bool tuple_of_atoms(PicklerObject *self, PyObject *obj) {
    Py_ssize_t n = PyTuple_GET_SIZE(obj);
    if (n > 16)
        return false;
    for (Py_ssize_t i = 0; i < n; i++)
        if (!written_as_atom(self, PyTuple_GET_ITEM(obj, i)))
            return false;
    return true;
}

// Whether writing obj runs no Python code in a dump whose output stays in
// memory: atoms, tuples of atoms, and lists and dicts (whose items come
// through save again, each with the same question).
KX_ALWAYS_INLINE bool writing_runs_no_code(PicklerObject *self, PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    return written_as_atom(self, obj) || type == &PyList_Type || type == &PyDict_Type ||
           (type == &PyTuple_Type && tuple_of_atoms(self, obj));
}

// True when saving obj can run no Python code, so a container loop may pass
// it on borrowed: an atom or a tuple of atoms, with no persistent-id hook to
// consult and no file whose write a frame flush calls.
static inline bool save_runs_no_code(PicklerObject *self, PyObject *obj) {
    if (self->persid_func != nullptr || self->write != nullptr)
        return false;
    return written_as_atom(self, obj) || (Py_TYPE(obj) == &PyTuple_Type && tuple_of_atoms(self, obj));
}

// A str whose UTF-8 is at hand and that only its container refers to, in a
// dump that may defer memo entries: what save() does for it, without the
// dispatch. 1 when written, 0 when not such a str, -1 on failure.
KX_ALWAYS_INLINE int save_sole_str(PicklerObject *self, PyObject *item) {
    if (!self->defer_now || Py_TYPE(item) != &PyUnicode_Type || Py_REFCNT(item) != 1 || !Kx_UnicodeHasUTF8(item))
        return 0;
    if (Pickler_FrameBoundary(self) < 0)
        return -1;
    self->sole_obj = item;
    return save_unicode(self, item) < 0 ? -1 : 1;
}

// save() of an object the caller holds a reference to just for the call.
KX_ALWAYS_INLINE int save_held(PicklerObject *self, PyObject *obj) {
    self->held_item = obj;
    int status = save(self, obj, 0);
    self->held_item = nullptr;
    return status;
}

// save() of an item that the caller only borrows from a mutable container:
// the item is held across the call unless saving it runs no Python code.
KX_ALWAYS_INLINE int save_item(PicklerObject *self, PyObject *item) {
    if (int done = save_sole_str(self, item))
        return done < 0 ? -1 : 0;
    if (save_runs_no_code(self, item))
        return save(self, item, 0);
    Ref hold = Ref::borrow(item);
    return save_held(self, item);
}

static inline int Pickler_WriteOps(PicklerObject *self, const char *ops, Py_ssize_t n) {
    return Pickler_Write(self, ops, n) < 0 ? -1 : 0;
}
