// Handlers of the stream, scalar, stack, memo and container opcodes, called by the loop.
#pragma once
#include "unpickler/unpickler.h"

#include <cstdint>
#include <cstring>

// Each returns 0, or -1 with an exception set.
int load_proto(UnpicklerObject *self);
int load_frame(UnpicklerObject *self);
int load_int(UnpicklerObject *self);
int load_binint(UnpicklerObject *self, int width);
int load_long(UnpicklerObject *self);
int load_counted_long(UnpicklerObject *self, int size);
int load_float(UnpicklerObject *self);
int load_binfloat(UnpicklerObject *self);
int load_string(UnpicklerObject *self);
int load_counted_binstring(UnpicklerObject *self, int size);
int load_counted_binbytes(UnpicklerObject *self, int size);
int load_bytearray8(UnpicklerObject *self);
int load_unicode(UnpicklerObject *self);
int load_counted_binunicode(UnpicklerObject *self, int size);
int load_next_buffer(UnpicklerObject *self);
int load_readonly_buffer(UnpicklerObject *self);

int load_pop(UnpicklerObject *self);
int load_pop_mark(UnpicklerObject *self);
int load_dup(UnpicklerObject *self);
int load_put(UnpicklerObject *self);
int load_binput(UnpicklerObject *self, int width);
int load_memoize(UnpicklerObject *self);
int load_get(UnpicklerObject *self);
int load_binget(UnpicklerObject *self, int width);
int load_counted_tuple(UnpicklerObject *self, Py_ssize_t n);
int load_tuple(UnpicklerObject *self);
int load_list(UnpicklerObject *self);
int load_append(UnpicklerObject *self);
int load_appends(UnpicklerObject *self);
int load_dict(UnpicklerObject *self);
int load_setitem(UnpicklerObject *self);
int load_setitems(UnpicklerObject *self);
int load_additems(UnpicklerObject *self);
int load_frozenset(UnpicklerObject *self);

// Moves the values from stack index x to the top onto the end of an exact
// list (the target at x - 1 is checked by the caller). 0 or -1 (MemoryError,
// the stack unchanged).
int list_extend_from_stack(PyListObject *list, Pdata *stack, Py_ssize_t x);

// The interpreter hashes a tuple by hashing its items recursively, with no
// depth guard: a key of tuples nested deeper than the C stack allows (a few
// bytes of TUPLE1 opcodes make one) would crash it. Such keys are refused
// before they are hashed: 0 when `key` can be hashed without running out of
// C stack, else -1 with RecursionError set. Tuples are immutable and nothing
// runs during the walk.
int _check_key_depth_slow(PyObject *key);
static inline int check_key_depth(PyObject *key) {
    return !PyUnicode_CheckExact(key) && PyTuple_Check(key) ? _check_key_depth_slow(key) : 0;
}

// Reads a little-endian unsigned field of 1, 2, 4 or 8 bytes.
static inline unsigned long long read_le(const char *s, int width) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    switch (width) {
    case 1: return static_cast<unsigned char>(s[0]);
    case 2: { uint16_t v; std::memcpy(&v, s, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, s, 4); return v; }
    case 8: { uint64_t v; std::memcpy(&v, s, 8); return v; }
    default: break;
    }
#endif
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    unsigned long long x = 0;
    for (int i = width - 1; i >= 0; i--)
        x = (x << 8) | p[i];
    return x;
}

// The big-endian IEEE 754 double of BINFLOAT.
static inline double read_float8(const char *s) {
    uint64_t bits;
    std::memcpy(&bits, s, sizeof bits);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    bits = __builtin_bswap64(bits);
#endif
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// True when none of the n bytes at s has its top bit set.
static inline bool is_ascii(const char *s, Py_ssize_t n) {
    uint64_t bits = 0;
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        bits |= w;
    }
    for (; i < n; i++)
        bits |= static_cast<unsigned char>(s[i]);
    return (bits & 0x8080808080808080ull) == 0;
}

// The str of n bytes of UTF-8 text (lone surrogates allowed). Short ASCII
// text, by far the most common, is copied straight into a new compact str;
// the empty and one-character strings keep the interpreter's shared objects.
static inline PyObject *decode_utf8(const char *s, Py_ssize_t n) {
    if (n >= 2 && n <= 256 && is_ascii(s, n)) {
        PyObject *str = PyUnicode_New(n, 127);
        if (str != nullptr)
            std::memcpy(PyUnicode_1BYTE_DATA(str), s, static_cast<size_t>(n));
        return str;
    }
    return PyUnicode_DecodeUTF8(s, n, "surrogatepass");
}
