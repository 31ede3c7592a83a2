// The reduce protocol: REDUCE, NEWOBJ and NEWOBJ_EX with items and state.
#include "pickler/save_internal.h"
#include "module/state.h"

// Turns the tuple of a reduce call into opcodes. save_reduce checks the tuple's shape, picks one
// of three forms by the callable's name and writes the part that creates the object, then
// save_reduce_tail adds the memo store, list items, dict items and state, in that order. The parts
// go back through save, so nested objects recurse into the same machinery. The memo store has to
// sit between creation and contents, because items and state may refer back to the object. The
// status functions return -1 with whatever was already written left in the output.
KX_IDENTIFIER(__name__);
KX_IDENTIFIER(__new__);
KX_IDENTIFIER(__class__);

namespace {

// NewObj and NewObjEx name the class in the stream instead of the callable; Reduce writes the
// callable itself with its argument tuple.
enum class ReduceForm { Reduce, NewObj, NewObjEx };

// Takes the next item of an iterator into `item`; -1 on an iterator error,
// 0 when exhausted, 1 otherwise.
inline int next_item(PyObject *iter, Ref &item) {
    item = Ref::steal(PyIter_Next(iter));
    if (item)
        return 1;
    // PyIter_Next returns null both at the end and on failure; only the pending exception tells
    // them apart.
    return PyErr_Occurred() ? -1 : 0;
}

// Has to run before save_pair, which reads both slots with unchecked macros. Tuple subclasses of
// length 2 pass.
int check_pair(PyObject *item) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        PyErr_SetString(PyExc_TypeError, "dict items iterator must return 2-tuples");
        return -1;
    }
    return 0;
}

// Key first, then value, the order SETITEM and SETITEMS expect. The caller must hold the pair
// during the call, since its two items are only borrowed from it.
int save_pair(PicklerObject *self, PyObject *pair) {
    if (save(self, PyTuple_GET_ITEM(pair, 0), 0) < 0 || save(self, PyTuple_GET_ITEM(pair, 1), 0) < 0)
        return -1;
    return 0;
}

// The choice rests on the callable's __name__ alone, not its identity, so any callable named
// "__newobj__" takes the NEWOBJ path. A missing or non-str name leaves the plain REDUCE form, as
// does a protocol below 2, which has no NEWOBJ.
int choose_form(PicklerObject *self, PyObject *callable, ReduceForm *form) {
    *form = ReduceForm::Reduce;
    if (self->protocol < 2)
        return 0;
    PyObject *name_obj = nullptr;
    if (Kx_LookupAttrId(callable, &KxId___name__, &name_obj) < 0)
        return -1;
    Ref name = Ref::steal(name_obj);
    if (name && PyUnicode_Check(name.get())) {
        if (Kx_EqualToASCII(name.get(), "__newobj_ex__"))
            *form = ReduceForm::NewObjEx;
        else if (Kx_EqualToASCII(name.get(), "__newobj__"))
            *form = ReduceForm::NewObj;
    }
    return 0;
}

