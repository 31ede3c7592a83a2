// The value stack object, its growth and bulk pops, and the mark bookkeeping.
#include "unpickler/pdata.h"
#include "unpickler/unpickler.h"
#include "module/state.h"

#include <climits>

namespace {

// Holds the values a load is building in a growable array of owned references, and keeps the mark
// positions that divide it into segments. Pushing a mark records the current depth and makes it
// the floor; marker() closes the innermost mark and returns its position, from which a bulk pop
// can move the values above it into a tuple or list. The stack's floor and mark_open mirror the
// end of the Unpickler's mark array, so they must change together with it or the underflow checks
// go wrong.
constexpr Py_ssize_t PDATA_INITIAL_CAPACITY = 8;

void Pdata_dealloc(Pdata *self) {
    Py_ssize_t i = Py_SIZE(self);
    while (--i >= 0)
        Py_XDECREF(self->items[i]);
    PyMem_Free(self->items);
    PyObject_Del(self);
}

}  // namespace

// The type has no collector flag, so the Unpickler's own traverse visits the values. The item size
// is 0 because the slots live in a separate block; the header's size field is only the count.
PyTypeObject Pdata_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "_korvex.Pdata",                        // tp_name
    sizeof(Pdata),                          // tp_basicsize
    0,                                      // tp_itemsize
    reinterpret_cast<destructor>(Pdata_dealloc),  // tp_dealloc
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    Py_TPFLAGS_DEFAULT,                     // tp_flags
};

PyObject *Pdata_create() {
    Pdata *self = PyObject_New(Pdata, &Pdata_Type);
    if (self == nullptr)
        return nullptr;
    // The count must be set before the allocation below: if that fails, the release runs
    // Pdata_dealloc, which then finds no values and frees a null array.
    Py_SET_SIZE(self, 0);
    self->mark_open = 0;
    self->floor = 0;
    self->capacity = PDATA_INITIAL_CAPACITY;
    self->items = static_cast<PyObject **>(PyMem_Malloc(PDATA_INITIAL_CAPACITY * sizeof(PyObject *)));
    if (self->items == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

int Pdata_grow(Pdata *self) {
    size_t capacity = static_cast<size_t>(self->capacity);
    // From 8 slots this gives 8 + 1 + 6 = 15, then 15 + 1 + 6 = 22; the constant 6 keeps small
    // stacks growing when the shift yields little or nothing.
    size_t extra = (capacity >> 3) + 6;
    if (extra > static_cast<size_t>(PY_SSIZE_T_MAX) - capacity) {
        PyErr_NoMemory();
        return -1;
    }
    size_t grown = capacity + extra;
    if (grown > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject *)) {
        PyErr_NoMemory();
        return -1;
    }
    PyObject **items = static_cast<PyObject **>(PyMem_Realloc(self->items, grown * sizeof(PyObject *)));
    if (items == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // Replaced only on success, since a failed realloc leaves the old block valid and still owned
    // by the stack.
    self->items = items;
    self->capacity = static_cast<Py_ssize_t>(grown);
    return 0;
}

int Pdata_stack_underflow(Pdata *self) {
    raise_unpickling_error(self->mark_open ? "unexpected MARK found" : "unpickling stack underflow");
    return -1;
}

PyObject *Pdata_poptuple(Pdata *self, Py_ssize_t start) {
    if (start < self->floor) {
        Pdata_stack_underflow(self);
        return nullptr;
    }
    Py_ssize_t len = Py_SIZE(self) - start;
    PyObject *tuple = PyTuple_New(len);
    if (tuple == nullptr)
        return nullptr;
    for (Py_ssize_t i = 0; i < len; i++)
        PyTuple_SET_ITEM(tuple, i, self->items[start + i]);
    // The references now belong to the tuple, so the count drops without releasing anything. With
    // 7 values and start 5, items 5 and 6 move and 5 values stay.
    Py_SET_SIZE(self, start);
    return tuple;
}

PyObject *Pdata_poptolist(Pdata *self, Py_ssize_t start) {
    if (start < self->floor) {
        Pdata_stack_underflow(self);
        return nullptr;
    }
    Py_ssize_t len = Py_SIZE(self) - start;
    PyObject *list = PyList_New(len);
    if (list == nullptr)
        return nullptr;
    for (Py_ssize_t i = 0; i < len; i++)
        PyList_SET_ITEM(list, i, self->items[start + i]);
    Py_SET_SIZE(self, start);
    return list;
}

int Pdata_clear(Pdata *self, Py_ssize_t keep) {
    if (keep < 0)
        keep = 0;
    // One slot at a time, the stack consistent before each release.
    while (Py_SIZE(self) > keep) {
        Py_ssize_t i = Py_SIZE(self) - 1;
        PyObject *value = self->items[i];
        self->items[i] = nullptr;
        // The count drops before the release, so code run by a finalizer never finds the dying
        // value on the stack. The floor and mark_open are left as they are.
        Py_SET_SIZE(self, i);
        Py_XDECREF(value);
    }
    return 0;
}

Py_ssize_t marker(UnpicklerObject *self) {
    if (self->mark_count < 1) {
        raise_unpickling_error("could not find MARK");
        return -1;
    }
    Py_ssize_t mark = self->mark_positions[--self->mark_count];
    self->stack->mark_open = self->mark_count > 0;
    // The floor falls back to the enclosing mark. With marks at 2 and 5, the first call returns 5
    // and sets the floor to 2; the next returns 2, sets the floor to 0 and clears mark_open.
    self->stack->floor = self->mark_count > 0 ? self->mark_positions[self->mark_count - 1] : 0;
    return mark;
}

int Unpickler_PushMark(UnpicklerObject *self) {
    if (KX_UNLIKELY(self->mark_count >= self->mark_capacity)) {
        // Capacity goes 0, 20, 60 and so on. The first call reallocates a null array, which acts
        // as a plain allocation.
        size_t grown = 2 * static_cast<size_t>(self->mark_count) + 20;
        if (grown > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(Py_ssize_t)) {
            PyErr_NoMemory();
            return -1;
        }
        Py_ssize_t *marks = static_cast<Py_ssize_t *>(
            PyMem_Realloc(self->mark_positions, grown * sizeof(Py_ssize_t)));
        if (marks == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        self->mark_positions = marks;
        self->mark_capacity = static_cast<Py_ssize_t>(grown);
    }
    // Read and stored only after any growth has succeeded, so a failure leaves the marks and the
    // floor unchanged.
    Py_ssize_t depth = Py_SIZE(self->stack);
    self->stack->mark_open = 1;
    self->stack->floor = depth;
    self->mark_positions[self->mark_count++] = depth;
    return 0;
}
