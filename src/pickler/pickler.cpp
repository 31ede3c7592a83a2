// The Pickler type: construction, dump, attributes and collector support.
#include "pickler/pickler.h"
#include "pickler/output.h"
#include "pickler/memo_proxy.h"
#include "format/opcodes.h"
#include "format/protocol.h"
#include "module/exports.h"
#include "module/args.h"
#include "module/state.h"

#include <structmember.h>

// `write` is looked up on the file, the other three on the Pickler itself, so methods of a
// subclass are found too. `persistent_id` and `dispatch_table` are read once in `__init__`,
// `reducer_override` anew at the start of each dump.
KX_IDENTIFIER(reducer_override);
KX_IDENTIFIER(persistent_id);
KX_IDENTIFIER(dispatch_table);
KX_IDENTIFIER(write);

// Null or None gives the default and a negative number the highest protocol, so -1 becomes
// HIGHEST_PROTOCOL while HIGHEST_PROTOCOL + 1 raises ValueError. `*protocol` is written only on
// success.
int Pickler_ResolveProtocol(PyObject *protocol_obj, int *protocol) {
    if (protocol_obj == nullptr || protocol_obj == Py_None) {
        *protocol = DEFAULT_PROTOCOL;
        return 0;
    }
    long value = PyLong_AsLong(protocol_obj);
    // -1 is both a legal argument and the error return of PyLong_AsLong; only a pending exception
    // tells them apart.
    if (value == -1 && PyErr_Occurred())
        return -1;
    if (value < 0) {
        value = HIGHEST_PROTOCOL;
    } else if (value > HIGHEST_PROTOCOL) {
        PyErr_Format(PyExc_ValueError, "pickle protocol must be <= %d", HIGHEST_PROTOCOL);
        return -1;
    }
    *protocol = static_cast<int>(value);
    return 0;
}

// Guards the entry points that would disturb a running dump: `__init__`, `dump` and `clear_memo`.
// Python code run by a dump, such as a hook or the file's write(), can call back into the same
// Pickler, and gets a RuntimeError here.
int Pickler_CheckNotDumping(PicklerObject *self) {
    if (self->dumping) {
        PyErr_Format(PyExc_RuntimeError, "this %.200s is already dumping and cannot be re-entered",
                     Py_TYPE(self)->tp_name);
        return -1;
    }
    return 0;
}

// Only the `write` attribute is kept, not the file. When the lookup fails or finds nothing, the
// previous `write` stays in place.
int Pickler_SetFileWrite(PicklerObject *self, PyObject *file) {
    PyObject *write = nullptr;
    if (Kx_LookupAttrId(file, &KxId_write, &write) < 0)
        return -1;
    if (write == nullptr) {
        PyErr_SetString(PyExc_TypeError, "file must have a 'write' attribute");
        return -1;
    }
    // The new value is stored before the old one is released, because that release can run Python
    // code that looks at the Pickler.
    Py_XSETREF(self->write, write);
    return 0;
}