// Expects (cls, args, kwargs) and checks all three before writing, since the tuple comes from user
// code and the macros below do not check types.
int save_newobj_ex(PicklerObject *self, PyObject *argtup) {
    Py_ssize_t size = PyTuple_GET_SIZE(argtup);
    if (size != 3) {
        raise_pickling_error("length of the NEWOBJ_EX argument tuple must be exactly 3, not %zd", size);
        return -1;
    }
    PyObject *cls = PyTuple_GET_ITEM(argtup, 0);
    PyObject *args = PyTuple_GET_ITEM(argtup, 1);
    PyObject *kwargs = PyTuple_GET_ITEM(argtup, 2);
    if (!PyType_Check(cls)) {
        raise_pickling_error("first item from NEWOBJ_EX argument tuple must be a class, not %.200s",
                             Py_TYPE(cls)->tp_name);
        return -1;
    }
    if (!PyTuple_Check(args)) {
        raise_pickling_error("second item from NEWOBJ_EX argument tuple must be a tuple, not %.200s",
                             Py_TYPE(args)->tp_name);
        return -1;
    }
    if (!PyDict_Check(kwargs)) {
        raise_pickling_error("third item from NEWOBJ_EX argument tuple must be a dict, not %.200s",
                             Py_TYPE(kwargs)->tp_name);
        return -1;
    }

    if (self->protocol >= 4) {
        if (save(self, cls, 0) < 0 || save(self, args, 0) < 0 || save(self, kwargs, 0) < 0)
            return -1;
        return Pickler_WriteByte(self, NEWOBJ_EX);
    }

    // No NEWOBJ_EX before protocol 4: partial(cls.__new__, cls, *args, **kwargs)
    // called with no arguments makes the same call.
    Ref new_method = Ref::steal(Kx_GetAttrId(cls, &KxId___new__));
    if (!new_method)
        return -1;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Two extra slots come before the positional arguments: with args (1, 2) the tuple becomes
    // (cls.__new__, cls, 1, 2).
    Ref newargs = Ref::steal(PyTuple_New(nargs + 2));
    if (!newargs)
        return -1;
    // PyTuple_SET_ITEM steals a reference, so the owned method is released into the tuple, while
    // the borrowed cls and items need an increment first.
    PyTuple_SET_ITEM(newargs.get(), 0, new_method.release());
    Py_INCREF(cls);
    PyTuple_SET_ITEM(newargs.get(), 1, cls);
    for (Py_ssize_t i = 0; i < nargs; i++) {
        PyObject *item = PyTuple_GET_ITEM(args, i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(newargs.get(), i + 2, item);
    }
    PyObject *partial_type = KX_STATE(functools_partial);
    if (partial_type == nullptr)
        return -1;
    // Calling partial may run Python code, so the type taken from the module state is held across
    // the call.
    Ref hold_partial_type = Ref::borrow(partial_type);
    Ref partial = Ref::steal(PyObject_Call(partial_type, newargs.get(), kwargs));
    if (!partial)
        return -1;
    // The arguments are already bound inside the partial, so REDUCE needs only an empty tuple to
    // call it with.
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty)
        return -1;
    if (save(self, partial.get(), 0) < 0 || save(self, empty.get(), 0) < 0)
        return -1;
    return Pickler_WriteByte(self, REDUCE);
}

// Expects (cls, *args). A null obj skips the class comparison, as there is then no instance to
// compare with.
int save_newobj(PicklerObject *self, PyObject *argtup, PyObject *obj) {
    Py_ssize_t size = PyTuple_GET_SIZE(argtup);
    if (size < 1) {
        raise_pickling_error("__newobj__ arglist is empty");
        return -1;
    }
    PyObject *cls = PyTuple_GET_ITEM(argtup, 0);
    if (!PyType_Check(cls)) {
        raise_pickling_error("args[0] from __newobj__ args is not a type");
        return -1;
    }
    if (obj != nullptr) {
        PyObject *found = nullptr;
        if (Kx_LookupAttrId(obj, &KxId___class__, &found) < 0)
            return -1;
        // Compares against the object's __class__ attribute, which can differ from its real type,
        // and falls back to the type when the attribute is missing. The match is by identity, so a
        // base class or subclass is refused.
        Ref obj_class = found != nullptr ? Ref::steal(found) : Ref::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj)));
        if (obj_class.get() != cls) {
            raise_pickling_error("args[0] from __newobj__ args has the wrong class");
            return -1;
        }
    }
    // From (C, 1, 2) this gives (1, 2); from (C,) it gives an empty tuple, which is still written
    // because NEWOBJ takes both a class and a tuple off the stack.
    Ref rest = Ref::steal(PyTuple_GetSlice(argtup, 1, size));
    if (!rest)
        return -1;
    if (save(self, cls, 0) < 0 || save(self, rest.get(), 0) < 0)
        return -1;
    return Pickler_WriteByte(self, NEWOBJ);
}

}  // namespace

