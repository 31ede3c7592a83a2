// The Unpickler type: construction, load(), attributes and collector support.
#include "unpickler/unpickler.h"
#include "unpickler/input.h"
#include "unpickler/memo.h"
#include "unpickler/tracking.h"
#include "unpickler/load_handlers.h"
#include "module/exports.h"
#include "module/state.h"
#include "module/args.h"

#include <cstring>

// Implements the Python-visible Unpickler: it validates and stores the arguments, guards against
// re-entry, and hands the actual reading to load(). Unpickler_init builds the state in a fixed
// order (input, encoding, buffers, persistent_load hook, stack and memo), and Unpickler_clear
// takes it apart for re-initialisation, deallocation and the collector alike. The loading flag
// ties the parts together: while it is set, initialisation and a second load are refused and the
// collector is shown neither stack values nor memo. _Unpickler_Create is the other way in, giving
// an instance that has a stack and memo but has not been through __init__.
KX_IDENTIFIER(persistent_load);

// encoding/errors of __init__, load and loads: a str without NUL, checked
// before anything is changed.
int check_text_argument(PyObject *value, const char *fname, const char *what, const char **out) {
    if (!PyUnicode_Check(value)) {
        Kx_BadArgument(fname, what, "str", value);
        return -1;
    }
    Py_ssize_t len;
    // The text is the str's own cached UTF-8 buffer, so the result is valid only while the caller
    // keeps the str alive.
    const char *s = PyUnicode_AsUTF8AndSize(value, &len);
    if (s == nullptr)
        return -1;
    // A NUL inside the text makes strlen stop early: a three-character str with a NUL in the
    // middle has length 3 but strlen 1. It would otherwise be cut short silently when copied as a
    // C string.
    if (static_cast<size_t>(len) != std::strlen(s)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return -1;
    }
    *out = s;
    return 0;
}

