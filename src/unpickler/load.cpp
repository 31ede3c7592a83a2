// The opcode loop: start, dispatch on each byte, and the end at STOP.
#include "unpickler/load_core.h"
#include "unpickler/load_handlers.h"
#include "unpickler/input.h"
#include "unpickler/memo.h"
#include "unpickler/tracking.h"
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
// The loop keeps its place in the current input, and the top of the value
// stack, in locals, and takes opcodes and their arguments straight from the
// input while they are all there. Everything else (refills, errors and their
// messages) goes to the opcode's handler: the locals are written back to the
// Unpickler and the stack before the call and read again after it, so the
// handler sees exactly the state it would have seen without the fast path
// and reads the same bytes again.
//
// Python code that runs under the loop (a garbage-collector callback or a
// finalizer during an allocation, a hook) cannot reach the input or the
// stack: load() and __init__() are refused while a load runs, and nothing
// else reads them. It can replace the memo, which is therefore always
// reached through the Unpickler.

// The fast paths work on the loop's locals: they must be inlined for those
// to stay in registers.
#if defined(__GNUC__)
#define KX_FAST inline __attribute__((always_inline))
#else
#define KX_FAST inline
#endif

struct Cursor {
    const char *p;    // next unread byte
    const char *end;  // end of the current input
    Py_ssize_t avail() const { return end - p; }
};

KX_FAST Cursor cursor_load(UnpicklerObject *self) {
    const char *base = self->input_bytes;
    if (base == nullptr)
        return Cursor{nullptr, nullptr};
    return Cursor{base + self->read_pos, base + self->input_size};
}

KX_FAST void cursor_store(UnpicklerObject *self, const Cursor &c) {
    if (self->input_bytes != nullptr)
        self->read_pos = c.p - self->input_bytes;
}

// The value stack as the loop sees it: its storage, its count and capacity.
// The Pdata's own count is only current after a flush.
struct Stack {
    Pdata *pdata;
    PyObject **items;
    Py_ssize_t size;
    Py_ssize_t capacity;

    KX_FAST void reload() {
        items = pdata->items;
        size = Py_SIZE(pdata);
        capacity = pdata->capacity;
    }
    KX_FAST void flush() const { Py_SET_SIZE(pdata, size); }

    // Pdata_push_owned: always consumes value; -1 for null or a failed growth.
    KX_FAST int push(PyObject *value) {
        if (KX_UNLIKELY(value == nullptr))
            return -1;
        if (KX_UNLIKELY(size == capacity)) {
            flush();
            int grown = Pdata_grow(pdata);
            reload();
            if (grown < 0) {
                Py_DECREF(value);
                return -1;
            }
        }
        items[size++] = value;
        return 0;
    }
    // A value lies above the floor (the innermost mark).
    KX_FAST bool has_top() const { return size > pdata->floor; }
};

// The writer memoizes each string and container right after the opcode that
// made it: a MEMOIZE, BINPUT or LONG_BINPUT that follows at once is taken here
// with the value just pushed (the top, above the floor by construction),
// saving a trip through the dispatch. Anything else is left to the loop.
KX_FAST int memo_follow(UnpicklerObject *self, Cursor &c, PyObject *value) {
    Py_ssize_t avail = c.avail();
    if (KX_UNLIKELY(avail <= 0))
        return 0;
    const char *p = c.p;
    size_t idx;
    switch (static_cast<unsigned char>(p[0])) {
    case MEMOIZE:
        c.p = p + 1;
        idx = static_cast<size_t>(self->memo_count);
        break;
    case BINPUT:
        if (avail < 2)
            return 0;
        c.p = p + 2;
        idx = static_cast<unsigned char>(p[1]);
        break;
    case LONG_BINPUT:
        if (avail < 5)
            return 0;
        c.p = p + 5;
        idx = static_cast<size_t>(read_le(p + 1, 4));
        break;
    default:
        return 0;
    }
    return _Unpickler_MemoStore(self, idx, value);
}