// args must already be a tuple, since its size is read unchecked. The shape checks and the choice
// of form come before the first write, so a value they reject adds no opcodes here.
int save_reduce(PicklerObject *self, PyObject *args, PyObject *obj) {
    Py_ssize_t size = PyTuple_GET_SIZE(args);
    if (size < 2 || size > 6) {
        raise_pickling_error("tuple returned by __reduce__ must contain 2 through 6 elements");
        return -1;
    }
    // The value is a tuple held by the caller: its items stay alive.
    PyObject *callable = PyTuple_GET_ITEM(args, 0);
    PyObject *argtup = PyTuple_GET_ITEM(args, 1);
    // Missing trailing elements read as None and become null below, so (f, ()) and (f, (), None,
    // None) are written alike.
    PyObject *state = size > 2 ? PyTuple_GET_ITEM(args, 2) : Py_None;
    PyObject *listitems = size > 3 ? PyTuple_GET_ITEM(args, 3) : Py_None;
    PyObject *dictitems = size > 4 ? PyTuple_GET_ITEM(args, 4) : Py_None;
    PyObject *state_setter = size > 5 ? PyTuple_GET_ITEM(args, 5) : Py_None;

    if (!PyCallable_Check(callable)) {
        raise_pickling_error("first item of the tuple returned by __reduce__ must be callable");
        return -1;
    }
    if (!PyTuple_Check(argtup)) {
        raise_pickling_error("second item of the tuple returned by __reduce__ must be a tuple");
        return -1;
    }
    if (state == Py_None)
        state = nullptr;
    // The element must be an iterator, not just iterable: a list is refused, iter(list) is
    // accepted.
    if (listitems == Py_None) {
        listitems = nullptr;
    } else if (!PyIter_Check(listitems)) {
        raise_pickling_error("fourth element of the tuple returned by __reduce__ must be an iterator, not %s",
                             Py_TYPE(listitems)->tp_name);
        return -1;
    }
    if (dictitems == Py_None) {
        dictitems = nullptr;
    } else if (!PyIter_Check(dictitems)) {
        raise_pickling_error("fifth element of the tuple returned by __reduce__ must be an iterator, not %s",
                             Py_TYPE(dictitems)->tp_name);
        return -1;
    }
    if (state_setter == Py_None) {
        state_setter = nullptr;
    } else if (!PyCallable_Check(state_setter)) {
        raise_pickling_error("sixth element of the tuple returned by __reduce__ must be a function, not %s",
                             Py_TYPE(state_setter)->tp_name);
        return -1;
    }

    ReduceForm form;
    if (choose_form(self, callable, &form) < 0)
        return -1;
    int status;
    switch (form) {
    case ReduceForm::NewObjEx:
        status = save_newobj_ex(self, argtup);
        break;
    case ReduceForm::NewObj:
        status = save_newobj(self, argtup, obj);
        break;
    default:
        status = (save(self, callable, 0) < 0 || save(self, argtup, 0) < 0) ? -1 : Pickler_WriteByte(self, REDUCE);
        break;
    }
    if (status < 0)
        return -1;
    return save_reduce_tail(self, obj, listitems, dictitems, state, state_setter);
}

// Expects the newly created object on top of the unpickler's stack and leaves the finished one
// there. A null obj gets no memo entry, and its state goes through BUILD even when a setter is
// given.
int save_reduce_tail(PicklerObject *self, PyObject *obj, PyObject *listitems, PyObject *dictitems, PyObject *state,
                     PyObject *state_setter) {
    if (obj != nullptr) {
        if (PyMemoTable_Find(self->memo, obj) >= 0) {
            // obj was written in full while its own arguments were written:
            // drop the copy just built and fetch the first one.
            if (Pickler_WriteByte(self, POP) < 0)
                return -1;
            return memo_get(self, obj);
        }
        // Must precede the items and the state: a state that contains obj then finds it in the
        // memo instead of recursing into it again.
        if (memo_put(self, obj) < 0)
            return -1;
    }

    if (listitems != nullptr && batch_list(self, listitems) < 0)
        return -1;
    if (dictitems != nullptr && batch_dict(self, dictitems) < 0)
        return -1;
    if (state == nullptr)
        return 0;
    if (state_setter != nullptr && obj != nullptr) {
        // setter(obj, state), its result discarded.
        if (save(self, state_setter, 0) < 0 || save(self, obj, 0) < 0 || save(self, state, 0) < 0)
            return -1;
        // The stack holds the object, setter, obj, state. TUPLE2 pairs the last two, REDUCE calls
        // the setter, and POP drops the result, so the object is on top again.
        const char ops[3] = {static_cast<char>(TUPLE2), static_cast<char>(REDUCE), static_cast<char>(POP)};
        return Pickler_WriteOps(self, ops, 3);
    }
    if (save(self, state, 0) < 0)
        return -1;
    return Pickler_WriteByte(self, BUILD);
}

