// The reader's input: in-memory views, refills from a file, lines and payloads.
#include "unpickler/input.h"
#include "module/state.h"

#include <algorithm>
#include <cstring>

KX_IDENTIFIER(peek);
KX_IDENTIFIER(readinto);
KX_IDENTIFIER(read);
KX_IDENTIFIER(readline);
KX_IDENTIFIER(release);

namespace {

// Refills below this size fetch a whole block by peek() without moving the file.
constexpr Py_ssize_t PREFETCH = 8192 * 16;
// A declared length is a promise, not data: from a file, anything longer is
// fetched in pieces of at most this size (or of what already arrived), into
// an object that grows with the bytes actually received.
constexpr Py_ssize_t READ_CHUNK = 1 << 20;

// Calls method(n) with n as an int.
PyObject *call_with_size(PyObject *method, Py_ssize_t n) {
    Ref hold = Ref::borrow(method);
    Ref arg = Ref::steal(PyLong_FromSsize_t(n));
    if (!arg)
        return nullptr;
    return PyObject_CallOneArg(hold.get(), arg.get());
}

// Replaces a field, releasing the old value only once the field no longer shows it.
inline void set_field(PyObject **field, PyObject *value) {
    PyObject *old = *field;
    *field = value;
    Py_XDECREF(old);
}

// ---- the writable window handed to readinto() ----

// Exports the storage of an object under construction as a writable buffer.
// The window is closed after the call; a view the file kept is detected by
// the export count, and the lease keeps the owner alive for such a view.
struct ReadIntoLease {
    PyObject_HEAD
    PyObject *owner;
    char *buf;
    Py_ssize_t len;
    Py_ssize_t exports;
};

int ReadIntoLease_getbuffer(ReadIntoLease *self, Py_buffer *view, int flags) {
    if (self->buf == nullptr) {
        PyErr_SetString(PyExc_BufferError, "the readinto() buffer is no longer available");
        view->obj = nullptr;
        return -1;
    }
    if (PyBuffer_FillInfo(view, reinterpret_cast<PyObject *>(self), self->buf, self->len, 0, flags) < 0)
        return -1;
    self->exports++;
    return 0;
}

void ReadIntoLease_releasebuffer(ReadIntoLease *self, Py_buffer *) { self->exports--; }

void ReadIntoLease_dealloc(ReadIntoLease *self) {
    Py_XDECREF(self->owner);
    PyObject_Del(self);
}

PyBufferProcs ReadIntoLease_as_buffer = {
    reinterpret_cast<getbufferproc>(ReadIntoLease_getbuffer),
    reinterpret_cast<releasebufferproc>(ReadIntoLease_releasebuffer),
};

PyTypeObject ReadIntoLease_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "_korvex.ReadIntoLease",                        // tp_name
    sizeof(ReadIntoLease),                          // tp_basicsize
    0,                                              // tp_itemsize
    reinterpret_cast<destructor>(ReadIntoLease_dealloc),  // tp_dealloc
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
    &ReadIntoLease_as_buffer,                       // tp_as_buffer
    Py_TPFLAGS_DEFAULT,                             // tp_flags
};

// readinto(view of buf[0:n]); the number of bytes it reports, or -1.
Py_ssize_t call_readinto(PyObject *readinto, PyObject *owner, char *buf, Py_ssize_t n) {
    if (!(ReadIntoLease_Type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&ReadIntoLease_Type) < 0)
        return -1;
    ReadIntoLease *lease = PyObject_New(ReadIntoLease, &ReadIntoLease_Type);
    if (lease == nullptr)
        return -1;
    Py_XINCREF(owner);
    lease->owner = owner;
    lease->buf = buf;
    lease->len = n;
    lease->exports = 0;
    Ref hold_lease = Ref::steal(reinterpret_cast<PyObject *>(lease));
    Ref view = Ref::steal(PyMemoryView_FromObject(hold_lease.get()));
    if (!view)
        return -1;
    Ref hold = Ref::borrow(readinto);
    Ref result = Ref::steal(PyObject_CallOneArg(hold.get(), view.get()));

    // Close the window whatever the call did: the view is released (which
    // fails while the file holds a buffer of it), the lease stops exporting,
    // and any view derived from it still alive fails the read.
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    Ref released = Ref::steal(Kx_CallMethodIdNoArgs(view.get(), &KxId_release));
    int closed = released && lease->exports == 0;
    lease->buf = nullptr;
    lease->len = 0;
    if (closed) {
        Py_CLEAR(lease->owner);
    } else if (released) {
        PyErr_SetString(PyExc_BufferError, "readinto() kept a view of the buffer it was given");
    }
    if (exc_type != nullptr) {
        PyErr_Restore(exc_type, exc_value, exc_tb);  // the call's own error comes first
        return -1;
    }
    if (!closed)
        return -1;
    if (!result)
        return -1;
    Py_ssize_t got = PyLong_AsSsize_t(result.get());
    if (got == -1 && PyErr_Occurred())
        return -1;
    if (got < 0) {
        PyErr_SetString(PyExc_ValueError, "readinto() returned negative size");
        return -1;
    }
    if (got > n) {
        PyErr_Format(PyExc_ValueError, "readinto() returned %zd, more than the %zd bytes it was given", got, n);
        return -1;
    }
    return got;
}

