// Writers of ints, floats, bytes, bytearrays, strs and PickleBuffer objects.
#include "pickler/save_internal.h"
#include "module/state.h"

#include <cstdio>
#include <cstring>

// Turns one scalar or buffer object into opcodes for the pickler's protocol and appends them to
// its output. Where the protocol has no opcode for the value, bytes and bytearrays are written as
// a call that rebuilds them, while a PickleBuffer is refused. Strs and directly written byte data
// go header first, then payload, then memo entry; ints and floats make no memo entry here. Size
// limits are checked before a header is written, and failure is reported as a negative result with
// a Python exception set.
KX_IDENTIFIER(latin1);

namespace {

constexpr Py_ssize_t ONE_BYTE_LIMIT = 0xff;
// Held as unsigned long long because the value does not fit a 32-bit Py_ssize_t; sizes are cast to
// the same type before they are compared with it.
constexpr unsigned long long FOUR_BYTE_LIMIT = 0xffffffffULL;
// LONG4 stores its length as a signed 4-byte number, so the ceiling is half of what BINBYTES and
// BINUNICODE allow.
constexpr Py_ssize_t LARGEST_INT_ENCODING = 0x7fffffff;

// Shifting the value, and not copying its memory, makes the result independent of the host's byte
// order: 0x1234 with width 2 gives 34 12. The width may be at most 8, and out must have that much
// room.
inline void put_le(char *out, unsigned long long value, int width) {
    for (int i = 0; i < width; i++)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Builds (callable, args) and writes it as a reduce of obj.
int save_reduce_of(PicklerObject *self, PyObject *callable, PyObject *args, PyObject *obj) {
    // Callers build the tuple inside the call expression, so a null here is that step's failure.
    // Any other args is owned by this function from the next line on, and the caller must not
    // release it.
    if (args == nullptr)
        return -1;
    Ref hold_args = Ref::steal(args);
    Ref value = Ref::steal(PyTuple_Pack(2, callable, args));
    if (!value)
        return -1;
    return save_reduce(self, value.get(), obj);
}

// LONG1 / LONG4 for ints outside the 32-bit range, protocol 2 and higher.
int save_long_binary(PicklerObject *self, PyObject *obj) {
    size_t nbits = Kx_LongNumBits(obj);
    // The largest size_t is the error value. An exception is supplied if none is set, so that -1
    // is not returned without one.
    if (nbits == static_cast<size_t>(-1)) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_OverflowError, "int too large to pickle");
        return -1;
    }
    // The extra byte guarantees room for the sign bit. 2**31 has 32 bits and gets 5 bytes, 00 00
    // 00 80 00; in 4 bytes it would read back as negative. -2**39 has 40 bits and gets 6 bytes, 00
    // 00 00 00 80 ff, of which the last is dropped below.
    size_t nbytes_full = nbits / 8 + 1;
    if (nbytes_full > static_cast<size_t>(LARGEST_INT_ENCODING)) {
        PyErr_SetString(PyExc_OverflowError, "int too large to pickle");
        return -1;
    }
    Py_ssize_t nbytes = static_cast<Py_ssize_t>(nbytes_full);
    // Header and payload are built in one block and appended at once.
    constexpr Py_ssize_t STACK_BYTES = 64;
    char stack_block[5 + STACK_BYTES];
    char *block = stack_block;
    // Stays null while the stack block is used, which holds magnitudes of up to 511 bits.
    // PyMem_Free accepts null, so the exits below free it without a test.
    char *heap = nullptr;
    if (nbytes > STACK_BYTES) {
        heap = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(5 + nbytes)));
        if (heap == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        block = heap;
    }
    // The payload has a fixed place behind the longest header, because the header's size is known
    // only after the sign byte has been trimmed.
    unsigned char *payload = reinterpret_cast<unsigned char *>(block + 5);
    if (Kx_LongAsByteArray(obj, payload, static_cast<size_t>(nbytes), /*little_endian=*/1, /*is_signed=*/1) < 0) {
        PyMem_Free(heap);
        return -1;
    }
    // A negative value whose top byte only repeats the sign loses that byte
    // (with the byte to spare, only a negative value has 0xff on top).
    if (nbytes > 1 && payload[nbytes - 1] == 0xff && (payload[nbytes - 2] & 0x80) != 0)
        nbytes--;
    char *start;  // LONG1's 2-byte header uses the last 2 of the 5 reserved bytes
    Py_ssize_t header_size;
    // Decided on the trimmed length: -2**2039 is first given 256 bytes, loses one, and so still
    // fits LONG1.
    if (nbytes <= ONE_BYTE_LIMIT) {
        start = block + 3;
        start[0] = static_cast<char>(LONG1);
        start[1] = static_cast<char>(nbytes);
        header_size = 2;
    } else {
        start = block;
        start[0] = static_cast<char>(LONG4);
        put_le(start + 1, static_cast<unsigned long long>(nbytes), 4);
        header_size = 5;
    }
    // The header sits right before the payload, so one append writes both.
    Py_ssize_t written = Pickler_Write(self, start, header_size + nbytes);
    // Freed only after the write, since start may point into this block.
    PyMem_Free(heap);
    return written < 0 ? -1 : 0;
}

