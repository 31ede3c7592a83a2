// Handlers of the stream-control, number, string and out-of-band buffer opcodes.
#include "unpickler/load_core.h"
#include "unpickler/input.h"
#include "module/state.h"
#include "format/protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

// Turns the control, number, string and buffer opcodes of a pickle stream into changes on the
// Unpickler. A handler reads its argument through the input layer, as a fixed-width little-endian
// field, a counted payload or a line ending in a newline, then converts it and pushes the object
// on self->stack. load_proto and load_frame push nothing, and load_readonly_buffer swaps the top
// item in place. Handlers return 0, or -1 on failure. The Python 2 string opcodes share
// decode_8bit, which follows the encoding and errors settings, so those must be set before the
// first opcode runs.
KX_IDENTIFIER(_is_text_encoding);

namespace {

// The match is exact and case-sensitive: only "bytes" keeps Python 2 strings as bytes objects,
// while "Bytes" would be looked up as a codec name.
inline bool is_bytes_encoding(const char *encoding) { return std::strcmp(encoding, "bytes") == 0; }

// An 8-byte length field: top bit set is beyond any object size.
int read_size8(UnpicklerObject *self, const char *what, unsigned long long *n) {
    const char *s;
    if (_Unpickler_ReadBuffered(self, &s, 8) < 0)
        return -1;
    *n = read_le(s, 8);
    // Callers cast the result to Py_ssize_t. Without this test a length such as 0x8000000000000000
    // would turn negative there.
    if (*n > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) {
        PyErr_Format(PyExc_OverflowError, "%s exceeds system's maximum size of %zd bytes", what, PY_SSIZE_T_MAX);
        return -1;
    }
    return 0;
}

// The interpreter's own decoder when `encoding` names ASCII, Latin-1 or
// UTF-8 (spelled as the interpreter's fast paths spell them), else null.
using Decoder = PyObject *(*)(const char *, Py_ssize_t, const char *);
Decoder builtin_decoder(const char *encoding) {
    // Holds 11 characters and the terminator. The longest table name has 10, so a name of 12 or
    // more cannot match and stops the copy early.
    char name[12];
    size_t n = 0;
    for (; encoding[n] != '\0'; n++) {
        if (n + 1 == sizeof name)
            return nullptr;
        char c = encoding[n];
        // Folds case for ASCII letters only, independent of the locale, and unifies separators:
        // "ISO-8859-1" becomes "iso_8859_1" and "UTF 8" becomes "utf_8".
        name[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c == '-' || c == ' ' ? '_' : c;
    }
    name[n] = '\0';
    static const struct {
        const char *name;
        Decoder decode;
    } table[] = {
        {"ascii", PyUnicode_DecodeASCII},       {"us_ascii", PyUnicode_DecodeASCII},
        {"latin1", PyUnicode_DecodeLatin1},     {"latin_1", PyUnicode_DecodeLatin1},
        {"iso_8859_1", PyUnicode_DecodeLatin1}, {"iso8859_1", PyUnicode_DecodeLatin1},
        {"utf8", PyUnicode_DecodeUTF8},         {"utf_8", PyUnicode_DecodeUTF8},
    };
    for (const auto &entry : table)
        if (std::strcmp(name, entry.name) == 0)
            return entry.decode;
    // Null sets no exception here; it sends decode_8bit on to the codec registry.
    return nullptr;
}

// Decodes a Python 2 8-bit string. The built-in decoders read the n bytes at
// s in place (an error handler gets a copy). Any other codec is Python code
// that may keep its argument, or a traceback holding it, beyond this call: it
// gets a bytes object that owns the data (`owner`, when it holds exactly
// these bytes, else a copy), never a view of the input. Null with an
// exception when the codec fails, is not a text encoding or returns no str.
PyObject *decode_8bit(UnpicklerObject *self, const char *s, Py_ssize_t n, PyObject *owner) {
    if (n == 0)
        return PyUnicode_New(0, 0);  // no codec is consulted for nothing
    if (Decoder decode = builtin_decoder(self->encoding))
        return decode(s, n, self->errors);
    Ref data = owner != nullptr ? Ref::borrow(owner) : Ref::steal(PyBytes_FromStringAndSize(s, n));
    if (!data)
        return nullptr;
    Ref codecs = Ref::steal(PyImport_ImportModule("_codecs"));
    if (!codecs)
        return nullptr;
    Ref info = Ref::steal(PyObject_CallMethod(codecs.get(), "lookup", "s", self->encoding));
    if (!info)
        return nullptr;
    PyObject *flag = nullptr;
    if (Kx_LookupAttrId(info.get(), &KxId__is_text_encoding, &flag) < 0)
        return nullptr;
    // A null flag skips this test, so such a codec is accepted; the str check on its result still
    // applies.
    if (flag != nullptr) {
        int is_text = PyObject_IsTrue(flag);
        Py_DECREF(flag);
        if (is_text < 0)
            return nullptr;
        if (!is_text) {
            PyErr_Format(PyExc_LookupError,
                         "'%.400s' is not a text encoding; use codecs.decode() to handle arbitrary codecs",
                         self->encoding);
            return nullptr;
        }
    }
    Ref result = Ref::steal(PyCodec_Decode(data.get(), self->encoding, self->errors));
    if (!result)
        return nullptr;
    // A registered codec may return an object of any type, and the callers push the result as a
    // string.
    if (!PyUnicode_Check(result.get())) {
        PyErr_Format(PyExc_TypeError,
                     "'%.400s' decoder returned '%.400s' instead of 'str'; use codecs.decode() to decode to "
                     "arbitrary types",
                     self->encoding, Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return result.release();
}

// A line with content (at least one byte before the newline).
Py_ssize_t read_text_line(UnpicklerObject *self, char **s) {
    Py_ssize_t len = _Unpickler_Readline(self, s);
    if (len < 0)
        return -1;
    // The length counts the newline: "5" followed by a newline gives 2, while a bare newline gives
    // 1 and is refused. Callers may therefore index s[len - 2].
    if (len < 2)
        return bad_readline();
    return len;
}

}  // namespace

int load_proto(UnpicklerObject *self) {
    const char *s;
    if (_Unpickler_ReadBuffered(self, &s, 1) < 0)
        return -1;
    // Goes through unsigned char because a plain char may be signed: byte 0xFF would become -1 and
    // pass the upper-bound test.
    int protocol = static_cast<unsigned char>(s[0]);
    if (protocol > HIGHEST_PROTOCOL) {
        PyErr_Format(PyExc_ValueError, "unsupported pickle protocol: %d", protocol);
        return -1;
    }
    self->stream_protocol = protocol;
    return 0;
}

// A frame is only a hint to read ahead. Its end is not recorded, and later opcodes read from the
// same buffer as before.
int load_frame(UnpicklerObject *self) {
    const char *s;
    if (_Unpickler_ReadBuffered(self, &s, 8) < 0)
        return -1;
    unsigned long long length = read_le(s, 8);
    if (length > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) {
        PyErr_Format(PyExc_OverflowError, "FRAME length exceeds system's maximum of %zd bytes", PY_SSIZE_T_MAX);
        return -1;
    }
    Py_ssize_t n = static_cast<Py_ssize_t>(length);
    // The difference is the number of buffered bytes not yet read; a frame already in the buffer
    // needs no work.
    if (self->input_size - self->read_pos < n) {
        // Fetch the whole frame so that its bytes are the next unread ones.
        if (_Unpickler_ReadImpl(self, &s, n) < 0)
            return -1;
        // The read above counted the frame as consumed. Stepping back n bytes lets the opcode loop
        // read its contents.
        self->read_pos -= n;
    }
    return 0;
}

int load_int(UnpicklerObject *self) {
    char *s;
    Py_ssize_t len = read_text_line(self, &s);
    if (len < 0)
        return -1;
    char *end;
    // strtol sets errno on overflow but does not reset it on success, so an older ERANGE would be
    // mistaken for a new one.
    errno = 0;
    long x = std::strtol(s, &end, 0);
    if (errno == ERANGE || (*end != '\n' && *end != '\0')) {
        // Too large for a C long, or not a C-style integer: the general parser decides.
        PyObject *value = PyLong_FromString(s, nullptr, 0);
        // Whatever the parser raised is replaced by this one ValueError.
        if (value == nullptr) {
            PyErr_SetString(PyExc_ValueError, "could not convert string to int");
            return -1;
        }
        return Pdata_push_owned(self->stack, value);
    }
    // Protocols 0 and 1 write the booleans as the two-character lines 00 and 01.
    if (len == 3 && (x == 0 || x == 1))
        return Pdata_push_owned(self->stack, PyBool_FromLong(x));
    return Pdata_push_owned(self->stack, PyLong_FromLong(x));
}

int load_binint(UnpicklerObject *self, int width) {
    const char *s;
    if (_Unpickler_ReadBuffered(self, &s, width) < 0)
        return -1;
    long x = static_cast<long>(read_le(s, width));
    // Only the four-byte form is signed: FF FF FF FF gives -1, but FF FF at width 2 gives 65535.
    // The casts fix the sign at bit 31 whatever the size of long.
    if (width == 4)
        x = static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(x)));
    return Pdata_push_owned(self->stack, PyLong_FromLong(x));
}

int load_long(UnpicklerObject *self) {
    char *s;
    Py_ssize_t len = read_text_line(self, &s);
    if (len < 0)
        return -1;
    // Drops the Python 2 suffix, which PyLong_FromString would reject. In "123L" plus newline, len
    // is 5 and s[3] is overwritten, which also cuts off the newline. Without a suffix the newline
    // stays and is skipped as trailing whitespace.
    if (s[len - 2] == 'L')
        s[len - 2] = '\0';
    return Pdata_push_owned(self->stack, PyLong_FromString(s, nullptr, 0));
}

int load_counted_long(UnpicklerObject *self, int size) {
    const char *s;
    if (_Unpickler_ReadBuffered(self, &s, size) < 0)
        return -1;
    // The one-byte count is unsigned, 0 to 255. The four-byte count is signed, so it can come out
    // negative and is tested next.
    Py_ssize_t n = size == 1 ? static_cast<unsigned char>(s[0])
                             : static_cast<Py_ssize_t>(static_cast<int32_t>(static_cast<uint32_t>(read_le(s, 4))));
    if (n < 0) {
        raise_unpickling_error("LONG pickle has negative byte count");
        return -1;
    }
    if (n == 0)
        return Pdata_push_owned(self->stack, PyLong_FromLong(0));
    if (_Unpickler_ReadBuffered(self, &s, n) < 0)
        return -1;
    // The payload is little-endian two's complement: the single byte FF is -1, while FF 00 is 255.
    return Pdata_push_owned(self->stack,
                            Kx_LongFromByteArray(reinterpret_cast<const unsigned char *>(s), static_cast<size_t>(n), 1, 1));
}

int load_float(UnpicklerObject *self) {
    char *s;
    if (read_text_line(self, &s) < 0)
        return -1;
    char *end;
    double d = PyOS_string_to_double(s, &end, PyExc_OverflowError);
    // -1.0 is also a valid value, so only a pending exception marks failure.
    if (d == -1.0 && PyErr_Occurred())
        return -1;
    // Parsing stops at the first character that does not belong to the number; for 1.5x that is
    // the x, and the line is refused.
    if (*end != '\n' && *end != '\0') {
        PyErr_SetString(PyExc_ValueError, "could not convert string to float");
        return -1;
    }
    return Pdata_push_owned(self->stack, PyFloat_FromDouble(d));
}

int load_binfloat(UnpicklerObject *self) {
    static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559, "IEEE 754 doubles");
    const char *s;
    if (_Unpickler_ReadBuffered(self, &s, 8) < 0)
        return -1;
    return Pdata_push_owned(self->stack, PyFloat_FromDouble(read_float8(s)));
}

