// Handlers of the stack, mark, memo and container opcodes.
#include "unpickler/load_core.h"
#include "unpickler/input.h"
#include "unpickler/memo.h"
#include "unpickler/tracking.h"
#include "module/state.h"

#include <cstring>

// Turns runs of values on the Unpickler's stack into tuples, lists, dicts and sets, drops marks,
// and moves values between the stack and the memo. The dispatch loop writes its read position and
// stack size back before it calls a handler, so the handlers work on self alone and report failure
// as -1. A handler for a marked group first calls marker(), which removes the mark and gives the
// position x where the group starts; an existing object that the group goes into sits at x - 1.
// The helpers that fill such an object compare x with stack->floor first, so they cannot reach
// below the enclosing mark.
KX_IDENTIFIER(extend);
KX_IDENTIFIER(append);
KX_IDENTIFIER(add);

// The walk behind check_key_depth keeps its own stack.
int _check_key_depth_slow(PyObject *key) {
    // One level of the walk: `tuple` is borrowed (the key keeps its nested tuples alive) and
    // `next` is the item to look at when the walk comes back to this level.
    struct Frame {
        PyObject *tuple;
        Py_ssize_t next;
    };
    const Py_ssize_t limit = Py_GetRecursionLimit();
    Py_ssize_t capacity = 64, depth = 0;
    Frame small[64];
    Frame *frames = small;
    int status = 0;
    // The key must be a tuple, since its size is read with an unchecked macro. It counts as level
    // 1.
    frames[depth++] = Frame{key, 0};
    while (depth > 0) {
        Frame &top = frames[depth - 1];
        if (top.next >= PyTuple_GET_SIZE(top.tuple)) {
            depth--;
            continue;
        }
        PyObject *item = PyTuple_GET_ITEM(top.tuple, top.next++);
        if (!PyTuple_Check(item))
            continue;
        // Hashing a nested tuple recurses once per level, so the depth is bounded here first. With
        // a limit of 1000, 1000 nested tuples pass and finding a tuple inside the 1000th raises.
        if (depth >= limit) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while hashing a nested tuple");
            status = -1;
            break;
        }
        // Growing moves the frames and leaves `top` dangling; its `next` was already advanced
        // above, and it is not used again in this round.
        if (depth == capacity) {
            Frame *grown = PyMem_New(Frame, static_cast<size_t>(capacity) * 2);
            if (grown == nullptr) {
                PyErr_NoMemory();
                status = -1;
                break;
            }
            std::memcpy(grown, frames, sizeof(Frame) * static_cast<size_t>(capacity));
            // The first block is the array on the C stack, which must not go to PyMem_Free.
            if (frames != small)
                PyMem_Free(frames);
            frames = grown;
            capacity *= 2;
        }
        frames[depth++] = Frame{item, 0};
    }
    if (frames != small)
        PyMem_Free(frames);
    return status;
}

namespace {

// The same for every value of a tuple about to be added to a set.
int check_keys_depth(PyObject *values) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values); i++)
        if (check_key_depth(PyTuple_GET_ITEM(values, i)) < 0)
            return -1;
    return 0;
}

// Parses a decimal memo index line. The index, or -1 with an exception set
// (a -1 without exception is a negative index the caller reports).
Py_ssize_t parse_index_line(const char *s, int *failed) {
    *failed = 0;
    // With a null end pointer the whole string has to be a number, but surrounding whitespace is
    // accepted, so the line's newline needs no stripping.
    Ref number = Ref::steal(PyLong_FromString(s, nullptr, 10));
    if (!number) {
        *failed = 1;
        return -1;
    }
    Py_ssize_t idx = PyLong_AsSsize_t(number.get());
    // -1 is both a legal result and the error value, so only the pending exception tells them
    // apart; an index too large for Py_ssize_t ends up here with OverflowError.
    if (idx == -1 && PyErr_Occurred())
        *failed = 1;
    return idx;
}

// The value stays on the stack: a memo store only looks at the top.
int memo_put_top(UnpicklerObject *self, size_t idx) {
    PyObject *top = Pdata_top(self->stack);
    if (top == nullptr)
        return -1;
    return _Unpickler_MemoStore(self, idx, top);
}

int memo_get_push(UnpicklerObject *self, Py_ssize_t idx) {
    PyObject *value = _Unpickler_MemoFetch(self, static_cast<size_t>(idx));
    if (KX_UNLIKELY(value == nullptr)) {
        // The index is printed signed, so a negative GET argument that finds no entry appears as
        // it was written, not as the huge size_t used for the fetch.
        raise_unpickling_error("Memo value not found at index %ld", static_cast<long>(idx));
        return -1;
    }
    // The push consumes a reference, and the memo must keep its own.
    Py_INCREF(value);
    return Pdata_push_owned(self->stack, value);
}