// The bytes-family header for `size` bytes; 0, or -1 for the 4 GiB limit.
int bytes_header(PicklerObject *self, Py_ssize_t size, char *header, Py_ssize_t *header_size) {
    // The header array must hold 9 bytes, the longest form. A size of 255 takes the 2-byte header,
    // and 256 takes BINBYTES followed by 00 01 00 00. The protocol is not checked for the first
    // two forms, so callers must be at protocol 3 or higher.
    if (size <= ONE_BYTE_LIMIT) {
        header[0] = static_cast<char>(SHORT_BINBYTES);
        header[1] = static_cast<char>(size);
        *header_size = 2;
    } else if (static_cast<unsigned long long>(size) <= FOUR_BYTE_LIMIT) {
        header[0] = static_cast<char>(BINBYTES);
        put_le(header + 1, static_cast<unsigned long long>(size), 4);
        *header_size = 5;
    } else if (self->protocol >= 4) {
        header[0] = static_cast<char>(BINBYTES8);
        put_le(header + 1, static_cast<unsigned long long>(size), 8);
        *header_size = 9;
    } else {
        PyErr_SetString(PyExc_OverflowError,
                        "serializing a bytes object larger than 4 GiB requires pickle protocol 4 or higher");
        return -1;
    }
    return 0;
}

// Header and payload; payloads below the split size go straight into the
// buffer (what Pickler_write_bytes would do) without the out-of-line call.
inline int write_header_and_payload(PicklerObject *self, const char *header, Py_ssize_t header_size,
                                    const char *data, Py_ssize_t size, PyObject *payload) {
    // The test is strict: a payload of exactly FRAME_SPLIT_SIZE already takes the call below. Only
    // that call uses the payload argument, which save_unicode leaves null unless it had to encode
    // a separate copy.
    if (KX_LIKELY(size < FRAME_SPLIT_SIZE)) {
        if (Pickler_Write(self, header, header_size) < 0 || Pickler_Write(self, data, size) < 0)
            return -1;
        return 0;
    }
    return Pickler_write_bytes(self, header, header_size, data, size, payload);
}

}  // namespace