// Copies a line of len bytes into line_copy, NUL-terminated. len or -1.
Py_ssize_t copy_line(UnpicklerObject *self, const char *line, Py_ssize_t len, char **s) {
    char *copy = static_cast<char *>(PyMem_Realloc(self->line_copy, static_cast<size_t>(len) + 1));
    if (copy == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    std::memcpy(copy, line, static_cast<size_t>(len));
    copy[len] = '\0';
    self->line_copy = copy;
    *s = copy;
    return len;
}

// Reads n bytes (n above READ_CHUNK) from the file in bounded pieces into a
// growing bytes object, which becomes the current input. n or -1.
Py_ssize_t read_chunked(UnpicklerObject *self, const char **s, Py_ssize_t n) {
    PyObject *data = nullptr;  // resized in place; owned here
    Py_ssize_t received = 0, capacity = 0;
    while (received < n) {
        Py_ssize_t want = std::min(n - received, std::max(READ_CHUNK, received));
        Ref piece = Ref::steal(call_with_size(self->read, want));
        if (!piece) {
            Py_XDECREF(data);
            return -1;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(piece.get(), &view, PyBUF_CONTIG_RO) < 0) {
            Py_XDECREF(data);
            return -1;
        }
        if (view.len == 0) {
            PyBuffer_Release(&view);
            Py_XDECREF(data);
            return bad_readline();
        }
        if (received + view.len > capacity) {
            capacity = std::max(received + view.len, std::min(n, 2 * capacity));
            if (data == nullptr)
                data = PyBytes_FromStringAndSize(nullptr, capacity);
            else if (Kx_BytesResize(&data, capacity) < 0)
                data = nullptr;
            if (data == nullptr) {
                PyBuffer_Release(&view);
                return -1;
            }
        }
        std::memcpy(PyBytes_AS_STRING(data) + received, view.buf, static_cast<size_t>(view.len));
        received += view.len;
        PyBuffer_Release(&view);
    }
    if (received < capacity && Kx_BytesResize(&data, received) < 0)
        return -1;
    Ref hold = Ref::steal(data);
    if (_Unpickler_SetInputObject(self, hold.get()) < 0)
        return -1;
    *s = self->input_bytes;
    self->read_pos = n;
    return n;
}

}  // namespace

int bad_readline() {
    raise_unpickling_error("pickle data was truncated");
    return -1;
}

void _Unpickler_ReleaseInput(UnpicklerObject *self) {
    self->input_bytes = nullptr;
    self->input_size = 0;
    self->read_pos = 0;
    self->consumed_pos = 0;
    PyObject *obj = self->input_view.obj;
    if (obj == nullptr)
        return;
    PyBufferProcs *procs = Py_TYPE(obj)->tp_as_buffer;
    if (procs != nullptr && procs->bf_releasebuffer != nullptr) {
        Py_buffer view = self->input_view;
        std::memset(&self->input_view, 0, sizeof(Py_buffer));
        PyBuffer_Release(&view);
        return;
    }
    // An exporter without a release step (bytes, what read() returns): the
    // view's reference is all there is to drop. The view is cleared in place
    // and not copied first, because this runs for every refill of a
    // peek-less file, and reading back a fresh copy of the struct stalls.
    std::memset(&self->input_view, 0, sizeof(Py_buffer));
    Py_DECREF(obj);
}