namespace {

// Indexes 0 to 31 go straight into the dense array of a fresh memo; a higher one takes the slow
// path of _Unpickler_MemoStore.
constexpr size_t MEMO_INITIAL_CAPACITY = 32;

// Takes over the caller's reference to value, which may be null. The new value is in place before
// the old one is released, because that release can run Python code that reads the field.
inline void set_field(PyObject **field, PyObject *value) {
    PyObject *old = *field;
    *field = value;
    Py_XDECREF(old);
}

// An owned NUL-terminated copy of s, or null with MemoryError.
char *copy_string(const char *s) {
    size_t len = std::strlen(s);
    char *copy = static_cast<char *>(PyMem_Malloc(len + 1));
    if (copy == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, s, len + 1);
    return copy;
}

inline void free_field(char **field) {
    char *old = *field;
    *field = nullptr;
    PyMem_Free(old);
}

// With count and capacity both back at 0, the next Unpickler_PushMark sees a full array and
// allocates a new one.
void free_marks(UnpicklerObject *self) {
    Py_ssize_t *marks = self->mark_positions;
    self->mark_positions = nullptr;
    self->mark_count = 0;
    self->mark_capacity = 0;
    PyMem_Free(marks);
}

// Leaving out references that are really held is harmless to the collector: the objects concerned
// look referenced from outside and are kept. Reporting a reference that is not held would be the
// dangerous direction.
int Unpickler_traverse(UnpicklerObject *self, visitproc visit, void *arg) {
    Py_VISIT(self->readline);
    Py_VISIT(self->readinto);
    Py_VISIT(self->read);
    Py_VISIT(self->peek);
    Py_VISIT(reinterpret_cast<PyObject *>(self->stack));
    // The stack is not a collected object: its values are visited here. While
    // a load runs its count lives in the loop and the stored one may be
    // stale; the Unpickler is held by the load then, so skipping is safe.
    if (self->stack != nullptr && !self->loading)
        for (Py_ssize_t i = 0; i < Py_SIZE(self->stack); i++)
            Py_VISIT(self->stack->items[i]);
    // The persload_self pointer is not visited because it is borrowed: it points back to this
    // object and holds no reference.
    Py_VISIT(self->persload_func);
    Py_VISIT(self->buffers);
    Py_VISIT(self->input_view.obj);
    // Nor is the memo shown while a load runs (the load holds it the same
    // way): the values of a load that no Python code has seen stay out of
    // reach of the collector's introspection (unpickler/tracking.h).
    if (self->loading)
        return 0;
    return _Unpickler_MemoTraverse(self, visit, arg);
}

// Every field is left null or zero, so running this twice, or on an object that was never
// initialised, does no harm. Afterwards Unpickler_load refuses to run, as read, stack and memo are
// null, until __init__ has succeeded again.
int Unpickler_clear(UnpicklerObject *self) {
    Py_CLEAR(self->readline);
    Py_CLEAR(self->readinto);
    Py_CLEAR(self->read);
    Py_CLEAR(self->peek);
    Py_CLEAR(self->stack);
    Py_CLEAR(self->persload_func);
    self->persload_self = nullptr;
    Py_CLEAR(self->buffers);
    _Unpickler_ReleaseInput(self);
    // The deferred list owns a reference to each of its objects, so it must be emptied here as
    // well; its objects go back to the collector before the memo drops its own references to them.
    _Unpickler_TrackDeferred(self);
    _Unpickler_MemoCleanup(self);
    free_marks(self);
    free_field(&self->line_copy);
    free_field(&self->encoding);
    free_field(&self->errors);
    return 0;
}

void Unpickler_dealloc(UnpicklerObject *self) {
    // Taken off the collector's lists first, so that a collection started by one of the releases
    // below does not visit an object whose count has already reached zero.
    PyObject_GC_UnTrack(self);
    Unpickler_clear(self);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

// The memo and stack of a fresh or re-initialised object. 0 or -1; on
// failure the old memo stays as it was.
int make_stack_and_memo(UnpicklerObject *self) {
    PyObject *stack = Pdata_create();
    if (stack == nullptr)
        return -1;
    // The new stack replaces the old one before the memo is reset, so if the reset fails the
    // object has an empty stack beside its old memo.
    set_field(reinterpret_cast<PyObject **>(&self->stack), stack);
    return _Unpickler_MemoReset(self, MEMO_INITIAL_CAPACITY);
}


int Unpickler_init(UnpicklerObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"file", "fix_imports", "encoding", "errors", "buffers", nullptr};
    PyObject *file = nullptr;
    PyObject *fix_imports_obj = Py_True;
    PyObject *encoding_obj = nullptr, *errors_obj = nullptr;
    PyObject *buffers = nullptr;
    // Only file is required and may be positional; the arguments after the $ can be given by
    // keyword only.
    static KwParser parser = {"O|$OOOO:Unpickler", kwlist};
    if (!Kx_ParseTupleAndKeywords(args, kwds, &parser, &file, &fix_imports_obj, &encoding_obj, &errors_obj,
                                  &buffers))
        return -1;
    if (Unpickler_CheckNotLoading(self) < 0)
        return -1;
    // Everything is validated before the old state is released.
    const char *encoding = "ASCII", *errors = "strict";
    if (encoding_obj != nullptr && check_text_argument(encoding_obj, "Unpickler", "argument 'encoding'", &encoding) < 0)
        return -1;
    if (errors_obj != nullptr && check_text_argument(errors_obj, "Unpickler", "argument 'errors'", &errors) < 0)
        return -1;
    // The truth test may run a __bool__ method and raise, so it belongs with the checks made while
    // the old state is still whole.
    int fix_imports = PyObject_IsTrue(fix_imports_obj);
    if (fix_imports < 0)
        return -1;
    // Hold the arguments: clearing the old state below may run finalizers.
    Ref hold_file = Ref::borrow(file), hold_encoding = Ref::borrow(encoding_obj),
        hold_errors = Ref::borrow(errors_obj), hold_buffers = Ref::borrow(buffers);
    InitScope init(self->ready);

    // A non-null read means that an input was set up before, so the old state goes first. That
    // includes any earlier persistent_load, which the lookup below then finds afresh.
    if (self->read != nullptr)
        Unpickler_clear(self);
    // A finalizer run by the clear may have started a load; refuse to go on.
    if (Unpickler_CheckNotLoading(self) < 0)
        return -1;

    if (_Unpickler_SetInputStream(self, file) < 0)
        return -1;
    if (_Unpickler_SetEncoding(self, encoding, errors) < 0)
        return -1;
    if (_Unpickler_SetBuffers(self, buffers) < 0)
        return -1;
    self->fix_imports = fix_imports;

    PyObject *hook = nullptr;
    // The lookup finds a subclass's method first, or else the getter of this type, which raises
    // AttributeError when no hook is stored. A hook that comes back null takes the else branch and
    // leaves the Unpickler without one.
    if (Kx_LookupAttrId(reinterpret_cast<PyObject *>(self), &KxId_persistent_load, &hook) < 0)
        return -1;
    // Only a method bound to this very object is taken apart. A method bound to something else, or
    // any other callable, is stored whole, since holding it does not by itself make the Unpickler
    // hold itself.
    if (hook != nullptr && Py_IS_TYPE(hook, &PyMethod_Type) &&
        PyMethod_GET_SELF(hook) == reinterpret_cast<PyObject *>(self)) {
        // Keep the plain function: a bound method would make the Unpickler hold itself.
        PyObject *func = PyMethod_GET_FUNCTION(hook);
        // The function is borrowed from the bound method, so it needs its own reference before the
        // method is released.
        Py_INCREF(func);
        Py_DECREF(hook);
        // Deliberately no new reference: a counted pointer to itself would keep the Unpickler
        // alive until a collection.
        self->persload_self = reinterpret_cast<PyObject *>(self);
        set_field(&self->persload_func, func);
    } else {
        self->persload_self = nullptr;
        set_field(&self->persload_func, hook);
    }

    if (make_stack_and_memo(self) < 0)
        return -1;
    self->stream_protocol = 0;
    // Reached only when every step has succeeded; each failure above returns before this line.
    init.done = true;
    return 0;
}

PyObject *Unpickler_load(UnpicklerObject *self, PyObject *) {
    // Catches a subclass whose __init__ does not call the base one, an initialisation that failed
    // part way, and an object already cleared by the collector.
    if (!self->ready || self->read == nullptr || self->stack == nullptr || self->memo == nullptr)
        return raise_unpickling_error("Unpickler.__init__() was not called by %s.__init__()", Py_TYPE(self)->tp_name);
    if (Unpickler_CheckNotLoading(self) < 0)
        return nullptr;
    return load(self);
}

PyObject *Unpickler_sizeof(UnpicklerObject *self, PyObject *) {
    // Taken from the actual type, so a subclass's larger instances count in full. The value stack
    // is a separate object and its slots are not added; the text copies count their final NUL, so
    // 'ASCII' adds 6 bytes.
    Py_ssize_t size = Py_TYPE(self)->tp_basicsize;
    size += _Unpickler_MemoSizeof(self);
    if (self->mark_positions != nullptr)
        size += self->mark_capacity * static_cast<Py_ssize_t>(sizeof(Py_ssize_t));
    if (self->line_copy != nullptr)
        size += static_cast<Py_ssize_t>(std::strlen(self->line_copy) + 1);
    if (self->encoding != nullptr)
        size += static_cast<Py_ssize_t>(std::strlen(self->encoding) + 1);
    if (self->errors != nullptr)
        size += static_cast<Py_ssize_t>(std::strlen(self->errors) + 1);
    return PyLong_FromSsize_t(size);
}

PyObject *Unpickler_get_persload(UnpicklerObject *self, void *) {
    if (self->persload_func == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "persistent_load");
        return nullptr;
    }
    // A hook defined as a method was stored as a plain function, so each read binds it again; the
    // new method holds a reference to the Unpickler only as long as the caller keeps it.
    if (self->persload_self != nullptr)
        return PyMethod_New(self->persload_func, self->persload_self);
    Py_INCREF(self->persload_func);
    return self->persload_func;
}

