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