int load_string(UnpicklerObject *self) {
    char *s;
    Py_ssize_t len = _Unpickler_Readline(self, &s);
    if (len < 0)
        return -1;
    // The text before the newline needs at least two characters, the same quote first and last.
    // For 'ab' len is 5, s[3] is the closing quote, and len - 3 leaves the two inner characters.
    if (len - 1 < 2 || s[0] != s[len - 2] || (s[0] != '\'' && s[0] != '"')) {
        raise_unpickling_error("the STRING opcode argument must be quoted");
        return -1;
    }
    Ref bytes = Ref::steal(PyBytes_DecodeEscape(s + 1, len - 3, nullptr, 0, nullptr));
    if (!bytes)
        return -1;
    if (is_bytes_encoding(self->encoding))
        return Pdata_push_owned(self->stack, bytes.release());
    // Passing `bytes` as the owner lets decode_8bit hand this object to a registered codec without
    // another copy.
    return Pdata_push_owned(self->stack,
                            decode_8bit(self, PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), bytes.get()));
}

int load_counted_binstring(UnpicklerObject *self, int size) {
    const char *s;
    if (_Unpickler_ReadBuffered(self, &s, size) < 0)
        return -1;
    unsigned long long length = read_le(s, size);  // never sign-extended
    if (length > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) {
        raise_unpickling_error("BINSTRING exceeds system's maximum size of %zd bytes", PY_SSIZE_T_MAX);
        return -1;
    }
    Py_ssize_t n = static_cast<Py_ssize_t>(length);
    if (_Unpickler_ReadBuffered(self, &s, n) < 0)
        return -1;
    if (is_bytes_encoding(self->encoding))
        return Pdata_push_owned(self->stack, PyBytes_FromStringAndSize(s, n));
    // No object owns these bytes, so the null owner makes decode_8bit copy them before a
    // registered codec sees them.
    return Pdata_push_owned(self->stack, decode_8bit(self, s, n, nullptr));
}