int Unpickler_set_persload(UnpicklerObject *self, PyObject *value, void *) {
    // Python signals del on the attribute by passing null here.
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "attribute deletion is not supported");
        return -1;
    }
    if (!PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "persistent_load must be a callable taking one argument");
        return -1;
    }
    Py_INCREF(value);
    // Cleared together with the change of function, so the getter returns the assigned callable as
    // it is and does not bind it to the Unpickler.
    self->persload_self = nullptr;
    set_field(&self->persload_func, value);
    return 0;
}

// find_class takes an argument array and a count, which does not match PyCFunction; the cast
// through a plain function pointer keeps the compiler from warning, and METH_FASTCALL makes the
// interpreter call it with the right signature.
PyMethodDef Unpickler_methods[] = {
    {"load", reinterpret_cast<PyCFunction>(Unpickler_load), METH_NOARGS,
     "load($self, /)\n--\n\nLoad a pickle.\n\n"
     "Read a pickled object representation from the open file object given\n"
     "in the constructor, and return the reconstituted object hierarchy\n"
     "specified therein."},
    {"find_class", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Unpickler_find_class)),
     METH_FASTCALL, Unpickler_find_class_doc},
    {"__sizeof__", reinterpret_cast<PyCFunction>(Unpickler_sizeof), METH_NOARGS,
     "__sizeof__($self, /)\n--\n\nReturns size in memory, in bytes."},
    {nullptr, nullptr, 0, nullptr},
};

