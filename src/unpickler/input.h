// Reading from the current input: the inline buffered path and the refills.
#pragma once
#include "unpickler/unpickler.h"

// Raises UnpicklingError "pickle data was truncated"; always -1.
int bad_readline();

// Refills so that *s points at n bytes that start the new current input.
// n on success, -1 with an exception set.
Py_ssize_t _Unpickler_ReadImpl(UnpicklerObject *self, const char **s, Py_ssize_t n);

// n bytes at *s (valid until the next read primitive is called), taken from
// the current input when buffered, else through a refill. n or -1.
static inline Py_ssize_t _Unpickler_ReadBuffered(UnpicklerObject *self, const char **s, Py_ssize_t n) {
    if (KX_LIKELY(self->input_size - self->read_pos >= n)) {
        *s = self->input_bytes + self->read_pos;
        self->read_pos += n;
        return n;
    }
    return _Unpickler_ReadImpl(self, s, n);
}

// The next line, newline included, as a NUL-terminated copy owned by the
// Unpickler (valid until the next read primitive). Returns its length (>= 1)
// or -1.
Py_ssize_t _Unpickler_Readline(UnpicklerObject *self, char **s);

// Fills n bytes at buf (the caller's memory, normally the storage of a new
// bytes or bytearray object that `owner` is) from the current input, then from
// the file. >= 0 or -1.
Py_ssize_t _Unpickler_ReadInto(UnpicklerObject *self, PyObject *owner, char *buf, Py_ssize_t n);

// A new bytes object (bytearray when as_bytearray) of the next n bytes. The
// object grows with the bytes actually received, so a declared length is not
// trusted with memory before the data arrives. Null with an exception.
PyObject *_Unpickler_ReadPayload(UnpicklerObject *self, Py_ssize_t n, int as_bytearray);

// Consumes from the file the bytes that were peeked and used since. 0 or -1.
int _Unpickler_SkipConsumed(UnpicklerObject *self);

// Looks up peek, readinto, read and readline on file. 0 or -1.
int _Unpickler_SetInputStream(UnpicklerObject *self, PyObject *file);

// Makes a contiguous read-only view of obj the current input; its size, or -1
// (then no input is held).
Py_ssize_t _Unpickler_SetInputObject(UnpicklerObject *self, PyObject *obj);

// Drops the current input (view released, positions 0).
void _Unpickler_ReleaseInput(UnpicklerObject *self);

// The end of a load: lets go of the object the input came from (unless it is
// a plain bytes object from the file), so that no export or reference
// outlives the load. What a further load still needs and the file no longer
// has (unread bytes read() returned, peeked bytes used but not yet consumed)
// moves into a private copy. 0, or -1 with MemoryError (the input is then
// dropped all the same).
int _Unpickler_EndInput(UnpicklerObject *self);
