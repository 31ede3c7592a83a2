// The writer's output buffer: growth, frames, flushes and large payloads.
#include "pickler/output.h"
#include "format/opcodes.h"
#include "module/call.h"

#include <cstring>

Py_ssize_t _Pickler_WriteSlow(PicklerObject *self, const char *data, Py_ssize_t n) {
    int need_new_frame = self->framing && self->frame_header_pos == -1;
    Py_ssize_t need = need_new_frame ? n + FRAME_HEADER_BYTES : n;
    if (self->out_buffer == nullptr) {
        // a failed flush or resize left no buffer; nothing may be appended
        PyErr_SetString(PyExc_RuntimeError, "the pickler's output buffer is gone");
        return -1;
    }
    if (self->out_len + need > self->out_capacity) {
        if (self->out_len >= OUTPUT_GROWTH_LIMIT - need) {
            PyErr_NoMemory();
            return -1;
        }
        // Half as much again, and never less than what is needed: the bare
        // rule gives 0 for one byte into an empty buffer, and a zero-length
        // bytes object is the interpreter's shared one.
        Py_ssize_t wanted = self->out_len + need;
        Py_ssize_t grown = wanted / 2 * 3;
        self->out_capacity = grown < wanted ? wanted : grown;
        if (Kx_BytesResize(&self->out_buffer, self->out_capacity) < 0)
            return -1;
    }
    char *buffer = PyBytes_AS_STRING(self->out_buffer);
    if (need_new_frame) {
        self->frame_header_pos = self->out_len;
        std::memset(buffer + self->out_len, FRAME_PLACEHOLDER, FRAME_HEADER_BYTES);
        self->out_len += FRAME_HEADER_BYTES;
    }
    if (n > 0)
        std::memcpy(buffer + self->out_len, data, static_cast<size_t>(n));
    self->out_len += n;
    return n;
}

int Pickler_CommitFrame(PicklerObject *self) {
    if (!self->framing || self->frame_header_pos == -1)
        return 0;
    Py_ssize_t frame_len = self->out_len - self->frame_header_pos - FRAME_HEADER_BYTES;
    char *header = PyBytes_AS_STRING(self->out_buffer) + self->frame_header_pos;
    if (frame_len < FRAME_MIN_PAYLOAD) {
        // too small to be worth a header: the frame leaves no trace
        std::memmove(header, header + FRAME_HEADER_BYTES, static_cast<size_t>(frame_len));
        self->out_len -= FRAME_HEADER_BYTES;
    } else {
        header[0] = static_cast<char>(FRAME);
        size_t len = static_cast<size_t>(frame_len);
        for (int i = 0; i < 8; i++)
            header[1 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
    }
    self->frame_header_pos = -1;
    return 0;
}

int Pickler_FlushToFile(PicklerObject *self) {
    if (self->out_buffer == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the pickler's output buffer is gone");
        return -1;
    }
    Pickler_CommitFrame(self);
    PyObject *output = self->out_buffer;
    self->out_buffer = nullptr;
    if (Kx_BytesResize(&output, self->out_len) < 0)
        return -1;
    Ref write = Ref::borrow(self->write);  // write() may clear the Pickler
    if (!write) {
        Py_DECREF(output);
        PyErr_SetString(PyExc_RuntimeError, "the pickler lost its file during the dump");
        return -1;
    }
    PyObject *result = PyObject_CallOneArg(write.get(), output);
    if (result == nullptr) {
        Py_DECREF(output);
        return -1;
    }
    Py_DECREF(result);
    // Nobody else holds the bytes object now, so nothing can see it change.
    if (Py_REFCNT(output) == 1 && self->spare_buffer == nullptr)
        self->spare_buffer = output;
    else
        Py_DECREF(output);
    return 0;
}

int Pickler_ClearBuffer(PicklerObject *self) {
    // Never an empty buffer: a zero-length bytes object is the interpreter's
    // shared one, and the first append would write into it.
    if (self->out_capacity < 1)
        self->out_capacity = PICKLER_INITIAL_CAPACITY;
    PyObject *fresh = self->spare_buffer;
    self->spare_buffer = nullptr;
    if (fresh != nullptr && Kx_BytesResize(&fresh, self->out_capacity) < 0) {
        PyErr_Clear();  // the failed resize released it; allocate afresh below
        fresh = nullptr;
    }
    // write() may have hashed the spare; a resize to the same size keeps the
    // cached hash, and refilled contents must not come with the old one.
    if (fresh != nullptr)
        Kx_BytesForgetHash(fresh);
    if (fresh == nullptr)
        fresh = PyBytes_FromStringAndSize(nullptr, self->out_capacity);
    PyObject *old = self->out_buffer;
    self->out_buffer = fresh;
    self->out_len = 0;
    self->frame_header_pos = -1;
    Py_XDECREF(old);
    return fresh == nullptr ? -1 : 0;
}

int _Pickler_FrameBoundarySlow(PicklerObject *self) {
    Pickler_CommitFrame(self);
    if (self->write == nullptr)
        return 0;
    if (Pickler_FlushToFile(self) < 0)
        return -1;
    return Pickler_ClearBuffer(self);
}

int _Pickler_write_bytes_slow(PicklerObject *self, const char *header, Py_ssize_t header_size, const char *data,
                              Py_ssize_t data_size, PyObject *payload) {
    int was_framing = self->framing;
    int bypass = data_size >= FRAME_SPLIT_SIZE;
    if (bypass) {
        // large payloads are never framed, so the reader can take them in place
        Pickler_CommitFrame(self);
        self->framing = 0;
    }
    if (Pickler_Write(self, header, header_size) < 0)
        return -1;
    if (bypass && self->write != nullptr) {
        // The flush runs write(), Python code, before the payload goes out,
        // and the payload must still be what the header describes. A raw
        // payload is copied. A bytes object cannot change, and a PickleBuffer
        // holds its export until released (a released one cannot be read).
        // Anything else, a bytearray, could be resized: the file gets a view
        // of it, whose export pins its length until the file lets go.
        Ref owned;
        if (payload == nullptr) {
            owned = Ref::steal(PyBytes_FromStringAndSize(data, data_size));
        } else if (PyBytes_CheckExact(payload) || PyPickleBuffer_Check(payload)) {
            owned = Ref::borrow(payload);
        } else {
            owned = Ref::steal(PyMemoryView_FromObject(payload));
            // making the view may run a collection, and a finalizer, first
            if (owned && PyMemoryView_GET_BUFFER(owned.get())->len != data_size) {
                PyErr_Format(PyExc_RuntimeError, "%.200s changed size while it was pickled",
                             Py_TYPE(payload)->tp_name);
                return -1;
            }
        }
        if (!owned)
            return -1;
        if (Pickler_FlushToFile(self) < 0)
            return -1;
        Ref write = Ref::borrow(self->write);
        if (!write) {
            PyErr_SetString(PyExc_RuntimeError, "the pickler lost its file during the dump");
            return -1;
        }
        PyObject *result = PyObject_CallOneArg(write.get(), owned.get());
        if (result == nullptr)
            return -1;
        Py_DECREF(result);
        if (Pickler_ClearBuffer(self) < 0)
            return -1;
    } else {
        if (Pickler_Write(self, data, data_size) < 0)
            return -1;
    }
    self->framing = was_framing;
    return 0;
}
