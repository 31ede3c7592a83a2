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
        self->out_capacity = (self->out_len + need) / 2 * 3;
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
    Pickler_CommitFrame(self);
    PyObject *output = self->out_buffer;
    self->out_buffer = nullptr;
    if (output == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the pickler's output buffer is gone");
        return -1;
    }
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
    PyObject *fresh = self->spare_buffer;
    self->spare_buffer = nullptr;
    if (fresh != nullptr && Kx_BytesResize(&fresh, self->out_capacity) < 0) {
        PyErr_Clear();  // the failed resize released it; allocate afresh below
        fresh = nullptr;
    }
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
        // Copy a raw payload before flushing: write() runs Python code that
        // may change the object `data` points into.
        Ref owned = Ref::borrow(payload);
        if (!owned) {
            owned = Ref::steal(PyBytes_FromStringAndSize(data, data_size));
            if (!owned)
                return -1;
        }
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