// Pushes a value made for a memoizable opcode (null: its constructor failed)
// and takes the memo store that follows it.
KX_FAST int push_memoizable(UnpicklerObject *self, Cursor &c, Stack &st, PyObject *value) {
    if (KX_UNLIKELY(st.push(value) < 0))
        return -1;
    return memo_follow(self, c, value);
}

// A tuple of the top n values, which move into it; the stack is checked by
// the caller. Null with the interpreter's error, the stack unchanged.
KX_FAST PyObject *pop_tuple(Stack &st, Py_ssize_t n) {
    PyObject *tuple = PyTuple_New(n);
    if (KX_UNLIKELY(tuple == nullptr))
        return nullptr;
    Py_ssize_t start = st.size - n;
    PyObject **src = st.items + start;
    for (Py_ssize_t i = 0; i < n; i++)
        PyTuple_SET_ITEM(tuple, i, src[i]);
    st.size = start;
    return tuple;
}

// SETITEMS onto an exact dict, with its mark at x (popped by the caller):
// the pairs go in with the interpreter's own insertion and leave the stack.
// The stack is out of reach of any code an insertion runs (a key's __eq__, a
// replaced value's finalizer), so the loop's locals stay right. On failure
// the pairs are released as the general path releases them.
KX_FAST int setitems_exact_dict(UnpicklerObject *self, Stack &st, Py_ssize_t x) {
    PyObject *dict = st.items[x - 1];
    Py_ssize_t end = st.size;
    int status = 0;
    for (Py_ssize_t i = x; i < end; i += 2) {
        PyObject *key = st.items[i];
        if (KX_UNLIKELY(check_key_depth(key) < 0) || KX_UNLIKELY(PyDict_SetItem(dict, key, st.items[i + 1]) < 0)) {
            status = -1;
            break;
        }
    }
    // Released one slot at a time, the stack consistent before each release.
    while (st.size > x) {
        PyObject *value = st.items[--st.size];
        st.items[st.size] = nullptr;
        Py_DECREF(value);
    }
    return status;
}

