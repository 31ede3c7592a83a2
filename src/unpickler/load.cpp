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

// One opcode's handler. 0 or -1.
inline int dispatch(UnpicklerObject *self, unsigned char op) {
    Pdata *stack = self->stack;
    switch (op) {
    // The most frequent opcodes of binary streams first.
    case BINPUT: return load_binput(self, 1);
    case LONG_BINPUT: return load_binput(self, 4);
    case MEMOIZE: {
        PyObject *top = Pdata_top(stack);
        if (top == nullptr)
            return -1;
        return _Unpickler_MemoStore(self, static_cast<size_t>(self->memo_count), top);
    }
    case BINGET: return load_binget(self, 1);
    case LONG_BINGET: return load_binget(self, 4);
    case MARK: return Unpickler_PushMark(self);
    case NONE: Py_INCREF(Py_None); return Pdata_push_owned(stack, Py_None);
    case NEWTRUE: Py_INCREF(Py_True); return Pdata_push_owned(stack, Py_True);
    case NEWFALSE: Py_INCREF(Py_False); return Pdata_push_owned(stack, Py_False);
    case BININT: return load_binint(self, 4);
    case BININT1: return load_binint(self, 1);
    case BININT2: return load_binint(self, 2);
    case BINFLOAT: return load_binfloat(self);
    case SHORT_BINUNICODE: {
        // Buffered fast path: length byte and text both in the current input.
        Py_ssize_t avail = self->input_size - self->read_pos;
        if (KX_LIKELY(avail >= 1)) {
            const char *p = self->input_bytes + self->read_pos;
            Py_ssize_t n = static_cast<unsigned char>(p[0]);
            if (KX_LIKELY(avail - 1 >= n)) {
                self->read_pos += 1 + n;
                return Pdata_push_owned(stack, PyUnicode_DecodeUTF8(p + 1, n, "surrogatepass"));
            }
        }
        return load_counted_binunicode(self, 1);
    }
    case BINUNICODE: return load_counted_binunicode(self, 4);
    case BINUNICODE8: return load_counted_binunicode(self, 8);
    case SHORT_BINBYTES: return load_counted_binbytes(self, 1);
    case BINBYTES: return load_counted_binbytes(self, 4);
    case BINBYTES8: return load_counted_binbytes(self, 8);
    case EMPTY_LIST: return Pdata_push_owned(stack, PyList_New(0));
    case EMPTY_DICT: return Pdata_push_owned(stack, PyDict_New());
    case EMPTY_SET: return Pdata_push_owned(stack, PySet_New(nullptr));
    case EMPTY_TUPLE: return load_counted_tuple(self, 0);
    case TUPLE1: return load_counted_tuple(self, 1);
    case TUPLE2: return load_counted_tuple(self, 2);
    case TUPLE3: return load_counted_tuple(self, 3);
    case TUPLE: return load_tuple(self);
    case APPEND: return load_append(self);
    case APPENDS: return load_appends(self);
    case SETITEM: return load_setitem(self);
    case SETITEMS: return load_setitems(self);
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
        const char *s;
        if (KX_UNLIKELY(_Unpickler_ReadBuffered(self, &s, 1) < 0)) {
            opcode_read_failed();
            return nullptr;
        }
        unsigned char op = static_cast<unsigned char>(*s);
        if (op == STOP)
            break;
        if (KX_UNLIKELY(dispatch(self, op) < 0))
            return nullptr;
    }

    if (_Unpickler_SkipConsumed(self) < 0)
        return nullptr;
    return Pdata_popvalue(self->stack);
}