int _Unpickler_EndInput(UnpicklerObject *self) {
    PyObject *obj = self->input_view.obj;
    if (obj == nullptr)
        return 0;
    // A bytes object from the file (what peek() and read() mostly return)
    // has no export to hold up and cannot refer back: it stays, and a further
    // load reads on from it without asking the file again.
    if (self->read != nullptr && PyBytes_CheckExact(obj))
        return 0;
    // In memory, nothing follows the data. From a file: with read_pos before
    // consumed_pos the unread bytes are no longer in the file; after it, the
    // file still has to skip the used peeked bytes.
    Py_ssize_t start = std::min(self->read_pos, self->consumed_pos);
    Py_ssize_t end = std::max(self->read_pos, self->consumed_pos);
    if (self->read == nullptr || start >= end) {
        _Unpickler_ReleaseInput(self);
        return 0;
    }
    Ref kept = Ref::steal(PyBytes_FromStringAndSize(self->input_bytes + start, end - start));
    Py_ssize_t read_pos = self->read_pos - start, consumed_pos = self->consumed_pos - start;
    if (!kept) {
        _Unpickler_ReleaseInput(self);
        return -1;
    }
    if (_Unpickler_SetInputObject(self, kept.get()) < 0)
        return -1;
    self->read_pos = read_pos;
    self->consumed_pos = consumed_pos;
    return 0;
}

Py_ssize_t _Unpickler_SetInputObject(UnpicklerObject *self, PyObject *obj) {
    _Unpickler_ReleaseInput(self);
    // A finalizer run by the release may have installed another input.
    if (self->input_view.obj != nullptr)
        _Unpickler_ReleaseInput(self);
    // The view goes straight into its field, nothing running in between.
    if (PyObject_GetBuffer(obj, &self->input_view, PyBUF_CONTIG_RO) < 0) {
        std::memset(&self->input_view, 0, sizeof(Py_buffer));
        return -1;
    }
    self->input_bytes = static_cast<const char *>(self->input_view.buf);
    self->input_size = self->input_view.len;
    self->read_pos = 0;
    self->consumed_pos = self->input_view.len;
    return self->input_view.len;
}

int _Unpickler_SkipConsumed(UnpicklerObject *self) {
    Py_ssize_t k = self->read_pos - self->consumed_pos;
    if (k <= 0)
        return 0;
    Ref skipped = Ref::steal(call_with_size(self->read, k));
    if (!skipped)
        return -1;
    self->consumed_pos = self->read_pos;
    return 0;
}

Py_ssize_t _Unpickler_ReadImpl(UnpicklerObject *self, const char **s, Py_ssize_t n) {
    *s = nullptr;
    if (self->read_pos > PY_SSIZE_T_MAX - n) {
        raise_unpickling_error("read would overflow (invalid bytecode)");
        return -1;
    }
    if (self->read == nullptr)
        return bad_readline();
    if (_Unpickler_SkipConsumed(self) < 0)
        return -1;

    if (self->peek != nullptr && n < PREFETCH) {
        Ref peeked = Ref::steal(call_with_size(self->peek, PREFETCH));
        if (!peeked) {
            if (!PyErr_ExceptionMatches(PyExc_NotImplementedError))
                return -1;
            PyErr_Clear();
            set_field(&self->peek, nullptr);  // this Unpickler never peeks again
        } else {
            if (_Unpickler_SetInputObject(self, peeked.get()) < 0)
                return -1;
            self->consumed_pos = 0;
            if (self->input_size >= n) {
                *s = self->input_bytes;
                self->read_pos = n;
                return n;
            }
        }
    }

    if (n > READ_CHUNK)
        return read_chunked(self, s, n);
    Ref data = Ref::steal(call_with_size(self->read, n));
    if (!data)
        return -1;
    if (_Unpickler_SetInputObject(self, data.get()) < 0)
        return -1;
    if (self->input_size < n)
        return bad_readline();
    *s = self->input_bytes;
    self->read_pos = n;
    return n;
}

Py_ssize_t _Unpickler_Readline(UnpicklerObject *self, char **s) {
    const char *start = self->input_bytes + self->read_pos;
    Py_ssize_t avail = self->input_size - self->read_pos;
    if (avail > 0) {
        const char *nl = static_cast<const char *>(std::memchr(start, '\n', static_cast<size_t>(avail)));
        if (nl != nullptr) {
            Py_ssize_t len = nl - start + 1;
            self->read_pos += len;
            return copy_line(self, start, len, s);
        }
    }
    if (self->read == nullptr)
        return bad_readline();
    if (_Unpickler_SkipConsumed(self) < 0)
        return -1;
    Ref hold = Ref::borrow(self->readline);
    Ref line = Ref::steal(PyObject_CallNoArgs(hold.get()));
    if (!line)
        return -1;
    if (_Unpickler_SetInputObject(self, line.get()) < 0)
        return -1;
    if (self->input_size == 0 || self->input_bytes[self->input_size - 1] != '\n')
        return bad_readline();
    self->read_pos = self->input_size;
    return copy_line(self, self->input_bytes, self->input_size, s);
}