// Reads two items ahead to tell a lone item from a batch. With 1001 items, the first round writes
// 1000 between MARK and APPENDS, and the second finds one left and writes it with APPEND.
int batch_list(PicklerObject *self, PyObject *iter) {
    Ref item;
    int more;
    if (self->protocol == 0) {
        while ((more = next_item(iter, item)) > 0)
            if (save(self, item.get(), 0) < 0 || Pickler_WriteByte(self, APPEND) < 0)
                return -1;
        return more;
    }
    for (;;) {
        Ref first;
        // Here more is 0 at the end or -1 on error, which is also the status to return. An empty
        // iterator, or one that ends exactly on a batch boundary, writes nothing further.
        if ((more = next_item(iter, first)) <= 0)
            return more;
        if ((more = next_item(iter, item)) < 0)
            return -1;
        if (more == 0) {
            // a lone item needs no mark
            if (save(self, first.get(), 0) < 0)
                return -1;
            return Pickler_WriteByte(self, APPEND);
        }
        if (Pickler_WriteByte(self, MARK) < 0 || save(self, first.get(), 0) < 0 || save(self, item.get(), 0) < 0)
            return -1;
        first.reset();
        Py_ssize_t n = 2;
        while (n < BATCH_SIZE) {
            if ((more = next_item(iter, item)) < 0)
                return -1;
            if (more == 0)
                break;
            if (save(self, item.get(), 0) < 0)
                return -1;
            n++;
        }
        if (Pickler_WriteByte(self, APPENDS) < 0)
            return -1;
        // A short batch means the iterator has already reported its end, so it is not asked again.
        if (n < BATCH_SIZE)
            return 0;
    }
}

// Batches like batch_list, but in pairs. n starts at 1 because only the first pair is written
// before the loop, with the second waiting in item.
int batch_dict(PicklerObject *self, PyObject *iter) {
    Ref item;
    int more;
    if (self->protocol == 0) {
        while ((more = next_item(iter, item)) > 0)
            if (check_pair(item.get()) < 0 || save_pair(self, item.get()) < 0 || Pickler_WriteByte(self, SETITEM) < 0)
                return -1;
        return more;
    }
    for (;;) {
        Ref first;
        if ((more = next_item(iter, first)) <= 0)
            return more;
        if (check_pair(first.get()) < 0)
            return -1;
        if ((more = next_item(iter, item)) < 0)
            return -1;
        if (more == 0) {
            if (save_pair(self, first.get()) < 0)
                return -1;
            return Pickler_WriteByte(self, SETITEM);
        }
        if (Pickler_WriteByte(self, MARK) < 0 || save_pair(self, first.get()) < 0)
            return -1;
        first.reset();
        Py_ssize_t n = 1;
        // `item` holds the next pair, checked as it is written.
        while (more > 0) {
            if (check_pair(item.get()) < 0 || save_pair(self, item.get()) < 0)
                return -1;
            // The break comes before another fetch, since a pair read here would be lost when the
            // next round reads its own. With 1001 pairs, n reaches 1000 and the last pair stays in
            // the iterator for a SETITEM of its own.
            if (++n == BATCH_SIZE)
                break;
            if ((more = next_item(iter, item)) < 0)
                return -1;
        }
        if (Pickler_WriteByte(self, SETITEMS) < 0)
            return -1;
        if (n < BATCH_SIZE)
            return 0;
    }
}