// Calls method(value) for each value of the tuple, in order.
int call_for_each(PyObject *method, PyObject *values) {
    // The tuple owns the values during the calls. The first failure stops the loop, and values
    // already handed over stay in the target.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values); i++) {
        Ref result = Ref::steal(PyObject_CallOneArg(method, PyTuple_GET_ITEM(values, i)));
        if (!result)
            return -1;
    }
    return 0;
}

// The values from x to the top go to target.extend, or one by one to target.append.
int do_append(UnpicklerObject *self, Py_ssize_t x) {
    Pdata *stack = self->stack;
    // The target at x - 1 must lie at or above the floor, hence x > floor. With the floor at 2, x
    // = 2 would take a value from below the mark as the target.
    if (Py_SIZE(stack) < x || stack->floor >= x)
        return Pdata_stack_underflow(stack);
    if (Py_SIZE(stack) == x)
        return 0;
    Ref target = Ref::borrow(stack->items[x - 1]);
    if (PyList_CheckExact(target.get()))
        return list_extend_from_stack(reinterpret_cast<PyListObject *>(target.get()), stack, x);
    // From here on Python code of the target can run, starting with the attribute lookup.
    Unpickler_Expose(self);
    PyObject *extend = nullptr;
    if (Kx_LookupAttrId(target.get(), &KxId_extend, &extend) < 0)
        return -1;
    Ref hold_extend = Ref::steal(extend);
    // The lookup may have run Python code: the stack is read afresh below.
    if (hold_extend) {
        // The values leave the stack before the call, so a list owned by this function holds them
        // while extend runs.
        Ref values = Ref::steal(Pdata_poptolist(self->stack, x));
        if (!values)
            return -1;
        Ref result = Ref::steal(PyObject_CallOneArg(extend, values.get()));
        return result ? 0 : -1;
    }
    Ref append = Ref::steal(Kx_GetAttrId(target.get(), &KxId_append));
    if (!append)
        return -1;
    Ref values = Ref::steal(Pdata_poptuple(self->stack, x));
    if (!values)
        return -1;
    return call_for_each(append.get(), values.get());
}

// Assigns the key/value pairs from x to the top to the mapping at x - 1.
int do_setitems(UnpicklerObject *self, Py_ssize_t x) {
    Pdata *stack = self->stack;
    if (Py_SIZE(stack) < x || stack->floor >= x)
        return Pdata_stack_underflow(stack);
    if (Py_SIZE(stack) == x)
        return 0;
    if ((Py_SIZE(stack) - x) % 2 != 0) {
        raise_unpickling_error("odd number of items for SETITEMS");
        return -1;
    }
    Ref target = Ref::borrow(stack->items[x - 1]);
    // Only an exact dict gets the direct insertion; a dict subclass goes through PyObject_SetItem,
    // so its own __setitem__ is honoured.
    bool exact_dict = PyDict_CheckExact(target.get());
    if (!exact_dict)
        Unpickler_Expose(self);
    int status = 0;
    // Keys and values are held while a hash, __eq__ or __setitem__ runs, and
    // the storage is re-read on every step.
    for (Py_ssize_t i = x + 1; i < Py_SIZE(self->stack); i += 2) {
        Ref key = Ref::borrow(self->stack->items[i - 1]);
        Ref value = Ref::borrow(self->stack->items[i]);
        status = check_key_depth(key.get());
        if (status < 0)
            break;
        status = exact_dict ? PyDict_SetItem(target.get(), key.get(), value.get())
                            : PyObject_SetItem(target.get(), key.get(), value.get());
        if (status < 0)
            break;
    }
    // Runs after a failure too: the pairs go and the target stays on the stack as the opcode's
    // result.
    Pdata_clear(self->stack, x);
    if (exact_dict)
        Unpickler_DeferDict(self, target.get());
    return status;
}

}  // namespace