int load_counted_binbytes(UnpicklerObject *self, int size) {
    unsigned long long length;
    if (size == 8) {
        if (read_size8(self, "BINBYTES", &length) < 0)
            return -1;
    } else {
        const char *s;
        if (_Unpickler_ReadBuffered(self, &s, size) < 0)
            return -1;
        length = read_le(s, size);
    }
    // The 8-byte length was range-checked by read_size8 before this cast.
    return Pdata_push_owned(self->stack, _Unpickler_ReadPayload(self, static_cast<Py_ssize_t>(length), 0));
}

int load_bytearray8(UnpicklerObject *self) {
    unsigned long long length;
    if (read_size8(self, "BYTEARRAY8", &length) < 0)
        return -1;
    // Takes the same path as the 8-byte case of load_counted_binbytes; the final argument is 1 for
    // a bytearray instead of 0.
    return Pdata_push_owned(self->stack, _Unpickler_ReadPayload(self, static_cast<Py_ssize_t>(length), 1));
}

int load_unicode(UnpicklerObject *self) {
    char *s;
    Py_ssize_t len = _Unpickler_Readline(self, &s);
    if (len < 0)
        return -1;
    // Uses _Unpickler_Readline directly because an empty string is legal here: a bare newline has
    // len 1 and leaves zero characters to decode.
    return Pdata_push_owned(self->stack, PyUnicode_DecodeRawUnicodeEscape(s, len - 1, nullptr));
}