const char Unpickler_persload_doc[] =
    "persistent_load(pid) -> object\n"
    "\n"
    "Hook called with each persistent ID that the stream holds (PERSID,\n"
    "BINPERSID); it returns the object that the ID stands for.  Defined\n"
    "as a method by a subclass, or assigned; an Unpickler has none of its\n"
    "own, and reading the attribute then raises AttributeError.";

// These descriptors sit on the base type, so a persistent_load method in a subclass comes first in
// attribute lookup and hides the getter.
PyGetSetDef Unpickler_getsets[] = {
    {"memo", reinterpret_cast<getter>(Unpickler_get_memo), reinterpret_cast<setter>(Unpickler_set_memo), nullptr,
     nullptr},
    {"persistent_load", reinterpret_cast<getter>(Unpickler_get_persload),
     reinterpret_cast<setter>(Unpickler_set_persload), Unpickler_persload_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char Unpickler_doc[] =
    "Unpickler(file, *, fix_imports=True, encoding='ASCII', errors='strict',\n"
    "          buffers=())\n"
    "--\n"
    "\n"
    "This takes a binary file for reading a pickle data stream.\n"
    "\n"
    "The protocol version of the pickle is detected automatically, so no\n"
    "protocol argument is needed.  Bytes past the pickled object's\n"
    "representation are ignored.\n"
    "\n"
    "The argument *file* must have two methods, a read() method that takes\n"
    "an integer argument, and a readline() method that requires no\n"
    "arguments.  Both methods should return bytes.  Thus *file* can be a\n"
    "binary file object opened for reading, an io.BytesIO object, or any\n"
    "other custom object that meets this interface.\n"
    "\n"
    "Optional keyword arguments are *fix_imports*, *encoding* and *errors*,\n"
    "which are used to control compatibility support for pickle stream\n"
    "generated by Python 2.  If *fix_imports* is True, pickle will try to\n"
    "map the old Python 2 names to the new names used in Python 3.  The\n"
    "*encoding* and *errors* tell pickle how to decode 8-bit string\n"
    "instances pickled by Python 2; these default to 'ASCII' and 'strict',\n"
    "respectively.  The *encoding* can be 'bytes' to read these 8-bit\n"
    "string instances as bytes objects.\n"
    "\n"
    "The optional *buffers* argument is an iterable of the out-of-band\n"
    "buffers, in the order the stream asks for them with NEXT_BUFFER.";

}  // namespace

// The generic allocator zeroes the instance and tracks it before __init__ runs, so traverse, clear
// and load must all cope with null fields. The collector flag also requires tp_free to be the
// collector's own free function.
PyTypeObject Unpickler_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "_korvex.Unpickler",                              // tp_name
    sizeof(UnpicklerObject),                          // tp_basicsize
    0,                                                // tp_itemsize
    reinterpret_cast<destructor>(Unpickler_dealloc),  // tp_dealloc
    0,                                                // tp_vectorcall_offset
    nullptr,                                          // tp_getattr
    nullptr,                                          // tp_setattr
    nullptr,                                          // tp_as_async
    nullptr,                                          // tp_repr
    nullptr,                                          // tp_as_number
    nullptr,                                          // tp_as_sequence
    nullptr,                                          // tp_as_mapping
    nullptr,                                          // tp_hash
    nullptr,                                          // tp_call
    nullptr,                                          // tp_str
    nullptr,                                          // tp_getattro
    nullptr,                                          // tp_setattro
    nullptr,                                          // tp_as_buffer
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,  // tp_flags
    Unpickler_doc,                                    // tp_doc
    reinterpret_cast<traverseproc>(Unpickler_traverse),  // tp_traverse
    reinterpret_cast<inquiry>(Unpickler_clear),       // tp_clear
    nullptr,                                          // tp_richcompare
    0,                                                // tp_weaklistoffset
    nullptr,                                          // tp_iter
    nullptr,                                          // tp_iternext
    Unpickler_methods,                                // tp_methods
    nullptr,                                          // tp_members
    Unpickler_getsets,                                // tp_getset
    nullptr,                                          // tp_base
    nullptr,                                          // tp_dict
    nullptr,                                          // tp_descr_get
    nullptr,                                          // tp_descr_set
    0,                                                // tp_dictoffset
    reinterpret_cast<initproc>(Unpickler_init),       // tp_init
    PyType_GenericAlloc,                              // tp_alloc
    PyType_GenericNew,                                // tp_new
    PyObject_GC_Del,                                  // tp_free
};