namespace {

// The object entered in the memo need not be a bytes object: save_buffer passes a PickleBuffer
// with the memory of its view. The caller must keep data valid until the write is done.
int _save_bytes_data(PicklerObject *self, PyObject *obj, const char *data, Py_ssize_t size) {
    char header[9];
    Py_ssize_t header_size;
    if (bytes_header(self, size, header, &header_size) < 0)
        return -1;
    if (write_header_and_payload(self, header, header_size, data, size, obj) < 0)
        return -1;
    return memo_put(self, obj);
}

int _save_bytearray_data(PicklerObject *self, PyObject *obj, const char *data, Py_ssize_t size) {
    char header[9];
    // Bytearrays have this one opcode, so even an empty one carries an 8-byte length and no size
    // needs to be refused.
    header[0] = static_cast<char>(BYTEARRAY8);
    put_le(header + 1, static_cast<unsigned long long>(size), 8);
    if (write_header_and_payload(self, header, 9, data, size, obj) < 0)
        return -1;
    return memo_put(self, obj);
}

// The protocol 0 text of a str: raw-unicode-escape, with the characters that
// would break the text line (or the escape syntax) escaped as well.
PyObject *raw_unicode_escape(PyObject *obj) {
    if (Kx_UnicodeReady(obj) < 0)
        return nullptr;
    Py_ssize_t length = PyUnicode_GET_LENGTH(obj);
    int kind = PyUnicode_KIND(obj);
    const void *data = PyUnicode_DATA(obj);
    // One byte per character is exact for Latin-1 text that needs no escapes; the buffer grows
    // only when an escape turns up.
    Py_ssize_t capacity = length;
    PyObject *result = PyBytes_FromStringAndSize(nullptr, capacity);
    if (result == nullptr)
        return nullptr;
    Py_ssize_t pos = 0;
    static const char hex[] = "0123456789abcdef";
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        int width;  // hex digits of the escape; 0 for a raw byte
        if (ch >= 0x10000)
            width = 8;
        else if (ch >= 0x100 || ch == '\\' || ch == 0 || ch == '\n' || ch == '\r' || ch == 0x1a)
            width = 4;
        else
            width = 0;
        Py_ssize_t need = width == 0 ? 1 : 2 + width;
        // Room for this character and one byte for each one still to come.
        Py_ssize_t remaining = length - i - 1;
        // For a, U+20AC, b the capacity starts at 3. At the second character 1 + 6 + 1 = 8 bytes
        // are needed, so it grows to 12, and the final resize cuts it to 8.
        if (pos + need + remaining > capacity) {
            Py_ssize_t wanted = pos + need + remaining;
            // Written as a subtraction because the sum it guards, wanted + wanted / 2, could
            // itself overflow.
            if (wanted > PY_SSIZE_T_MAX - wanted / 2) {
                Py_DECREF(result);
                PyErr_NoMemory();
                return nullptr;
            }
            capacity = wanted + wanted / 2;
            if (Kx_BytesResize(&result, capacity) < 0)
                return nullptr;
        }
        // Computed afresh for each character, since a resize may have replaced the object; only
        // the offset pos survives it.
        char *out = PyBytes_AS_STRING(result) + pos;
        if (width == 0) {
            out[0] = static_cast<char>(ch);
        } else {
            out[0] = '\\';
            out[1] = width == 8 ? 'U' : 'u';
            // Digits go out from the most significant: for 0x20ac the shifts 12, 8, 4 and 0 give
            // 2, 0, a, c.
            for (int d = 0; d < width; d++)
                out[2 + d] = hex[(ch >> (4 * (width - 1 - d))) & 0xf];
        }
        pos += need;
    }
    if (Kx_BytesResize(&result, pos) < 0)
        return nullptr;
    return result;
}

}  // namespace

int save_long(PicklerObject *self, PyObject *obj) {
    int overflow;
    // An int too big for a C long is reported through overflow and not as an exception. A result
    // of -1 is ambiguous, so only then is the error state asked.
    long value = PyLong_AsLongAndOverflow(obj, &overflow);
    if (!overflow && value == -1 && PyErr_Occurred())
        return -1;
    // The bounds are spelled out because a C long may have 64 bits while BININT holds 32. The
    // lower one is written as a difference because 2147483648 does not fit a 32-bit long.
    if (!overflow && value >= -2147483647L - 1 && value <= 2147483647L) {
        char buf[32];
        if (self->bin) {
            // The one- and two-byte forms are read as unsigned, so negative values must skip them:
            // 255 takes BININT1, 256 takes BININT2 as 00 01, and both 65536 and -1 take BININT.
            if (value >= 0 && value <= 0xff) {
                buf[0] = static_cast<char>(BININT1);
                buf[1] = static_cast<char>(value);
                return Pickler_WriteOps(self, buf, 2);
            }
            if (value >= 0 && value <= 0xffff) {
                buf[0] = static_cast<char>(BININT2);
                put_le(buf + 1, static_cast<unsigned long long>(value), 2);
                return Pickler_WriteOps(self, buf, 3);
            }
            buf[0] = static_cast<char>(BININT);
            // Going through unsigned long gives the two's complement pattern, of which the low
            // four bytes are kept: -2 is written as fe ff ff ff.
            put_le(buf + 1, static_cast<unsigned long long>(static_cast<unsigned long>(value)), 4);
            return Pickler_WriteOps(self, buf, 5);
        }
        // At most 14 of the 32 bytes are used: the opcode, 11 characters for -2147483648, the
        // newline and the terminating NUL.
        int n = std::snprintf(buf, sizeof buf, "%c%ld\n", static_cast<char>(INT), value);
        return Pickler_WriteOps(self, buf, n);
    }
    if (self->protocol >= 2)
        return save_long_binary(self, obj);

    // Protocols 0 and 1 have no binary form for large ints, so the decimal digits are written with
    // a closing L: 2**31 gives 2147483648L and a newline after the opcode.
    Ref repr = Ref::steal(PyObject_Repr(obj));
    if (!repr)
        return -1;
    Py_ssize_t size;
    const char *digits = PyUnicode_AsUTF8AndSize(repr.get(), &size);
    if (digits == nullptr)
        return -1;
    // The digits point into the str held by repr, which therefore has to outlive these writes.
    if (Pickler_WriteByte(self, LONG) < 0 || Pickler_Write(self, digits, size) < 0 ||
        Pickler_WriteOps(self, "L\n", 2) < 0)
        return -1;
    return 0;
}