int load_counted_binunicode(UnpicklerObject *self, int size) {
    unsigned long long length;
    const char *s;
    if (size == 8) {
        if (read_size8(self, "BINUNICODE", &length) < 0)
            return -1;
    } else {
        if (_Unpickler_ReadBuffered(self, &s, size) < 0)
            return -1;
        length = read_le(s, size);
    }
    Py_ssize_t n = static_cast<Py_ssize_t>(length);
    // The length has been decoded by now, so s can be pointed at the payload.
    if (_Unpickler_ReadBuffered(self, &s, n) < 0)
        return -1;
    return Pdata_push_owned(self->stack, decode_utf8(s, n));
}

int load_next_buffer(UnpicklerObject *self) {
    if (self->buffers == nullptr) {
        raise_unpickling_error("pickle stream refers to out-of-band data but no *buffers* argument was given");
        return -1;
    }
    // PyIter_Next can run Python code, so the iterator is held by its own reference during the
    // call.
    Ref it = Ref::borrow(self->buffers);
    PyObject *buffer = PyIter_Next(it.get());
    // Null without an exception means the iterator is exhausted; a real error from it is passed on
    // unchanged.
    if (buffer == nullptr) {
        if (!PyErr_Occurred())
            raise_unpickling_error("not enough out-of-band buffers");
        return -1;
    }
    return Pdata_push_owned(self->stack, buffer);
}

int load_readonly_buffer(UnpicklerObject *self) {
    PyObject *top = Pdata_top(self->stack);
    if (top == nullptr)
        return -1;
    Ref obj = Ref::borrow(top);
    Ref view = Ref::steal(PyMemoryView_FromObject(obj.get()));
    if (!view)
        return -1;
    if (PyMemoryView_GET_BUFFER(view.get())->readonly)
        return 0;  // already read-only: the object itself stays
    // Sets the flag in the memoryview's own buffer record. The underlying object stays writable
    // through its other references.
    PyMemoryView_GET_BUFFER(view.get())->readonly = 1;
    Pdata *stack = self->stack;
    // Creating the view may run code of the exporting object, so the slot is checked again: it
    // must still lie above the floor and hold the same object before it is replaced.
    if (Py_SIZE(stack) <= stack->floor || stack->items[Py_SIZE(stack) - 1] != obj.get())
        return Pdata_stack_underflow(stack);
    stack->items[Py_SIZE(stack) - 1] = view.release();
    Py_DECREF(obj.get());  // the stack's reference; `obj` still holds its own
    return 0;
}
