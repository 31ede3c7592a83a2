// The writer's output buffer: appends, frames, flushes to the file.
#pragma once
#include "pickler/pickler.h"
#include <cstring>

constexpr Py_ssize_t PICKLER_INITIAL_CAPACITY = 4096;
constexpr Py_ssize_t FRAME_HEADER_BYTES = 9;
constexpr Py_ssize_t FRAME_MIN_PAYLOAD = 4;
constexpr Py_ssize_t FRAME_SPLIT_SIZE = 65536;
constexpr unsigned char FRAME_PLACEHOLDER = 0xFE;
constexpr Py_ssize_t OUTPUT_GROWTH_LIMIT = PY_SSIZE_T_MAX / 2;

// Slow path of Pickler_Write: grows the buffer and/or opens a frame.
Py_ssize_t _Pickler_WriteSlow(PicklerObject *self, const char *data, Py_ssize_t n);

// Appends n bytes; returns n or -1 with an exception set.
static inline Py_ssize_t Pickler_Write(PicklerObject *self, const char *data, Py_ssize_t n) {
    if (KX_LIKELY(self->out_len + n <= self->out_capacity &&
                  (self->framing == 0 || self->frame_header_pos != -1))) {
        char *buffer = PyBytes_AS_STRING(self->out_buffer) + self->out_len;
        if (n < 8) {
            // short opcodes: a byte loop beats a call to memcpy
            for (Py_ssize_t i = 0; i < n; i++)
                buffer[i] = data[i];
        } else {
            std::memcpy(buffer, data, static_cast<size_t>(n));
        }
        self->out_len += n;
        return n;
    }
    return _Pickler_WriteSlow(self, data, n);
}

// Room for n more bytes in the buffer as it stands: a pointer to them, with
// out_len already counting them, or null when the buffer must grow or a
// frame be opened first (then nothing has changed; use Pickler_Write).
static inline char *Pickler_Reserve(PicklerObject *self, Py_ssize_t n) {
    if (KX_LIKELY(self->out_len + n <= self->out_capacity &&
                  (self->framing == 0 || self->frame_header_pos != -1))) {
        char *out = PyBytes_AS_STRING(self->out_buffer) + self->out_len;
        self->out_len += n;
        return out;
    }
    return nullptr;
}

static inline int Pickler_WriteByte(PicklerObject *self, unsigned char op) {
    char c = static_cast<char>(op);
    return Pickler_Write(self, &c, 1) < 0 ? -1 : 0;
}

int Pickler_CommitFrame(PicklerObject *self);
int Pickler_FlushToFile(PicklerObject *self);
int Pickler_ClearBuffer(PicklerObject *self);
// Slow path of Pickler_write_bytes: large payloads, growth, frame opening.
int _Pickler_write_bytes_slow(PicklerObject *self, const char *header, Py_ssize_t header_size, const char *data,
                              Py_ssize_t data_size, PyObject *payload);

// Appends an opcode header and its payload; payloads of FRAME_SPLIT_SIZE
// bytes or more bypass the buffer (and go to the file as `payload` itself).
static inline int Pickler_write_bytes(PicklerObject *self, const char *header, Py_ssize_t header_size,
                                      const char *data, Py_ssize_t data_size, PyObject *payload) {
    Py_ssize_t total = header_size + data_size;
    if (KX_LIKELY(data_size < FRAME_SPLIT_SIZE && self->out_len + total <= self->out_capacity &&
                  (self->framing == 0 || self->frame_header_pos != -1))) {
        char *buffer = PyBytes_AS_STRING(self->out_buffer) + self->out_len;
        for (Py_ssize_t i = 0; i < header_size; i++)
            buffer[i] = header[i];
        std::memcpy(buffer + header_size, data, static_cast<size_t>(data_size));
        self->out_len += total;
        return 0;
    }
    return _Pickler_write_bytes_slow(self, header, header_size, data, data_size, payload);
}

// The object-boundary step that save runs first for every object.
int _Pickler_FrameBoundarySlow(PicklerObject *self);
static inline int Pickler_FrameBoundary(PicklerObject *self) {
    if (KX_LIKELY(self->framing == 0 || self->frame_header_pos == -1 ||
                  self->out_len - self->frame_header_pos - FRAME_HEADER_BYTES < FRAME_SPLIT_SIZE))
        return 0;
    return _Pickler_FrameBoundarySlow(self);
}