int save_float(PicklerObject *self, PyObject *obj) {
    double x = PyFloat_AS_DOUBLE(obj);
    if (self->bin) {
        char buf[9];
        buf[0] = static_cast<char>(BINFLOAT);
        // BINFLOAT is big-endian, unlike the integers and lengths written by put_le.
        if (Kx_FloatPack8(x, buf + 1, /*le=*/0) < 0)
            return -1;
        return Pickler_WriteOps(self, buf, 9);
    }
    // Mode 'r' gives the shortest text that reads back as the same double, and the flag keeps it
    // recognizable as a float: 1.0 and not 1.
    char *text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // Failure is recorded and not returned at once, so that text is freed on both outcomes.
    int status = 0;
    if (Pickler_WriteByte(self, FLOAT) < 0 || Pickler_Write(self, text, static_cast<Py_ssize_t>(std::strlen(text))) < 0 ||
        Pickler_WriteByte(self, '\n') < 0)
        status = -1;
    PyMem_Free(text);
    return status;
}

int save_bytes(PicklerObject *self, PyObject *obj) {
    if (self->protocol >= 3)
        return _save_bytes_data(self, obj, PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
    // No bytes opcode before protocol 3: rebuild by a call when read.
    if (PyBytes_GET_SIZE(obj) == 0)
        return save_reduce_of(self, reinterpret_cast<PyObject *>(Py_TYPE(obj)), PyTuple_New(0), obj);
    // Latin-1 maps each byte to the character with the same number, so content can't make this
    // fail, and encoding the text again on load restores the exact bytes: e9 becomes U+00E9 and
    // then e9 again.
    Ref text = Ref::steal(PyUnicode_DecodeLatin1(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj), "strict"));
    if (!text)
        return -1;
    PyObject *latin1 = Kx_FromId(&KxId_latin1);  // borrowed, interned
    if (latin1 == nullptr)
        return -1;
    PyObject *encode = KX_STATE(codecs_encode);
    if (encode == nullptr)
        return -1;
    Ref hold_encode = Ref::borrow(encode);
    return save_reduce_of(self, encode, PyTuple_Pack(2, text.get(), latin1), obj);
}

int save_bytearray(PicklerObject *self, PyObject *obj) {
    if (self->protocol >= 5)
        return _save_bytearray_data(self, obj, PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj));
    PyObject *type = reinterpret_cast<PyObject *>(&PyByteArray_Type);
    if (PyByteArray_GET_SIZE(obj) == 0)
        return save_reduce_of(self, type, PyTuple_New(0), obj);
    // The call's argument is an independent, immutable copy, so code that runs while the tuple is
    // being saved can't alter or move what is written.
    Ref copy = Ref::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj)));
    if (!copy)
        return -1;
    return save_reduce_of(self, type, PyTuple_Pack(1, copy.get()), obj);
}

int save_buffer(PicklerObject *self, PyObject *obj) {
    if (self->protocol < 5) {
        raise_pickling_error("PickleBuffer can only pickled with protocol >= 5");
        return -1;
    }
    const Py_buffer *view = PyPickleBuffer_GetBuffer(obj);
    if (view == nullptr)
        return -1;
    // The payload is written as one run of len bytes from buf, which is right only for a single
    // block. 'A' accepts C and Fortran order alike; suboffsets would mean that pointers have to be
    // followed.
    if (view->suboffsets != nullptr || !PyBuffer_IsContiguous(view, 'A')) {
        raise_pickling_error("PickleBuffer can not be pickled when pointing to a non-contiguous buffer");
        return -1;
    }
    int readonly = view->readonly;
    int in_band = 1;
    if (self->buffer_callback != nullptr) {
        // The callback runs arbitrary Python code that might replace the pickler's field, so a
        // reference of its own keeps it alive during the call.
        Ref callback = Ref::borrow(self->buffer_callback);
        Ref result = Ref::steal(PyObject_CallOneArg(callback.get(), obj));
        if (!result)
            return -1;
        // A true result keeps the data in the stream. A false one, including the None of a
        // callback that returns nothing, sends it out of band.
        in_band = PyObject_IsTrue(result.get());
        if (in_band < 0)
            return -1;
    }
    if (!in_band) {
        // The callback has taken charge of the data; only the flag was needed,
        // and it was read before the callback could release the buffer.
        if (Pickler_WriteByte(self, NEXT_BUFFER) < 0)
            return -1;
        // READONLY_BUFFER acts on the buffer that NEXT_BUFFER has just pushed, so it has to come
        // second.
        return readonly ? Pickler_WriteByte(self, READONLY_BUFFER) : 0;
    }
    // The callback may have released the buffer: its memory is only valid
    // through a view taken now (a released buffer fails here).
    if (self->buffer_callback != nullptr) {
        view = PyPickleBuffer_GetBuffer(obj);
        if (view == nullptr)
            return -1;
    }
    const char *data = static_cast<const char *>(view->buf);
    // In band, mutability picks the type: read-only memory is loaded as bytes, writable memory as
    // a bytearray. The memo entry is for the PickleBuffer itself.
    if (view->readonly)
        return _save_bytes_data(self, obj, data, view->len);
    return _save_bytearray_data(self, obj, data, view->len);
}

