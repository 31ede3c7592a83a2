// The reader's value stack: storage, floor and the inline push and pop paths.
#pragma once
#include "module/ref.h"

// The stack object. Its item count is the object header's size (Py_SIZE);
// every slot below it holds a reference the stack owns. `floor` is the stack
// position of the innermost open MARK (0 when none), below which ordinary pops
// may not reach; `mark_open` chooses the underflow message.
struct Pdata {
    PyObject_VAR_HEAD
    PyObject **items;
    int mark_open;
    Py_ssize_t floor;
    Py_ssize_t capacity;
};

extern PyTypeObject Pdata_Type;

// A new empty stack (8 slots), or null with MemoryError.
PyObject *Pdata_create();

// Grows `items` by an eighth plus 6 slots. 0, or -1 with MemoryError (stack unchanged).
int Pdata_grow(Pdata *self);

// Raises UnpicklingError "unexpected MARK found" while a mark is open, else
// "unpickling stack underflow". Always -1.
int Pdata_stack_underflow(Pdata *self);

// Appends value, taking over the caller's reference on success. On failure
// (-1, MemoryError) nothing is stored and the reference stays with the caller.
static inline int Pdata_push(Pdata *self, PyObject *value) {
    if (KX_UNLIKELY(Py_SIZE(self) == self->capacity) && Pdata_grow(self) < 0)
        return -1;
    self->items[Py_SIZE(self)] = value;
    Py_SET_SIZE(self, Py_SIZE(self) + 1);
    return 0;
}

// Pushes a freshly made value and always consumes it: null (a failed
// constructor, its exception set) gives -1, and so does a failed push, which
// releases the value. Lets a handler write `return Pdata_push_owned(st, f(x));`.
static inline int Pdata_push_owned(Pdata *self, PyObject *value) {
    if (KX_UNLIKELY(value == nullptr))
        return -1;
    if (KX_UNLIKELY(Pdata_push(self, value) < 0)) {
        Py_DECREF(value);
        return -1;
    }
    return 0;
}

// Removes the top value and hands its reference to the caller; null with the
// underflow error when no value lies above the floor.
static inline PyObject *Pdata_popvalue(Pdata *self) {
    if (KX_UNLIKELY(Py_SIZE(self) <= self->floor)) {
        Pdata_stack_underflow(self);
        return nullptr;
    }
    Py_SET_SIZE(self, Py_SIZE(self) - 1);
    return self->items[Py_SIZE(self)];
}
static inline PyObject *Pdata_pop(Pdata *self) { return Pdata_popvalue(self); }

// The top value, borrowed (the stack keeps it), or null with the underflow
// error. Valid only until Python code runs.
static inline PyObject *Pdata_top(Pdata *self) {
    if (KX_UNLIKELY(Py_SIZE(self) <= self->floor)) {
        Pdata_stack_underflow(self);
        return nullptr;
    }
    return self->items[Py_SIZE(self) - 1];
}

// A new tuple (list) of the values from index `start` to the top, in stack
// order; their references move into it and the count becomes `start`. Null
// with the underflow error when start < floor, or with the interpreter's
// error (stack unchanged) when the container cannot be made.
PyObject *Pdata_poptuple(Pdata *self, Py_ssize_t start);
PyObject *Pdata_poptolist(Pdata *self, Py_ssize_t start);
static inline PyObject *Pdata_poplist(Pdata *self, Py_ssize_t start) { return Pdata_poptolist(self, start); }

// Releases the values from the top down to index `keep`, detaching each slot
// before its release (a finalizer may run). Always 0.
int Pdata_clear(Pdata *self, Py_ssize_t keep);