namespace {

// Sets a field, releasing what it held only after the field no longer shows it.
inline void set_field(PyObject **field, PyObject *value) {
    // Takes over the caller's reference to `value`, so a borrowed object needs an incref first. A
    // null `value` empties the field.
    PyObject *old = *field;
    *field = value;
    Py_XDECREF(old);
}

// Ends a dump that may have deferred memo entries. Their keys are borrowed,
// which is sound only while this dump holds the Pickler alone: when Python
// code has kept a reference to it, the entries get their references now
// (after a success they are still alive: no code has run since they were
// made) or, after a failure, when a finalizer may have run, the memo is
// emptied instead.
void end_deferring(PicklerObject *self, bool ok) {
    // Deferral is switched off before the early returns below, so no path leaves it on after the
    // dump.
    self->memo_defer = self->defer_now = 0;
    self->sole_obj = self->held_item = nullptr;
    PyMemoTable *memo = self->memo;
    if (memo == nullptr || memo->deferred == 0 || Py_REFCNT(self) == 1)
        return;
    // Falls through to emptying the memo when the dump failed, or when the entries could not be
    // given their references.
    if (ok && PyMemoTable_IndexDeferred(memo) == 0)
        return;
    // After a failed dump its exception is still pending. It is set aside while the memo is
    // cleared, so that the caller sees the dump's error and not one from the clearing.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyMemoTable_Clear(memo) < 0)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace

// Writes one whole pickle into the output buffer: the protocol header, the object, then STOP. The
// buffer must be fresh on entry, and what remains in it at the end is the caller's to flush, as
// Pickler_dump does. Both exits switch framing off and drop the override.
int Pickler_DumpSequence(PicklerObject *self, PyObject *obj) {
    // A failed dump in fast mode can leave its depth and seen-set behind; a
    // stale entry would report a cycle that is not there.
    if (self->fast_depth != 0 || (self->fast_seen != nullptr && PyDict_GET_SIZE(self->fast_seen) != 0)) {
        self->fast_depth = 0;
        set_field(&self->fast_seen, nullptr);
    }

    self->default_newobj = 0;
    // Read again for each dump, since the Pickler may be reused from another thread or after the
    // recursion limit has changed.
    self->tstate = PyThreadState_Get();
    self->recursion_limit = Py_GetRecursionLimit();

    PyObject *override = nullptr;
    if (Kx_LookupAttrId(reinterpret_cast<PyObject *>(self), &KxId_reducer_override, &override) < 0)
        goto error;
    // A method of a subclass arrives here bound, and so holds the Pickler that holds it. Both
    // exits clear the field, which ends that cycle with the dump.
    set_field(&self->reducer_override, override);

    // Protocols 0 and 1 have no header. From 4 on, framing starts only after these two bytes, so
    // they stay outside the first frame: in a fresh buffer the frame header takes offsets 2 to 10
    // and its payload starts at 11.
    if (self->protocol >= 2) {
        char header[2] = {static_cast<char>(PROTO), static_cast<char>(self->protocol)};
        if (Pickler_Write(self, header, 2) < 0)
            goto error;
        if (self->protocol >= 4)
            self->framing = 1;
    }
    // Only a dump into memory with no hooks can defer memo entries: a file's
    // write, a hook or fast mode could run code between any two objects.
    self->memo_defer = self->write == nullptr && self->persid_func == nullptr && self->reducer_override == nullptr &&
                       self->dispatch_table == nullptr && !self->fast && self->bin && self->memo != nullptr;
    self->defer_now = self->memo_defer;
    self->held_item = nullptr;
    // STOP is written only if the object was, and while framing is on it goes into the last open
    // frame.
    if (save(self, obj, 0) < 0 || Pickler_WriteByte(self, STOP) < 0)
        goto error;
    // Must come before the override is released below: that release can run Python code, and the
    // deferred keys are still borrowed until this call.
    end_deferring(self, true);
    // Closes the last frame. With a 2-byte payload under protocol 4 the buffer holds 2 + 9 + 2 =
    // 13 bytes; 2 is below FRAME_MIN_PAYLOAD, so the header is cut out and 4 bytes remain.
    Pickler_CommitFrame(self);
    self->framing = 0;
    set_field(&self->reducer_override, nullptr);
    return 0;

// The partial output and any open frame stay as they are; Pickler_ClearBuffer resets both when
// Pickler_dump starts again.
error:
    end_deferring(self, false);
    self->framing = 0;
    set_field(&self->reducer_override, nullptr);
    return -1;
}

// Makes a Pickler without a file: `write` is null, so frame boundaries commit frames but flush
// nothing, and the output gathers in memory. Returns a new reference, or null with an exception
// set.
PicklerObject *Pickler_NewTemporary() {
    PicklerObject *self = PyObject_GC_New(PicklerObject, &Pickler_Type);
    if (self == nullptr)
        return nullptr;
    // PyObject_GC_New does not zero the fields. Each one that deallocation or a dump reads needs a
    // value here, before the first exit that drops the object; a field added to the struct belongs
    // in this list too.
    self->memo = nullptr;
    self->persid_func = nullptr;
    self->persid_self = nullptr;
    self->dispatch_table = nullptr;
    self->reducer_override = nullptr;
    self->write = nullptr;
    self->out_buffer = nullptr;
    self->out_len = 0;
    self->out_capacity = PICKLER_INITIAL_CAPACITY;
    self->protocol = 0;
    self->bin = 0;
    self->framing = 0;
    self->frame_header_pos = -1;
    self->fast = 0;
    self->fast_depth = 0;
    self->fix_imports = 0;
    self->fast_seen = nullptr;
    self->buffer_callback = nullptr;
    // Busy from the start: Python code run while the module function sets it
    // up (a `write` property) can reach it through the collector, and must
    // not initialise it under the set-up.
    self->dumping = 1;
    self->tstate = nullptr;
    self->recursion_limit = 0;
    self->spare_buffer = nullptr;
    self->ready = 0;  // set up by the module functions, not by __init__
    self->default_newobj = 0;
    self->memo_defer = 0;
    self->defer_now = 0;
    self->sole_obj = nullptr;
    self->held_item = nullptr;
    self->memo = PyMemoTable_New();
    if (self->memo == nullptr) {
        // Deallocation copes with this half-built object: the pointers are null or valid, and
        // untracking an object that was never tracked does nothing.
        Py_DECREF(self);
        return nullptr;
    }
    self->out_buffer = PyBytes_FromStringAndSize(nullptr, self->out_capacity);
    if (self->out_buffer == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    // Tracked last, so that the collector cannot traverse the object before its fields are set.
    PyObject_GC_Track(self);
    return self;
}

namespace {

int Pickler_traverse(PicklerObject *self, visitproc visit, void *arg) {
    // the memoized objects first: an object that refers back to the Pickler
    // which wrote it makes a cycle through the memo
    if (self->memo != nullptr) {
        int status = PyMemoTable_Traverse(self->memo, visit, arg);
        if (status != 0)
            return status;
    }
    // The two byte buffers are left out because bytes objects refer to nothing and cannot be part
    // of a cycle. `persid_self` is left out because it is a borrowed pointer; visiting it would
    // count a reference that does not exist.
    Py_VISIT(self->write);
    Py_VISIT(self->persid_func);
    Py_VISIT(self->dispatch_table);
    Py_VISIT(self->fast_seen);
    Py_VISIT(self->reducer_override);
    Py_VISIT(self->buffer_callback);
    return 0;
}

// Shared by the collector's clear, by deallocation and by a repeated `__init__`. Py_CLEAR nulls
// each field before releasing its object, so code run by a release never finds a dangling pointer.
void release_fields(PicklerObject *self) {
    Py_CLEAR(self->out_buffer);
    Py_CLEAR(self->spare_buffer);
    Py_CLEAR(self->write);
    Py_CLEAR(self->persid_func);
    Py_CLEAR(self->dispatch_table);
    Py_CLEAR(self->fast_seen);
    Py_CLEAR(self->reducer_override);
    Py_CLEAR(self->buffer_callback);
    // Detached before it is destroyed: dropping the memoized objects can run finalizers, and these
    // should find no memo rather than one being torn down.
    PyMemoTable *memo = self->memo;
    self->memo = nullptr;
    PyMemoTable_Del(memo);
}

// Leaves a Pickler that is alive but unusable: `write` and `memo` are null, which Pickler_dump
// checks for.
int Pickler_clear(PicklerObject *self) {
    release_fields(self);
    return 0;
}

void Pickler_dealloc(PicklerObject *self) {
    // Untracked first, so that a collection set off by the releases below does not traverse a
    // dying object.
    PyObject_GC_UnTrack(self);
    release_fields(self);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

// A fresh object has a buffer capacity and no open frame, so that nothing it
// is asked to do before a successful __init__ runs on a zero capacity.
PyObject *Pickler_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // The allocation is zero-filled, so pointers start null and `ready` starts at 0; only the
    // fields whose resting value is not zero are set by hand.
    PyObject *obj = PyType_GenericNew(type, args, kwds);
    if (obj == nullptr)
        return nullptr;
    auto *self = reinterpret_cast<PicklerObject *>(obj);
    self->out_capacity = PICKLER_INITIAL_CAPACITY;
    self->frame_header_pos = -1;
    return obj;
}

// May run more than once on the same object. A Pickler that already has a file is emptied first,
// memo included, and then built up again; a failure partway returns -1 with `init.done` unset.
int Pickler_init(PicklerObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"file", "protocol", "fix_imports", "buffer_callback", nullptr};
    PyObject *file = nullptr;
    PyObject *protocol_obj = Py_None;
    PyObject *fix_imports_obj = Py_True;
    PyObject *buffer_callback = Py_None;
    static KwParser parser = {"O|OOO:Pickler", kwlist};
    if (!Kx_ParseTupleAndKeywords(args, kwds, &parser, &file, &protocol_obj, &fix_imports_obj, &buffer_callback))
        return -1;
    if (Pickler_CheckNotDumping(self) < 0)
        return -1;
    int fix_imports = PyObject_IsTrue(fix_imports_obj);
    if (fix_imports < 0)
        return -1;
    // Hold the arguments: clearing the old state below may run finalizers.
    Ref hold_file = Ref::borrow(file), hold_protocol = Ref::borrow(protocol_obj),
        hold_callback = Ref::borrow(buffer_callback);
    InitScope init(self->ready);

    // A null `write` means no earlier call got as far as the file, so a memo or buffer that is
    // already there can be used as it is.
    if (self->write != nullptr)
        Pickler_clear(self);

    int protocol;
    if (Pickler_ResolveProtocol(protocol_obj, &protocol) < 0)
        return -1;
    self->protocol = protocol;
    // Protocol 0 is the text format, hence `bin` from 1 up. Name mapping for Python 2 matters only
    // below 3: with `fix_imports` true, protocol 2 gives 1 and protocol 4 gives 0.
    self->bin = protocol > 0;
    self->fix_imports = fix_imports && protocol < 3;

    if (Pickler_SetFileWrite(self, file) < 0)
        return -1;

    if (buffer_callback != Py_None) {
        // Tests the resolved protocol, so a callback passed without a protocol is refused when the
        // default is below 5.
        if (self->protocol < 5) {
            PyErr_SetString(PyExc_ValueError, "buffer_callback needs protocol >= 5");
            return -1;
        }
        Py_INCREF(buffer_callback);
        set_field(&self->buffer_callback, buffer_callback);
    } else {
        set_field(&self->buffer_callback, nullptr);
    }

    if (self->memo == nullptr) {
        self->memo = PyMemoTable_New();
        if (self->memo == nullptr)
            return -1;
    }

    self->out_len = 0;
    // Capacity and buffer are set together. After a clear the old capacity may still be that of a
    // grown buffer, and appends trust it when they write.
    if (self->out_buffer == nullptr) {
        self->out_capacity = PICKLER_INITIAL_CAPACITY;
        self->out_buffer = PyBytes_FromStringAndSize(nullptr, self->out_capacity);
        if (self->out_buffer == nullptr)
            return -1;
    }

    self->fast = 0;
    self->fast_depth = 0;
    set_field(&self->fast_seen, nullptr);

    PyObject *persid = nullptr;
    // On a plain Pickler this reaches the getter below, which raises AttributeError while no hook
    // is set, so the hook stays null.
    if (Kx_LookupAttrId(reinterpret_cast<PyObject *>(self), &KxId_persistent_id, &persid) < 0)
        return -1;
    if (persid != nullptr && PyMethod_Check(persid) &&
        PyMethod_GET_SELF(persid) == reinterpret_cast<PyObject *>(self)) {
        // Keep the plain function: a bound method would make the Pickler hold itself.
        PyObject *func = PyMethod_GET_FUNCTION(persid);
        // The function is borrowed from the bound method, so it needs its own reference before the
        // method is released.
        Py_INCREF(func);
        Py_DECREF(persid);
        // Borrowed on purpose: a counted reference would be the self-cycle avoided above. Non-null
        // also tells the getter that the function must be bound again.
        self->persid_self = reinterpret_cast<PyObject *>(self);
        set_field(&self->persid_func, func);
    } else {
        // A static method, a plain function or a method of another object is kept as found and
        // called without the Pickler.
        self->persid_self = nullptr;
        set_field(&self->persid_func, persid);
    }

    PyObject *table = nullptr;
    if (Kx_LookupAttrId(reinterpret_cast<PyObject *>(self), &KxId_dispatch_table, &table) < 0)
        return -1;
    set_field(&self->dispatch_table, table);
    // Reached only when each step has succeeded.
    init.done = true;
    return 0;
}

PyObject *Pickler_dump(PicklerObject *self, PyObject *obj) {
    // `ready` alone is not enough: the collector's clear can null `write` and `memo` on an object
    // that was initialised.
    if (!self->ready || self->write == nullptr || self->memo == nullptr)
        return raise_pickling_error("Pickler.__init__() was not called by %s.__init__()", Py_TYPE(self)->tp_name);
    if (Pickler_CheckNotDumping(self) < 0)
        return nullptr;
    // Hooks and write() can drop the last outside reference to the Pickler or to the object, and
    // both are used until the end.
    Ref hold_self = Ref::borrow(reinterpret_cast<PyObject *>(self));
    Ref hold_obj = Ref::borrow(obj);
    self->dumping = 1;
    int status = -1;
    // The order matters: the flush that ended the previous dump left no output buffer, so a fresh
    // one must exist before anything is written. The first step to fail stops the rest.
    if (Pickler_ClearBuffer(self) == 0 && Pickler_DumpSequence(self, obj) == 0 && Pickler_FlushToFile(self) == 0)
        status = 0;
    // The spare serves only to reuse memory between flushes of one dump, so an idle Pickler does
    // not keep it.
    Py_CLEAR(self->spare_buffer);
    // Reset after failures too, or each later dump would be refused as re-entrant.
    self->dumping = 0;
    if (status < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *Pickler_clear_memo(PicklerObject *self, PyObject *) {
    // mid-dump, the writer would number from 0 again while the reader goes on
    if (Pickler_CheckNotDumping(self) < 0)
        return nullptr;
    // Before `__init__` there may be no memo, and clearing then succeeds without doing anything.
    if (self->memo != nullptr && PyMemoTable_Clear(self->memo) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Adds up the instance, using the actual type's basic size so that a subclass counts its own
// fields, then the memo table and the output buffer if present.
PyObject *Pickler_sizeof(PicklerObject *self, PyObject *) {
    Py_ssize_t size = Py_TYPE(self)->tp_basicsize;
    if (self->memo != nullptr)
        size += PyMemoTable_SizeOf(self->memo);
    if (self->out_buffer != nullptr) {
        Ref buffer = Ref::borrow(self->out_buffer);
        Py_ssize_t s = Kx_SizeOfUntracked(buffer.get());
        if (s == -1)
            return nullptr;
        size += s;
    }
    return PyLong_FromSsize_t(size);
}

// Undoes the split made in `__init__`: a stored plain function is bound to the Pickler again, so
// callers see an ordinary method. Other callables are returned unchanged.
PyObject *Pickler_get_persid(PicklerObject *self, void *) {
    if (self->persid_func == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "persistent_id");
        return nullptr;
    }
    if (self->persid_self != nullptr)
        return PyMethod_New(self->persid_func, self->persid_self);
    Py_INCREF(self->persid_func);
    return self->persid_func;
}

int Pickler_set_persid(PicklerObject *self, PyObject *value, void *) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "attribute deletion is not supported");
        return -1;
    }
    if (!PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "persistent_id must be a callable taking one argument");
        return -1;
    }
    // An assigned callable takes only the object, so the getter must not bind it to the Pickler.
    self->persid_self = nullptr;
    Py_INCREF(value);
    set_field(&self->persid_func, value);
    return 0;
}

PyMethodDef Pickler_methods[] = {
    {"dump", reinterpret_cast<PyCFunction>(Pickler_dump), METH_O,
     "dump($self, obj, /)\n--\n\nWrite a pickled representation of the given object to the open file."},
    {"clear_memo", reinterpret_cast<PyCFunction>(Pickler_clear_memo), METH_NOARGS,
     "clear_memo($self, /)\n--\n\nClears the pickler's \"memo\".\n\nThe memo is the data structure that remembers "
     "which objects the\npickler has already seen, so that shared or recursive objects are\npickled by reference "
     "and not by value.  This method is useful when\nre-using picklers."},
    {"__sizeof__", reinterpret_cast<PyCFunction>(Pickler_sizeof), METH_NOARGS,
     "__sizeof__($self, /)\n--\n\nReturns size in memory, in bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// `bin` and `fast` are plain writable ints, and a dump reads them when deciding whether memo
// entries can be deferred; `__init__` resets them. T_OBJECT_EX makes a null `dispatch_table` raise
// AttributeError instead of reading as None.
PyMemberDef Pickler_members[] = {
    {const_cast<char *>("bin"), T_INT, offsetof(PicklerObject, bin), 0, nullptr},
    {const_cast<char *>("fast"), T_INT, offsetof(PicklerObject, fast), 0, nullptr},
    {const_cast<char *>("dispatch_table"), T_OBJECT_EX, offsetof(PicklerObject, dispatch_table), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char Pickler_persid_doc[] =
    "persistent_id(obj) -> ID or None\n"
    "\n"
    "Hook called with every object before it is written.  A result other\n"
    "than None is written in the object's place as its persistent ID.\n"
    "Defined as a method by a subclass, or assigned; a Pickler has none\n"
    "of its own, and reading the attribute then raises AttributeError.";

// `persistent_id` needs a getter and setter rather than a member slot, because the stored function
// may have to be bound on reading and checked on writing.
PyGetSetDef Pickler_getsets[] = {
    {const_cast<char *>("memo"), reinterpret_cast<getter>(Pickler_get_memo),
     reinterpret_cast<setter>(Pickler_set_memo), nullptr, nullptr},
    {const_cast<char *>("persistent_id"), reinterpret_cast<getter>(Pickler_get_persid),
     reinterpret_cast<setter>(Pickler_set_persid), Pickler_persid_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line up to the `--` marker is taken by the interpreter as the text signature; the help
// text starts after the blank line.
const char Pickler_doc[] =
    "Pickler(file, protocol=None, fix_imports=True, buffer_callback=None)\n"
    "--\n"
    "\n"
    "This takes a binary file for writing a pickle data stream.\n"
    "\n"
    "The optional *protocol* argument tells the pickler to use the given\n"
    "protocol; supported protocols are 0, 1, 2, 3, 4 and 5.  The default\n"
    "protocol is 4.  Specifying a negative protocol version selects the\n"
    "highest protocol version supported.\n"
    "\n"
    "The *file* argument must have a write() method that accepts a single\n"
    "bytes argument.  It can thus be a file object opened for binary\n"
    "writing, an io.BytesIO instance, or any other custom object that meets\n"
    "this interface.\n"
    "\n"
    "If *fix_imports* is True and protocol is less than 3, pickle will try\n"
    "to map the new Python 3 names to the old module names used in Python\n"
    "2, so that the pickle data stream is readable with Python 2.\n"
    "\n"
    "If *buffer_callback* is None (the default), buffer views are\n"
    "serialized into *file* as part of the pickle stream.\n"
    "\n"
    "If *buffer_callback* is not None, then it can be called any number\n"
    "of times with a buffer view.  If the callback returns a false value\n"
    "(such as None), the given buffer is out-of-band; otherwise the\n"
    "buffer is serialized in-band, i.e. inside the pickle stream.\n"
    "\n"
    "It is an error if *buffer_callback* is not None and *protocol*\n"
    "is None or smaller than 5.\n"
    "\n"
    "A subclass may define a method reducer_override(obj), which Pickler\n"
    "itself does not have.  dump() looks it up at the start of each call\n"
    "and calls it for every object that has no built-in writer (classes\n"
    "and functions included) and is not in the memo yet, before the\n"
    "dispatch table and the object's own __reduce_ex__ and __reduce__.\n"
    "It returns what __reduce__ would (a string or a tuple), or\n"
    "NotImplemented to let the object be pickled as usual.";

}  // namespace

// Only the name and size are given here; the remaining slots are assigned by name below, which
// avoids a long positional initialiser.
PyTypeObject Pickler_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "_korvex.Pickler",
    sizeof(PicklerObject),
};

namespace {
// The static object's constructor runs when the library is loaded, so the slots are filled before
// the module can use the type.
struct PicklerTypeInit {
    PicklerTypeInit() {
        PyTypeObject &t = Pickler_Type;
        t.tp_dealloc = reinterpret_cast<destructor>(Pickler_dealloc);
        // BASETYPE permits the subclasses that define hooks. HAVE_GC obliges the type to supply
        // the traverse function and a collector-aware free.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
        t.tp_doc = Pickler_doc;
        t.tp_traverse = reinterpret_cast<traverseproc>(Pickler_traverse);
        t.tp_clear = reinterpret_cast<inquiry>(Pickler_clear);
        t.tp_methods = Pickler_methods;
        t.tp_members = Pickler_members;
        t.tp_getset = Pickler_getsets;
        t.tp_init = reinterpret_cast<initproc>(Pickler_init);
        t.tp_alloc = PyType_GenericAlloc;
        t.tp_new = Pickler_new;
        // Must match the allocation: both PyType_GenericAlloc for this type and PyObject_GC_New
        // put a collector header before the object, which a plain free would miss.
        t.tp_free = PyObject_GC_Del;
    }
} pickler_type_init;
}  // namespace