Py_ssize_t _Unpickler_ReadInto(UnpicklerObject *self, PyObject *owner, char *buf, Py_ssize_t n) {
    Py_ssize_t avail = self->input_size - self->read_pos;
    if (avail > 0) {
        Py_ssize_t k = std::min(avail, n);
        std::memcpy(buf, self->input_bytes + self->read_pos, static_cast<size_t>(k));
        self->read_pos += k;
        buf += k;
        n -= k;
        if (n == 0)
            return 0;
    }
    if (self->read == nullptr)
        return bad_readline();
    if (_Unpickler_SkipConsumed(self) < 0)
        return -1;
    if (self->readinto != nullptr) {
        Py_ssize_t got = call_readinto(self->readinto, owner, buf, n);
        if (got < 0)
            return -1;
        if (got < n)
            return bad_readline();
        return 0;
    }
    Ref data = Ref::steal(call_with_size(self->read, n));
    if (!data)
        return -1;
    if (!PyBytes_Check(data.get())) {
        PyErr_Format(PyExc_ValueError, "read() returned non-bytes object (%R)",
                     reinterpret_cast<PyObject *>(Py_TYPE(data.get())));
        return -1;
    }
    Py_ssize_t got = PyBytes_GET_SIZE(data.get());
    if (got < n)
        return bad_readline();
    if (got > n) {
        PyErr_Format(PyExc_ValueError, "read() returned %zd bytes, more than the %zd requested", got, n);
        return -1;
    }
    std::memcpy(buf, PyBytes_AS_STRING(data.get()), static_cast<size_t>(n));
    return 0;
}

PyObject *_Unpickler_ReadPayload(UnpicklerObject *self, Py_ssize_t n, int as_bytearray) {
    Py_ssize_t avail = self->input_size - self->read_pos;
    if (n <= avail) {
        const char *s = self->input_bytes + self->read_pos;
        self->read_pos += n;
        return as_bytearray ? PyByteArray_FromStringAndSize(s, n) : PyBytes_FromStringAndSize(s, n);
    }
    if (self->read_pos > PY_SSIZE_T_MAX - n) {
        raise_unpickling_error("read would overflow (invalid bytecode)");
        return nullptr;
    }
    // In memory, a length beyond what remains is known to be false before
    // anything is allocated for it.
    if (self->read == nullptr) {
        bad_readline();
        return nullptr;
    }
    Py_ssize_t step = n <= READ_CHUNK ? n : std::max(READ_CHUNK, avail);
    PyObject *obj = as_bytearray ? PyByteArray_FromStringAndSize(nullptr, step)
                                 : PyBytes_FromStringAndSize(nullptr, step);
    if (obj == nullptr)
        return nullptr;
    Py_ssize_t filled = 0;
    for (;;) {
        char *base = as_bytearray ? PyByteArray_AS_STRING(obj) : PyBytes_AS_STRING(obj);
        if (_Unpickler_ReadInto(self, obj, base + filled, step) < 0) {
            Py_DECREF(obj);
            return nullptr;
        }
        filled += step;
        if (filled == n)
            return obj;
        // Grow by at most what has arrived so far: memory follows the data.
        step = std::min(n - filled, std::max(READ_CHUNK, filled));
        int resized = as_bytearray ? PyByteArray_Resize(obj, filled + step) : Kx_BytesResize(&obj, filled + step);
        if (resized < 0) {
            if (as_bytearray)
                Py_DECREF(obj);
            return nullptr;
        }
    }
}

int _Unpickler_SetInputStream(UnpicklerObject *self, PyObject *file) {
    PyObject *peek = nullptr, *readinto = nullptr, *read = nullptr, *readline = nullptr;
    if (Kx_LookupAttrId(file, &KxId_peek, &peek) < 0)
        return -1;
    Ref hold_peek = Ref::steal(peek);
    if (Kx_LookupAttrId(file, &KxId_readinto, &readinto) < 0)
        return -1;
    Ref hold_readinto = Ref::steal(readinto);
    if (Kx_LookupAttrId(file, &KxId_read, &read) < 0)
        return -1;
    Ref hold_read = Ref::steal(read);
    if (Kx_LookupAttrId(file, &KxId_readline, &readline) < 0)
        return -1;
    Ref hold_readline = Ref::steal(readline);
    if (!hold_read || !hold_readline) {
        set_field(&self->peek, nullptr);
        set_field(&self->readinto, nullptr);
        set_field(&self->read, nullptr);
        set_field(&self->readline, nullptr);
        PyErr_SetString(PyExc_TypeError, "file must have 'read' and 'readline' attributes");
        return -1;
    }
    set_field(&self->peek, hold_peek.release());
    set_field(&self->readinto, hold_readinto.release());
    set_field(&self->read, hold_read.release());
    set_field(&self->readline, hold_readline.release());
    return 0;
}
