// The opcode loop: start, dispatch on each byte, and the end at STOP.
#include "unpickler/load_core.h"
#include "unpickler/load_handlers.h"
#include "unpickler/input.h"
#include "unpickler/memo.h"
#include "format/opcodes.h"
#include "module/state.h"

namespace {

// Keeps `loading` set for the length of one load.
struct LoadingScope {
    UnpicklerObject *self;
    explicit LoadingScope(UnpicklerObject *u) : self(u) { self->loading = 1; }
    ~LoadingScope() { self->loading = 0; }
    LoadingScope(const LoadingScope &) = delete;
    LoadingScope &operator=(const LoadingScope &) = delete;
};

int invalid_load_key(unsigned char b) {
    if (b >= 0x20 && b <= 0x7e && b != '\'' && b != '\\')
        raise_unpickling_error("invalid load key, '%c'.", b);
    else
        raise_unpickling_error("invalid load key, '\\x%02x'.", b);
    return -1;
}

// Running out of input exactly where an opcode starts is the end of the data.
void opcode_read_failed() {
    PyObject *type = PyErr_Occurred();
    if (type == nullptr)
        return;
    PyObject *unpickling_error = KX_STATE(UnpicklingError);
    if (unpickling_error == nullptr)
        return;
    if (PyErr_GivenExceptionMatches(type, unpickling_error)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_EOFError, "Ran out of input");
    }
}

// ---- the buffered fast paths ----
//
// Each case below takes its argument straight from the current input when it
// is all there and leaves everything else (refills, errors and their
// messages) to the opcode's handler, which then reads the same bytes again.

// n argument bytes if they are buffered (read_pos moves past them), else null.
inline const char *take(UnpicklerObject *self, Py_ssize_t n) {
    Py_ssize_t pos = self->read_pos;
    if (KX_UNLIKELY(self->input_size - pos < n))
        return nullptr;
    self->read_pos = pos + n;
    return self->input_bytes + pos;
}

// The writer memoizes each string and container right after the opcode that
// made it: a MEMOIZE, BINPUT or LONG_BINPUT that follows at once is taken here
// with the value just pushed (the top, above the floor by construction),
// saving a trip through the dispatch. Anything else is left to the loop.
inline int memo_follow(UnpicklerObject *self, PyObject *value) {
    Py_ssize_t pos = self->read_pos;
    Py_ssize_t avail = self->input_size - pos;
    if (KX_UNLIKELY(avail <= 0))
        return 0;
    const char *p = self->input_bytes + pos;
    size_t idx;
    switch (static_cast<unsigned char>(p[0])) {
    case MEMOIZE:
        self->read_pos = pos + 1;
        idx = static_cast<size_t>(self->memo_count);
        break;
    case BINPUT:
        if (avail < 2)
            return 0;
        self->read_pos = pos + 2;
        idx = static_cast<unsigned char>(p[1]);
        break;
    case LONG_BINPUT:
        if (avail < 5)
            return 0;
        self->read_pos = pos + 5;
        idx = static_cast<size_t>(read_le(p + 1, 4));
        break;
    default:
        return 0;
    }
    return _Unpickler_MemoStore(self, idx, value);
}

// Pushes a value made for a memoizable opcode (null: its constructor failed)
// and takes the memo store that follows it.
inline int push_memoizable(UnpicklerObject *self, PyObject *value) {
    if (KX_UNLIKELY(Pdata_push_owned(self->stack, value) < 0))
        return -1;
    return memo_follow(self, value);
}

// After a handler that pushed exactly one new value on success.
inline int then_memo_follow(UnpicklerObject *self, int status) {
    if (KX_UNLIKELY(status < 0))
        return -1;
    Pdata *stack = self->stack;
    return memo_follow(self, stack->items[Py_SIZE(stack) - 1]);
}

// A tuple of the top n values, which move into it; the stack is checked by
// the caller. Null with the interpreter's error, the stack unchanged.
inline PyObject *pop_tuple(Pdata *stack, Py_ssize_t n) {
    PyObject *tuple = PyTuple_New(n);
    if (KX_UNLIKELY(tuple == nullptr))
        return nullptr;
    Py_ssize_t start = Py_SIZE(stack) - n;
    PyObject **src = stack->items + start;
    for (Py_ssize_t i = 0; i < n; i++)
        PyTuple_SET_ITEM(tuple, i, src[i]);
    Py_SET_SIZE(stack, start);
    return tuple;
}