// Moves the values from x to the top onto the end of an exact list in one
// step: the list's storage grows once and the references move over from the
// stack unchanged (no temporary list, no reference count traffic).
int list_extend_from_stack(PyListObject *list, Pdata *stack, Py_ssize_t x) {
    Py_ssize_t n = Py_SIZE(stack) - x;
    Py_ssize_t len = Py_SIZE(list);
    // Written as a subtraction so that the test itself cannot overflow.
    if (n > PY_SSIZE_T_MAX - len) {
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t size = len + n;
    if (size > Kx_ListCapacity(list)) {
        // A list filled from empty gets exactly its size; a growing one some room.
        size_t room = len == 0 ? static_cast<size_t>(size)
                               : static_cast<size_t>(size) + (static_cast<size_t>(size) >> 3) + 6;
        if (room > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject *)) {
            PyErr_NoMemory();
            return -1;
        }
        size_t bytes = room * sizeof(PyObject *);
        PyObject **old = Kx_ListItems(list);
        PyObject **items = static_cast<PyObject **>(old == nullptr ? PyMem_Malloc(bytes) : PyMem_Realloc(old, bytes));
        if (items == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        // The old pointer may be invalid after the realloc, so the list gets the new storage
        // before anything else happens. The failure exits above leave the list and the stack as
        // they were.
        Kx_ListSetStorage(list, items, static_cast<Py_ssize_t>(room));
    }
    if (n == 1)
        Kx_ListItems(list)[len] = stack->items[x];  // APPEND: no call for one pointer
    else
        std::memcpy(Kx_ListItems(list) + len, stack->items + x, static_cast<size_t>(n) * sizeof(PyObject *));
    // Both counts change with nothing in between that could run other code: the references now
    // belong to the list, and shrinking the stack without a DECREF completes the move.
    Py_SET_SIZE(list, size);
    Py_SET_SIZE(stack, x);
    return 0;
}

int load_pop(UnpicklerObject *self) {
    Pdata *stack = self->stack;
    // After two values and a MARK, the mark's position 2 equals the stack size, so POP removes the
    // mark and keeps both values.
    if (self->mark_count > 0 && self->mark_positions[self->mark_count - 1] == Py_SIZE(stack)) {
        marker(self);  // the mark was the last thing pushed: it goes instead
        return 0;
    }
    PyObject *value = Pdata_popvalue(stack);
    if (value == nullptr)
        return -1;
    // The value is already off the stack when its finalizer may run.
    Py_DECREF(value);
    return 0;
}

int load_pop_mark(UnpicklerObject *self) {
    Py_ssize_t x = marker(self);
    if (x < 0)
        return -1;
    return Pdata_clear(self->stack, x);
}

int load_dup(UnpicklerObject *self) {
    PyObject *top = Pdata_top(self->stack);
    if (top == nullptr)
        return -1;
    Py_INCREF(top);
    return Pdata_push_owned(self->stack, top);
}

int load_put(UnpicklerObject *self) {
    char *s;
    Py_ssize_t len = _Unpickler_Readline(self, &s);
    if (len < 0)
        return -1;
    // The length includes the newline, so a line of length 1 holds no digits.
    if (len < 2)
        return bad_readline();
    if (Pdata_top(self->stack) == nullptr)
        return -1;
    int failed;
    Py_ssize_t idx = parse_index_line(s, &failed);
    if (failed)
        return -1;
    // Must come before the cast, which would turn -1 into the largest size_t.
    if (idx < 0) {
        PyErr_SetString(PyExc_ValueError, "negative PUT argument");
        return -1;
    }
    return memo_put_top(self, static_cast<size_t>(idx));
}

int load_binput(UnpicklerObject *self, int width) {
    const char *s;
    if (_Unpickler_ReadBuffered(self, &s, width) < 0)
        return -1;
    // The bytes at s last only until the next read, so they are decoded at once. The lowest byte
    // comes first: 01 02 00 00 is index 513.
    return memo_put_top(self, static_cast<size_t>(read_le(s, width)));
}

int load_memoize(UnpicklerObject *self) {
    return memo_put_top(self, static_cast<size_t>(self->memo_count));
}

int load_get(UnpicklerObject *self) {
    char *s;
    Py_ssize_t len = _Unpickler_Readline(self, &s);
    if (len < 0)
        return -1;
    if (len < 2)
        return bad_readline();
    int failed;
    Py_ssize_t idx = parse_index_line(s, &failed);
    if (failed)
        return -1;
    return memo_get_push(self, idx);
}

// The dispatch loop comes here when the argument is not fully buffered or the entry is missing. It
// has not advanced past the argument, which is therefore read again.
int load_binget(UnpicklerObject *self, int width) {
    const char *s;
    if (_Unpickler_ReadBuffered(self, &s, width) < 0)
        return -1;
    return memo_get_push(self, static_cast<Py_ssize_t>(read_le(s, width)));
}

int load_counted_tuple(UnpicklerObject *self, Py_ssize_t n) {
    Pdata *stack = self->stack;
    // With the floor at 2 and three values, a pair would start at 1, below the mark, and is
    // refused. An n of 0 passes even right after a mark.
    if (Py_SIZE(stack) < n || Py_SIZE(stack) - n < stack->floor)
        return Pdata_stack_underflow(stack);
    return Pdata_push_owned(stack, Pdata_poptuple(stack, Py_SIZE(stack) - n));
}

int load_tuple(UnpicklerObject *self) {
    Py_ssize_t x = marker(self);
    if (x < 0)
        return -1;
    // marker() has already put the floor back to the enclosing mark. With x = 2 and five values, n
    // is 3 and the tuple starts at 2 again.
    return load_counted_tuple(self, Py_SIZE(self->stack) - x);
}

int load_list(UnpicklerObject *self) {
    Py_ssize_t x = marker(self);
    if (x < 0)
        return -1;
    return Pdata_push_owned(self->stack, Unpickler_DeferNew(self, Pdata_poptolist(self->stack, x)));
}

int load_append(UnpicklerObject *self) {
    Pdata *stack = self->stack;
    // Both the list and the value must lie above the floor: with floor 0, one value is an
    // underflow and two give x = 1.
    if (Py_SIZE(stack) - 1 <= stack->floor)
        return Pdata_stack_underflow(stack);
    return do_append(self, Py_SIZE(stack) - 1);
}

int load_appends(UnpicklerObject *self) {
    Py_ssize_t x = marker(self);
    if (x < 0)
        return -1;
    return do_append(self, x);
}

int load_dict(UnpicklerObject *self) {
    Py_ssize_t x = marker(self);
    if (x < 0)
        return -1;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return -1;
    if ((Py_SIZE(self->stack) - x) % 2 != 0) {
        raise_unpickling_error("odd number of items for DICT");
        return -1;
    }
    // A failure here leaves the pairs on the stack, and load() clears them when it ends with an
    // error. A repeated key keeps its last value.
    for (Py_ssize_t i = x + 1; i < Py_SIZE(self->stack); i += 2) {
        Ref key = Ref::borrow(self->stack->items[i - 1]);
        Ref value = Ref::borrow(self->stack->items[i]);
        if (check_key_depth(key.get()) < 0 || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0)
            return -1;
    }
    Pdata_clear(self->stack, x);
    Unpickler_DeferDict(self, dict.get());
    return Pdata_push_owned(self->stack, dict.release());
}

int load_setitem(UnpicklerObject *self) {
    // No mark is involved: with three values x is 1, so the target is at 0, the key at 1 and the
    // value at 2. Fewer than three make x zero or negative, which do_setitems reports as an
    // underflow.
    return do_setitems(self, Py_SIZE(self->stack) - 2);
}

int load_setitems(UnpicklerObject *self) {
    Py_ssize_t x = marker(self);
    if (x < 0)
        return -1;
    return do_setitems(self, x);
}

int load_additems(UnpicklerObject *self) {
    Py_ssize_t x = marker(self);
    if (x < 0)
        return -1;
    Pdata *stack = self->stack;
    if (x > Py_SIZE(stack) || x <= stack->floor)
        return Pdata_stack_underflow(stack);
    // An empty group leaves the target untouched, without even looking up its add method.
    if (x == Py_SIZE(stack))
        return 0;
    Ref target = Ref::borrow(stack->items[x - 1]);
    if (PySet_Check(target.get())) {
        // Any set subclass takes the bulk update; its own add is not called.
        Ref values = Ref::steal(Pdata_poptuple(stack, x));
        // The depth check covers the whole group before the first insertion, so a key nested too
        // deeply leaves the set unchanged.
        if (!values || check_keys_depth(values.get()) < 0)
            return -1;
        return Kx_SetUpdateFromTuple(target.get(), values.get());
    }
    Unpickler_Expose(self);
    Ref add = Ref::steal(Kx_GetAttrId(target.get(), &KxId_add));
    if (!add)
        return -1;
    // Popped only after the lookup, through self->stack again, because the lookup may have run
    // Python code.
    Ref values = Ref::steal(Pdata_poptuple(self->stack, x));
    if (!values)
        return -1;
    return call_for_each(add.get(), values.get());
}

int load_frozenset(UnpicklerObject *self) {
    Py_ssize_t x = marker(self);
    if (x < 0)
        return -1;
    Ref values = Ref::steal(Pdata_poptuple(self->stack, x));
    if (!values || check_keys_depth(values.get()) < 0)
        return -1;
    // A frozenset cannot be filled later, so it is built in one call from the whole group;
    // duplicates collapse, and an empty group gives an empty frozenset.
    return Pdata_push_owned(self->stack, PyFrozenSet_New(values.get()));
}