// The loop over one stream, from the reset of the stack to STOP.
PyObject *load_stream(UnpicklerObject *self) {
    self->mark_count = 0;
    self->stack->mark_open = 0;
    self->stack->floor = 0;
    self->stream_protocol = 0;
    // Entries already in the memo may be known to Python code.
    self->exposed = self->memo_count > 0;
    if (Py_SIZE(self->stack) > 0)
        Pdata_clear(self->stack, 0);

    Cursor c = cursor_load(self);
    Stack st;
    st.pdata = self->stack;
    st.reload();
    int status;

// Writes the loop's state back before a call that reads or changes it, and
// reads it again after.
#define KX_SYNC_OUT() (cursor_store(self, c), st.flush())
#define KX_SYNC_IN() (c = cursor_load(self), st.pdata = self->stack, st.reload())
// Runs an opcode's handler around the state written back, then goes on with
// the next opcode. (Plain blocks, so that `continue` is the loop's.)
#define KX_CALL(call)                      \
    {                                      \
        KX_SYNC_OUT();                     \
        status = (call);                   \
        KX_SYNC_IN();                      \
        if (KX_UNLIKELY(status < 0))       \
            return nullptr;                \
    }
#define KX_HANDLER(call)                   \
    {                                      \
        KX_CALL(call)                      \
        continue;                          \
    }
// The same for a handler that runs Python code with values of the load.
#define KX_HOOK(call)                      \
    {                                      \
        Unpickler_Expose(self);            \
        KX_HANDLER(call)                   \
    }
// The same for a handler that pushed one new value, which the writer may
// memoize at once.
#define KX_HANDLER_MEMO(call)              \
    {                                      \
        KX_CALL(call)                      \
        KX_DONE(memo_follow(self, c, st.items[st.size - 1])) \
    }
// Ends a fast path: a failure keeps the state where the opcode left it.
#define KX_DONE(expr)                      \
    {                                      \
        if (KX_UNLIKELY((expr) < 0)) {     \
            KX_SYNC_OUT();                 \
            return nullptr;                \
        }                                  \
        continue;                          \
    }

    for (;;) {
        unsigned char op;
        if (KX_LIKELY(c.p < c.end)) {
            op = static_cast<unsigned char>(*c.p++);
        } else {
            const char *s;
            KX_SYNC_OUT();
            if (_Unpickler_ReadImpl(self, &s, 1) < 0) {
                opcode_read_failed();
                return nullptr;
            }
            op = static_cast<unsigned char>(*s);
            KX_SYNC_IN();
        }
        const char *s = c.p;
        Py_ssize_t avail = c.avail();
        switch (op) {
        // The opcodes of binary streams first, with their buffered fast paths.
        case BININT1:
            if (KX_LIKELY(avail >= 1)) {
                c.p += 1;
                KX_DONE(st.push(PyLong_FromLong(static_cast<unsigned char>(s[0]))));
            }
            KX_HANDLER(load_binint(self, 1));
        case BININT2:
            if (KX_LIKELY(avail >= 2)) {
                c.p += 2;
                KX_DONE(st.push(PyLong_FromLong(static_cast<long>(read_le(s, 2)))));
            }
            KX_HANDLER(load_binint(self, 2));
        case BININT:
            if (KX_LIKELY(avail >= 4)) {
                c.p += 4;
                long x = static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(read_le(s, 4))));
                KX_DONE(st.push(PyLong_FromLong(x)));
            }
            KX_HANDLER(load_binint(self, 4));
        case BINFLOAT:
            if (KX_LIKELY(avail >= 8)) {
                c.p += 8;
                KX_DONE(st.push(PyFloat_FromDouble(read_float8(s))));
            }
            KX_HANDLER(load_binfloat(self));
        case SHORT_BINUNICODE:
            if (KX_LIKELY(avail >= 1)) {
                Py_ssize_t n = static_cast<unsigned char>(s[0]);
                if (KX_LIKELY(avail - 1 >= n)) {
                    c.p += 1 + n;
                    KX_DONE(push_memoizable(self, c, st, decode_utf8(s + 1, n)));
                }
            }
            KX_HANDLER_MEMO(load_counted_binunicode(self, 1));
        case BINUNICODE:
            if (KX_LIKELY(avail >= 4)) {
                unsigned long long n = read_le(s, 4);
                if (KX_LIKELY(static_cast<unsigned long long>(avail - 4) >= n)) {
                    c.p += 4 + static_cast<Py_ssize_t>(n);
                    KX_DONE(push_memoizable(self, c, st, decode_utf8(s + 4, static_cast<Py_ssize_t>(n))));
                }
            }
            KX_HANDLER_MEMO(load_counted_binunicode(self, 4));
        case MEMOIZE:
            if (KX_LIKELY(st.has_top()))
                KX_DONE(_Unpickler_MemoStore(self, static_cast<size_t>(self->memo_count), st.items[st.size - 1]));
            KX_SYNC_OUT();
            Pdata_stack_underflow(st.pdata);
            return nullptr;
        case BINPUT: KX_HANDLER(load_binput(self, 1));
        case LONG_BINPUT: KX_HANDLER(load_binput(self, 4));
        case BINGET:
        case LONG_BINGET: {
            int width = op == BINGET ? 1 : 4;
            if (KX_LIKELY(avail >= width)) {
                PyObject *value = _Unpickler_MemoFetch(self, static_cast<size_t>(read_le(s, width)));
                if (KX_LIKELY(value != nullptr)) {
                    c.p += width;
                    Py_INCREF(value);
                    KX_DONE(st.push(value));
                }
            }
            KX_HANDLER(load_binget(self, width));  // refills, or reports the missing entry
        }
        case MARK:
            if (KX_LIKELY(self->mark_count < self->mark_capacity)) {
                st.pdata->mark_open = 1;
                st.pdata->floor = st.size;
                self->mark_positions[self->mark_count++] = st.size;
                continue;
            }
            KX_HANDLER(Unpickler_PushMark(self));
        case NONE: Py_INCREF(Py_None); KX_DONE(st.push(Py_None));
        case NEWTRUE: Py_INCREF(Py_True); KX_DONE(st.push(Py_True));
        case NEWFALSE: Py_INCREF(Py_False); KX_DONE(st.push(Py_False));
        case EMPTY_LIST: KX_DONE(push_memoizable(self, c, st, Unpickler_DeferNew(self, PyList_New(0))));
        case EMPTY_DICT: KX_DONE(push_memoizable(self, c, st, PyDict_New()));
        case EMPTY_SET: KX_DONE(push_memoizable(self, c, st, Unpickler_DeferNew(self, PySet_New(nullptr))));
        case EMPTY_TUPLE: KX_HANDLER(load_counted_tuple(self, 0));
        case TUPLE1:
        case TUPLE2:
        case TUPLE3: {
            Py_ssize_t n = op - TUPLE1 + 1;
            if (KX_LIKELY(st.size - n >= st.pdata->floor))
                KX_DONE(push_memoizable(self, c, st, Unpickler_UntrackTuple(self, pop_tuple(st, n))));
            KX_HANDLER(load_counted_tuple(self, n));  // reports the underflow
        }
        case TUPLE:
            if (KX_LIKELY(self->mark_count > 0)) {
                Py_ssize_t x = marker(self);  // the marks and the floor only
                KX_DONE(push_memoizable(self, c, st, Unpickler_UntrackTuple(self, pop_tuple(st, st.size - x))));
            }
            KX_HANDLER(load_tuple(self));  // reports the missing mark
        case APPEND: {
            Py_ssize_t x = st.size - 1;
            if (KX_LIKELY(x > st.pdata->floor) && PyList_CheckExact(st.items[x - 1])) {
                PyListObject *list = reinterpret_cast<PyListObject *>(st.items[x - 1]);
                Py_ssize_t len = Py_SIZE(list);
                if (len < Kx_ListCapacity(list)) {
                    // Room in the list: the value's reference moves over.
                    Kx_ListItems(list)[len] = st.items[x];
                    Py_SET_SIZE(list, len + 1);
                    st.size = x;
                    continue;
                }
                KX_CALL(list_extend_from_stack(list, st.pdata, x));
                continue;
            }
            KX_HANDLER(load_append(self));
        }
        case APPENDS: KX_HANDLER(load_appends(self));
        case SETITEM: KX_HANDLER(load_setitem(self));
        case SETITEMS: {
            Py_ssize_t marks = self->mark_count;
            if (KX_LIKELY(marks > 0)) {
                Py_ssize_t x = self->mark_positions[marks - 1];
                Py_ssize_t floor = marks > 1 ? self->mark_positions[marks - 2] : 0;
                if (KX_LIKELY(x > floor && x <= st.size && ((st.size - x) & 1) == 0 &&
                              PyDict_CheckExact(st.items[x - 1]))) {
                    marker(self);  // the mark goes, the floor is the enclosing one
                    PyObject *dict = st.items[x - 1];
                    int filled = setitems_exact_dict(self, st, x);
                    Unpickler_DeferDict(self, dict);
                    if (KX_UNLIKELY(filled < 0)) {
                        KX_SYNC_OUT();
                        return nullptr;
                    }
                    continue;
                }
            }
            KX_HANDLER(load_setitems(self));  // other targets, and the errors
        }
        case SHORT_BINBYTES: KX_HANDLER_MEMO(load_counted_binbytes(self, 1));
        case BINBYTES: KX_HANDLER_MEMO(load_counted_binbytes(self, 4));
        case BINBYTES8: KX_HANDLER_MEMO(load_counted_binbytes(self, 8));
        case BINUNICODE8: KX_HANDLER(load_counted_binunicode(self, 8));
        case ADDITEMS: KX_HANDLER(load_additems(self));
        case FROZENSET: KX_HANDLER(load_frozenset(self));
        case LIST: KX_HANDLER(load_list(self));
        case DICT: KX_HANDLER(load_dict(self));
        case FRAME: KX_HANDLER(load_frame(self));
        case PROTO: KX_HANDLER(load_proto(self));
        case LONG1: KX_HANDLER(load_counted_long(self, 1));
        case LONG4: KX_HANDLER(load_counted_long(self, 4));
        case BYTEARRAY8: KX_HANDLER(load_bytearray8(self));
        case NEXT_BUFFER: KX_HOOK(load_next_buffer(self));
        case READONLY_BUFFER: KX_HANDLER(load_readonly_buffer(self));
        case POP: KX_HANDLER(load_pop(self));
        case POP_MARK: KX_HANDLER(load_pop_mark(self));
        case DUP: KX_HANDLER(load_dup(self));
        case PUT: KX_HANDLER(load_put(self));
        case GET: KX_HANDLER(load_get(self));
        case INT: KX_HANDLER(load_int(self));
        case LONG: KX_HANDLER(load_long(self));
        case FLOAT: KX_HANDLER(load_float(self));
        case STRING: KX_HANDLER(load_string(self));
        case BINSTRING: KX_HANDLER(load_counted_binstring(self, 4));
        case SHORT_BINSTRING: KX_HANDLER(load_counted_binstring(self, 1));
        case UNICODE: KX_HANDLER(load_unicode(self));
        // Object construction, class lookup and persistent ids.
        case GLOBAL: KX_HOOK(load_global(self));
        case STACK_GLOBAL: KX_HOOK(load_stack_global(self));
        case INST: KX_HOOK(load_inst(self));
        case OBJ: KX_HOOK(load_obj(self));
        case NEWOBJ: KX_HOOK(load_newobj(self, 0));
        case NEWOBJ_EX: KX_HOOK(load_newobj(self, 1));
        case REDUCE: KX_HOOK(load_reduce(self));
        case BUILD: KX_HOOK(load_build(self));
        case EXT1: KX_HOOK(load_extension(self, 1));
        case EXT2: KX_HOOK(load_extension(self, 2));
        case EXT4: KX_HOOK(load_extension(self, 4));
        case PERSID: KX_HOOK(load_persid(self));
        case BINPERSID: KX_HOOK(load_binpersid(self));
        case STOP: break;
        default:
            KX_SYNC_OUT();
            invalid_load_key(op);
            return nullptr;
        }
        break;  // STOP
    }

    KX_SYNC_OUT();
#undef KX_SYNC_OUT
#undef KX_SYNC_IN
#undef KX_CALL
#undef KX_HANDLER
#undef KX_HANDLER_MEMO
#undef KX_HOOK
#undef KX_DONE
    if (_Unpickler_SkipConsumed(self) < 0)
        return nullptr;
    return Pdata_popvalue(self->stack);
}

}  // namespace

PyObject *load(UnpicklerObject *self) {
    Ref hold = Ref::borrow(reinterpret_cast<PyObject *>(self));
    LoadingScope scope(self);
    Ref result = Ref::steal(load_stream(self));

    // The input object goes when the load ends, successful or not: an export
    // on it would keep its owner from resizing it. A failed load leaves no
    // values on the stack either (one that refers back to this Unpickler
    // would keep it alive until the next load). Still `loading`, so that code
    // run by the releases cannot start another load.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    _Unpickler_TrackDeferred(self);
    int ended = _Unpickler_EndInput(self);
    if (type != nullptr && self->stack != nullptr)
        Pdata_clear(self->stack, 0);
    if (type != nullptr) {
        PyErr_Restore(type, value, traceback);  // the load's own error comes first
        return nullptr;
    }
    if (ended < 0)
        return nullptr;
    return result.release();
}