inline int push_counted_tuple(UnpicklerObject *self, Py_ssize_t n) {
    Pdata *stack = self->stack;
    if (KX_UNLIKELY(Py_SIZE(stack) - n < stack->floor))
        return load_counted_tuple(self, n);  // reports the underflow
    return push_memoizable(self, pop_tuple(stack, n));
}

// One opcode's handler. 0 or -1.
inline int dispatch(UnpicklerObject *self, unsigned char op) {
    Pdata *stack = self->stack;
    const char *s;
    switch (op) {
    // The opcodes of binary streams first, with their buffered fast paths.
    case BININT1:
        if (KX_LIKELY((s = take(self, 1)) != nullptr))
            return Pdata_push_owned(stack, PyLong_FromLong(static_cast<unsigned char>(s[0])));
        return load_binint(self, 1);
    case BININT2:
        if (KX_LIKELY((s = take(self, 2)) != nullptr))
            return Pdata_push_owned(stack, PyLong_FromLong(static_cast<long>(read_le(s, 2))));
        return load_binint(self, 2);
    case BININT:
        if (KX_LIKELY((s = take(self, 4)) != nullptr))
            return Pdata_push_owned(
                stack, PyLong_FromLong(static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(read_le(s, 4))))));
        return load_binint(self, 4);
    case BINFLOAT:
        if (KX_LIKELY((s = take(self, 8)) != nullptr))
            return Pdata_push_owned(stack, PyFloat_FromDouble(read_float8(s)));
        return load_binfloat(self);
    case SHORT_BINUNICODE: {
        Py_ssize_t pos = self->read_pos;
        Py_ssize_t avail = self->input_size - pos;
        if (KX_LIKELY(avail >= 1)) {
            const char *p = self->input_bytes + pos;
            Py_ssize_t n = static_cast<unsigned char>(p[0]);
            if (KX_LIKELY(avail - 1 >= n)) {
                self->read_pos = pos + 1 + n;
                return push_memoizable(self, decode_utf8(p + 1, n));
            }
        }
        return then_memo_follow(self, load_counted_binunicode(self, 1));
    }
    case BINUNICODE: {
        Py_ssize_t pos = self->read_pos;
        Py_ssize_t avail = self->input_size - pos;
        if (KX_LIKELY(avail >= 4)) {
            const char *p = self->input_bytes + pos;
            unsigned long long n = read_le(p, 4);
            if (KX_LIKELY(static_cast<unsigned long long>(avail - 4) >= n)) {
                self->read_pos = pos + 4 + static_cast<Py_ssize_t>(n);
                return push_memoizable(self, decode_utf8(p + 4, static_cast<Py_ssize_t>(n)));
            }
        }
        return then_memo_follow(self, load_counted_binunicode(self, 4));
    }
    case MEMOIZE: {
        PyObject *top = Pdata_top(stack);
        if (top == nullptr)
            return -1;
        return _Unpickler_MemoStore(self, static_cast<size_t>(self->memo_count), top);
    }
    case BINPUT: return load_binput(self, 1);
    case LONG_BINPUT: return load_binput(self, 4);
    case BINGET:
    case LONG_BINGET: {
        int width = op == BINGET ? 1 : 4;
        Py_ssize_t pos = self->read_pos;
        if (KX_LIKELY(self->input_size - pos >= width)) {
            PyObject *value = _Unpickler_MemoFetch(self, static_cast<size_t>(read_le(self->input_bytes + pos, width)));
            if (KX_LIKELY(value != nullptr)) {
                self->read_pos = pos + width;
                Py_INCREF(value);
                return Pdata_push_owned(stack, value);
            }
        }
        return load_binget(self, width);  // refills, or reports the missing entry
    }
    case MARK:
        if (KX_LIKELY(self->mark_count < self->mark_capacity)) {
            Py_ssize_t depth = Py_SIZE(stack);
            stack->mark_open = 1;
            stack->floor = depth;
            self->mark_positions[self->mark_count++] = depth;
            return 0;
        }
        return Unpickler_PushMark(self);
    case NONE: Py_INCREF(Py_None); return Pdata_push_owned(stack, Py_None);
    case NEWTRUE: Py_INCREF(Py_True); return Pdata_push_owned(stack, Py_True);
    case NEWFALSE: Py_INCREF(Py_False); return Pdata_push_owned(stack, Py_False);
    case EMPTY_LIST: return push_memoizable(self, PyList_New(0));
    case EMPTY_DICT: return push_memoizable(self, PyDict_New());
    case EMPTY_SET: return push_memoizable(self, PySet_New(nullptr));
    case EMPTY_TUPLE: return load_counted_tuple(self, 0);
    case TUPLE1: return push_counted_tuple(self, 1);
    case TUPLE2: return push_counted_tuple(self, 2);
    case TUPLE3: return push_counted_tuple(self, 3);
    case TUPLE:
        if (KX_LIKELY(self->mark_count > 0)) {
            Py_ssize_t x = marker(self);
            return push_memoizable(self, pop_tuple(stack, Py_SIZE(stack) - x));
        }
        return load_tuple(self);  // reports the missing mark
    case APPEND: {
        Py_ssize_t x = Py_SIZE(stack) - 1;
        if (KX_LIKELY(x > stack->floor) && PyList_CheckExact(stack->items[x - 1]))
            return list_extend_from_stack(reinterpret_cast<PyListObject *>(stack->items[x - 1]), stack, x);
        return load_append(self);
    }
    case APPENDS: return load_appends(self);
    case SETITEM: return load_setitem(self);
    case SETITEMS: return load_setitems(self);
    case SHORT_BINBYTES: return then_memo_follow(self, load_counted_binbytes(self, 1));
    case BINBYTES: return then_memo_follow(self, load_counted_binbytes(self, 4));
    case BINBYTES8: return then_memo_follow(self, load_counted_binbytes(self, 8));
    case BINUNICODE8: return load_counted_binunicode(self, 8);
    case ADDITEMS: return load_additems(self);
    case FROZENSET: return load_frozenset(self);
    case LIST: return load_list(self);
    case DICT: return load_dict(self);
    case FRAME: return load_frame(self);
    case PROTO: return load_proto(self);
    case LONG1: return load_counted_long(self, 1);
    case LONG4: return load_counted_long(self, 4);
    case BYTEARRAY8: return load_bytearray8(self);
    case NEXT_BUFFER: return load_next_buffer(self);
    case READONLY_BUFFER: return load_readonly_buffer(self);
    case POP: return load_pop(self);
    case POP_MARK: return load_pop_mark(self);
    case DUP: return load_dup(self);
    case PUT: return load_put(self);
    case GET: return load_get(self);
    case INT: return load_int(self);
    case LONG: return load_long(self);
    case FLOAT: return load_float(self);
    case STRING: return load_string(self);
    case BINSTRING: return load_counted_binstring(self, 4);
    case SHORT_BINSTRING: return load_counted_binstring(self, 1);
    case UNICODE: return load_unicode(self);
    // Object construction, class lookup and persistent ids.
    case GLOBAL: return load_global(self);
    case STACK_GLOBAL: return load_stack_global(self);
    case INST: return load_inst(self);
    case OBJ: return load_obj(self);
    case NEWOBJ: return load_newobj(self, 0);
    case NEWOBJ_EX: return load_newobj(self, 1);
    case REDUCE: return load_reduce(self);
    case BUILD: return load_build(self);
    case EXT1: return load_extension(self, 1);
    case EXT2: return load_extension(self, 2);
    case EXT4: return load_extension(self, 4);
    case PERSID: return load_persid(self);
    case BINPERSID: return load_binpersid(self);
    default: return invalid_load_key(op);
    }
}

}  // namespace

PyObject *load(UnpicklerObject *self) {
    Ref hold = Ref::borrow(reinterpret_cast<PyObject *>(self));
    LoadingScope scope(self);

    self->mark_count = 0;
    self->stack->mark_open = 0;
    self->stack->floor = 0;
    self->stream_protocol = 0;
    if (Py_SIZE(self->stack) > 0)
        Pdata_clear(self->stack, 0);

    for (;;) {
        unsigned char op;
        Py_ssize_t pos = self->read_pos;
        if (KX_LIKELY(pos < self->input_size)) {
            op = static_cast<unsigned char>(self->input_bytes[pos]);
            self->read_pos = pos + 1;
        } else {
            const char *s;
            if (_Unpickler_ReadImpl(self, &s, 1) < 0) {
                opcode_read_failed();
                return nullptr;
            }
            op = static_cast<unsigned char>(*s);
        }
        if (op == STOP)
            break;
        if (KX_UNLIKELY(dispatch(self, op) < 0))
            return nullptr;
    }

    if (_Unpickler_SkipConsumed(self) < 0)
        return nullptr;
    return Pdata_popvalue(self->stack);
}