// Initialisation needs this as much as load() does: a hook that called __init__ on its own
// Unpickler would release the stack and memo the running load is using.
int Unpickler_CheckNotLoading(UnpicklerObject *self) {
    if (self->loading) {
        PyErr_Format(PyExc_RuntimeError, "this %.200s is already loading and cannot be re-entered",
                     Py_TYPE(self)->tp_name);
        return -1;
    }
    return 0;
}

int _Unpickler_SetEncoding(UnpicklerObject *self, const char *encoding, const char *errors) {
    // Both copies are made before either field changes, so a failure keeps the old pair intact,
    // and the arguments may even point into the old strings.
    char *enc = copy_string(encoding);
    if (enc == nullptr)
        return -1;
    char *err = copy_string(errors);
    if (err == nullptr) {
        PyMem_Free(enc);
        return -1;
    }
    free_field(&self->encoding);
    free_field(&self->errors);
    self->encoding = enc;
    self->errors = err;
    return 0;
}

int _Unpickler_SetBuffers(UnpicklerObject *self, PyObject *buffers) {
    PyObject *it = nullptr;
    // Null and None both store no iterator. Anything else must be iterable, and if it is not, the
    // error leaves the previous iterator in place.
    if (buffers != nullptr && buffers != Py_None) {
        it = PyObject_GetIter(buffers);
        if (it == nullptr)
            return -1;
    }
    set_field(&self->buffers, it);
    return 0;
}

// The hook lookup of __init__ is not done here, so persload_func stays null, and ready stays 0, so
// the Python-level load method refuses this object.
UnpicklerObject *_Unpickler_Create() {
    UnpicklerObject *self = PyObject_GC_New(UnpicklerObject, &Unpickler_Type);
    if (self == nullptr)
        return nullptr;
    // Every field but the header starts null or zero, as from the generic allocator.
    std::memset(reinterpret_cast<char *>(self) + sizeof(PyObject), 0, sizeof(UnpicklerObject) - sizeof(PyObject));
    // Busy from the start: Python code run while the module function sets it
    // up (file attributes, iter(buffers)) can reach it through the collector,
    // and must not initialise it under the set-up. load() clears the flag.
    self->loading = 1;
    // Tracking must wait until the fields are zeroed, because the collector may call traverse from
    // here on and PyObject_GC_New leaves them uninitialised.
    PyObject_GC_Track(self);
    if (make_stack_and_memo(self) < 0) {
        // The release runs the normal deallocation, which copes with whatever part of the stack
        // and memo was made.
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}