int save_unicode(PicklerObject *self, PyObject *obj) {
    if (!self->bin) {
        Ref escaped = Ref::steal(raw_unicode_escape(obj));
        if (!escaped)
            return -1;
        if (Pickler_WriteByte(self, UNICODE) < 0 ||
            Pickler_Write(self, PyBytes_AS_STRING(escaped.get()), PyBytes_GET_SIZE(escaped.get())) < 0 ||
            Pickler_WriteByte(self, '\n') < 0)
            return -1;
        return memo_put(self, obj);
    }

    Ref encoded;  // set only for strs with lone surrogates
    Py_ssize_t size;
    const char *data;
    if (PyUnicode_IS_COMPACT_ASCII(obj)) {
        // ASCII is its own UTF-8: the characters follow the header
        data = static_cast<const char *>(PyUnicode_DATA(obj));
        size = PyUnicode_GET_LENGTH(obj);
        if (KX_LIKELY(size <= ONE_BYTE_LIMIT)) {
            // SHORT_BINUNICODE, or BINUNICODE below protocol 4, with its
            // payload in one append
            Py_ssize_t header_size = self->protocol >= 4 ? 2 : 5;
            // A null result does not end the save: data and size are already set, and control
            // falls through to the general header code below.
            char *out = Pickler_Reserve(self, header_size + size);
            if (out != nullptr) {
                if (header_size == 2) {
                    out[0] = static_cast<char>(SHORT_BINUNICODE);
                    out[1] = static_cast<char>(size);
                } else {
                    out[0] = static_cast<char>(BINUNICODE);
                    put_le(out + 1, static_cast<unsigned long long>(size), 4);
                }
                std::memcpy(out + header_size, data, static_cast<size_t>(size));
                return memo_put(self, obj);
            }
        }
    } else {
        if (Kx_UnicodeReady(obj) < 0)
            return -1;
        data = PyUnicode_AsUTF8AndSize(obj, &size);
    }
    // UTF-8 has no form for lone surrogates, so the plain conversion fails for them. The error is
    // dropped and the str encoded again with surrogatepass, which turns U+D800 into ed a0 80; if
    // that fails too, its own exception is reported.
    if (data == nullptr) {
        PyErr_Clear();
        encoded = Ref::steal(PyUnicode_AsEncodedString(obj, "utf-8", "surrogatepass"));
        if (!encoded)
            return -1;
        data = PyBytes_AS_STRING(encoded.get());
        size = PyBytes_GET_SIZE(encoded.get());
    }

    char header[9];
    Py_ssize_t header_size;
    // The size counts UTF-8 bytes and not characters: 100 times U+20AC is 300 bytes and needs
    // BINUNICODE. The short form exists from protocol 4 on, so below it even one letter gets a
    // 4-byte length.
    if (size <= ONE_BYTE_LIMIT && self->protocol >= 4) {
        header[0] = static_cast<char>(SHORT_BINUNICODE);
        header[1] = static_cast<char>(size);
        header_size = 2;
    } else if (static_cast<unsigned long long>(size) <= FOUR_BYTE_LIMIT) {
        header[0] = static_cast<char>(BINUNICODE);
        put_le(header + 1, static_cast<unsigned long long>(size), 4);
        header_size = 5;
    } else if (self->protocol >= 4) {
        header[0] = static_cast<char>(BINUNICODE8);
        put_le(header + 1, static_cast<unsigned long long>(size), 8);
        header_size = 9;
    } else {
        PyErr_SetString(PyExc_OverflowError,
                        "serializing a string larger than 4 GiB requires pickle protocol 4 or higher");
        return -1;
    }
    if (write_header_and_payload(self, header, header_size, data, size, encoded.get()) < 0)
        return -1;
    // Frees the temporary copy before the memo grows. If there was one, data now dangles and must
    // not be used again.
    encoded.reset();
    return memo_put(self, obj);
}
