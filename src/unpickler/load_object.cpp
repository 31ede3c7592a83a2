// Object-construction opcodes: globals, instances, reduction, state, extension codes, persistent ids.
#include <cstdint>

#include "module/call.h"
#include "module/state.h"
#include "module/type_verdict.h"
#include "unpickler/input.h"
#include "unpickler/load_handlers.h"
#include "unpickler/tracking.h"

namespace {

KX_IDENTIFIER(find_class);
KX_IDENTIFIER(__getinitargs__);
KX_IDENTIFIER(__new__);
KX_IDENTIFIER(__setstate__);
KX_IDENTIFIER(__dict__);

// Class lookup goes through the attribute, looked up afresh each time, so that
// a subclass or instance override decides what a stream may name.
PyObject *call_find_class(UnpicklerObject *self, PyObject *module_name, PyObject *global_name) {
    return Kx_CallMethodIdObjArgs(reinterpret_cast<PyObject *>(self), &KxId_find_class, module_name,
                                  global_name, nullptr);
}

// One name line of GLOBAL or INST, without its newline. A line holding only
// the newline (or none) is truncated data.
PyObject *read_name_line(UnpicklerObject *self, bool ascii) {
    char *s;
    Py_ssize_t len = _Unpickler_Readline(self, &s);
    if (len < 0)
        return nullptr;
    if (len < 2) {
        bad_readline();
        return nullptr;
    }
    return ascii ? PyUnicode_DecodeASCII(s, len - 1, "strict") : PyUnicode_DecodeUTF8(s, len - 1, "strict");
}

// An instance of cls from INST or OBJ. Without arguments a class is made by
// its __new__ alone, as old-style instances were, unless it asks for its
// initialiser through __getinitargs__.
PyObject *instantiate(PyObject *cls, PyObject *args) {
    if (PyTuple_GET_SIZE(args) == 0 && PyType_Check(cls)) {
        PyObject *initargs;
        if (Kx_LookupAttrId(cls, &KxId___getinitargs__, &initargs) < 0)
            return nullptr;
        if (initargs == nullptr)
            return Kx_CallMethodIdOneArg(cls, &KxId___new__, cls);
        Py_DECREF(initargs);
    }
    return PyObject_CallObject(cls, args);
}

PyObject *persistent_load_missing() {
    return raise_unpickling_error(
        "A load persistent id instruction was encountered,\n"
        "but no persistent_load function was specified.");
}

// Calls the hook on pid and pushes the result. The hook may replace itself
// while it runs, so it is held for the call.
int call_persistent_load(UnpicklerObject *self, PyObject *pid) {
    Ref func = Ref::borrow(self->persload_func);
    if (!func) {
        persistent_load_missing();
        return -1;
    }
    Ref owner = Ref::borrow(self->persload_self);
    PyObject *obj = call_method(func.get(), owner.get(), pid);
    return Pdata_push_owned(self->stack, obj);
}

// Applies a state dict to the instance's __dict__ (items) or to its attributes.
// Keys and values are held for each assignment: a __setitem__ or __setattr__
// may change the state dict under us.
int apply_state(PyObject *target, PyObject *state, bool as_attributes) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(state, &pos, &k, &v)) {
        Ref key = Ref::borrow(k);
        Ref value = Ref::borrow(v);
        int status;
        if (as_attributes) {
            status = PyObject_SetAttr(target, key.get(), value.get());
        } else {
            // attribute names are interned, so the instance dict shares them
            if (PyUnicode_CheckExact(key.get())) {
                PyObject *s = key.release();
                PyUnicode_InternInPlace(&s);
                key = Ref::steal(s);
            }
            status = PyObject_SetItem(target, key.get(), value.get());
        }
        if (status < 0)
            return -1;
    }
    return 0;
}

}  // namespace

namespace {

// Whether `type` and every class on its method resolution order but object
// were made at run time (class statements, not the interpreter's own types).
bool heap_types_over_object(PyTypeObject *type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE))
        return false;
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (base != reinterpret_cast<PyObject *>(&PyBaseObject_Type) &&
            (!PyType_Check(base) || !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(base), Py_TPFLAGS_HEAPTYPE)))
            return false;
    }
    return true;
}

// Whether instances of `type` are made and ended by the interpreter's own
// code for classes alone: a class statement's type whose bases are all such
// classes or object. Their collector tracking may wait for the end of the
// load like that of the containers the loop makes.
bool compute_class_only(PyTypeObject *type) {
    return PyType_IS_GC(type) && heap_types_over_object(type);
}

TypeVerdicts<compute_class_only> class_only_types;

// An instance just made by NEWOBJ (null passes through).
PyObject *defer_instance(UnpicklerObject *self, PyTypeObject *type, PyObject *obj) {
    if (obj != nullptr && Py_TYPE(obj) == type && class_only_types.get(type) && PyObject_GC_IsTracked(obj))
        Unpickler_DeferTracking(self, obj);
    return obj;
}

}  // namespace

int load_global(UnpicklerObject *self) {
    Ref module_name = Ref::steal(read_name_line(self, false));
    if (!module_name)
        return -1;
    Ref global_name = Ref::steal(read_name_line(self, false));
    if (!global_name)
        return -1;
    PyObject *obj = call_find_class(self, module_name.get(), global_name.get());
    return Pdata_push_owned(self->stack, obj);
}

int load_stack_global(UnpicklerObject *self) {
    Pdata *st = self->stack;
    Ref global_name, module_name;
    if (Py_SIZE(st) > st->floor)
        global_name = Ref::steal(Pdata_popvalue(st));
    if (global_name && Py_SIZE(st) > st->floor)
        module_name = Ref::steal(Pdata_popvalue(st));
    if (!module_name || !PyUnicode_CheckExact(module_name.get()) || !PyUnicode_CheckExact(global_name.get())) {
        raise_unpickling_error("STACK_GLOBAL requires str");
        return -1;
    }
    PyObject *obj = call_find_class(self, module_name.get(), global_name.get());
    return Pdata_push_owned(self->stack, obj);
}

int load_inst(UnpicklerObject *self) {
    // the mark first, so that a stream without one fails before any line is read
    Py_ssize_t x = marker(self);
    if (x < 0)
        return -1;
    Ref module_name = Ref::steal(read_name_line(self, true));
    if (!module_name)
        return -1;
    Ref class_name = Ref::steal(read_name_line(self, true));
    if (!class_name)
        return -1;
    Ref cls = Ref::steal(call_find_class(self, module_name.get(), class_name.get()));
    if (!cls)
        return -1;
    module_name.reset();
    class_name.reset();
    Ref args = Ref::steal(Pdata_poptuple(self->stack, x));
    if (!args)
        return -1;
    PyObject *obj = instantiate(cls.get(), args.get());
    return Pdata_push_owned(self->stack, obj);
}

int load_obj(UnpicklerObject *self) {
    Py_ssize_t x = marker(self);
    if (x < 0)
        return -1;
    Pdata *st = self->stack;
    if (Py_SIZE(st) - x <= 0)
        return Pdata_stack_underflow(st);
    // the first value after the mark is the class, the rest its arguments
    Ref args = Ref::steal(Pdata_poptuple(st, x + 1));
    if (!args)
        return -1;
    Ref cls = Ref::steal(Pdata_popvalue(st));
    if (!cls)
        return -1;
    PyObject *obj = instantiate(cls.get(), args.get());
    return Pdata_push_owned(self->stack, obj);
}

int load_newobj(UnpicklerObject *self, int use_kwargs) {
    Pdata *st = self->stack;
    PyTypeObject *type;
    Ref cls, args, kwargs;
    if (use_kwargs) {
        kwargs = Ref::steal(Pdata_popvalue(st));
        if (!kwargs)
            return -1;
        args = Ref::steal(Pdata_popvalue(st));
        if (!args)
            return -1;
        cls = Ref::steal(Pdata_popvalue(st));
        if (!cls)
            return -1;
        if (!PyType_Check(cls.get())) {
            raise_unpickling_error("NEWOBJ_EX class argument must be a type, not %.200s",
                                   Py_TYPE(cls.get())->tp_name);
            return -1;
        }
        type = reinterpret_cast<PyTypeObject *>(cls.get());
        if (type->tp_new == nullptr) {
            raise_unpickling_error("NEWOBJ_EX class argument doesn't have __new__");
            return -1;
        }
        if (!PyTuple_Check(args.get())) {
            raise_unpickling_error("NEWOBJ_EX args argument must be a tuple, not %.200s",
                                   Py_TYPE(args.get())->tp_name);
            return -1;
        }
        if (!PyDict_Check(kwargs.get())) {
            raise_unpickling_error("NEWOBJ_EX kwargs argument must be a dict, not %.200s",
                                   Py_TYPE(kwargs.get())->tp_name);
            return -1;
        }
    } else {
        args = Ref::steal(Pdata_popvalue(st));
        if (!args)
            return -1;
        if (!PyTuple_Check(args.get())) {
            raise_unpickling_error("NEWOBJ expected an arg tuple.");
            return -1;
        }
        cls = Ref::steal(Pdata_popvalue(st));
        if (!cls)
            return -1;
        if (!PyType_Check(cls.get())) {
            raise_unpickling_error("NEWOBJ class argument isn't a type object");
            return -1;
        }
        type = reinterpret_cast<PyTypeObject *>(cls.get());
        if (type->tp_new == nullptr) {
            raise_unpickling_error("NEWOBJ class argument has NULL tp_new");
            return -1;
        }
    }
    // straight to the allocation slot: the class's __init__ is not run
    PyObject *obj = type->tp_new(type, args.get(), kwargs.get());
    return Pdata_push_owned(self->stack, defer_instance(self, type, obj));
}

int load_reduce(UnpicklerObject *self) {
    Pdata *st = self->stack;
    Ref args = Ref::steal(Pdata_popvalue(st));
    if (!args)
        return -1;
    Ref callable = Ref::steal(Pdata_popvalue(st));
    if (!callable)
        return -1;
    PyObject *obj = PyObject_CallObject(callable.get(), args.get());
    return Pdata_push_owned(self->stack, obj);
}

namespace {

// Whether the attribute lookups of BUILD on instances of `type` have
// answers known without making them: no __setstate__ anywhere on the type,
// generic attribute access, and the default __dict__ of ordinary classes.
bool compute_default_build(PyTypeObject *type) {
    if (type->tp_itemsize != 0 || type->tp_dictoffset <= 0 || type->tp_getattro != PyObject_GenericGetAttr ||
        !heap_types_over_object(type))
        return false;
    PyObject *dict_descr = type_lookup(type, &KxId___dict__);
    bool plain = type_lookup(type, &KxId___setstate__) == nullptr && dict_descr != nullptr &&
                 Py_IS_TYPE(dict_descr, &PyGetSetDescr_Type);
    PyErr_Clear();
    return plain;
}

TypeVerdicts<compute_default_build> default_build_types;

// inst.__dict__ when BUILD would find no __setstate__ on inst and take this
// dict through the default descriptor: a new reference; null with no
// exception when the general lookups must decide, null with one on failure.
PyObject *default_build_dict(PyObject *inst) {
    PyTypeObject *type = Py_TYPE(inst);
    if (!default_build_types.get(type))
        return nullptr;
    PyObject *dict = *instance_dict_slot(inst, type);
    if (dict != nullptr) {
        Ref hold = Ref::borrow(dict);
        // a lookup may compare against a non-str key and run its __eq__
        if (dict_has_id(dict, &KxId___setstate__) || Py_TYPE(inst) != type)
            return nullptr;
    }
    return PyObject_GenericGetDict(inst, nullptr);
}

}  // namespace

int load_build(UnpicklerObject *self) {
    Pdata *st = self->stack;
    if (Py_SIZE(st) - 2 < st->floor)
        return Pdata_stack_underflow(st);
    Ref state = Ref::steal(Pdata_popvalue(st));
    // the instance stays on the stack; our own reference outlives any code below
    Ref inst = Ref::borrow(st->items[Py_SIZE(st) - 1]);

    Ref inst_dict;
    if (PyDict_CheckExact(state.get())) {
        inst_dict = Ref::steal(default_build_dict(inst.get()));
        if (!inst_dict && PyErr_Occurred())
            return -1;
    }
    PyObject *setstate = nullptr;
    if (!inst_dict && Kx_LookupAttrId(inst.get(), &KxId___setstate__, &setstate) < 0)
        return -1;
    if (setstate != nullptr) {
        Ref method = Ref::steal(setstate);
        Ref result = Ref::steal(Pickle_FastCall(method.get(), state.release()));
        return result ? 0 : -1;
    }

    Ref dict_state, slot_state;
    if (PyTuple_Check(state.get()) && PyTuple_GET_SIZE(state.get()) == 2) {
        dict_state = Ref::borrow(PyTuple_GET_ITEM(state.get(), 0));
        slot_state = Ref::borrow(PyTuple_GET_ITEM(state.get(), 1));
        state.reset();
    } else {
        dict_state = std::move(state);
    }

    if (dict_state.get() != Py_None) {
        if (!PyDict_Check(dict_state.get())) {
            raise_unpickling_error("state is not a dictionary");
            return -1;
        }
        if (!inst_dict) {
            inst_dict = Ref::steal(Kx_GetAttrId(inst.get(), &KxId___dict__));
            if (!inst_dict)
                return -1;
        }
        if (apply_state(inst_dict.get(), dict_state.get(), false) < 0)
            return -1;
    }
    if (slot_state) {
        if (!PyDict_Check(slot_state.get())) {
            raise_unpickling_error("slot state is not a dictionary");
            return -1;
        }
        if (apply_state(inst.get(), slot_state.get(), true) < 0)
            return -1;
    }
    return 0;
}

int load_extension(UnpicklerObject *self, int nbytes) {
    const char *s;
    if (_Unpickler_ReadBuffered(self, &s, nbytes) < 0)
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    long code;
    if (nbytes == 1)
        code = p[0];
    else if (nbytes == 2)
        code = p[0] | (long)p[1] << 8;
    else
        code = static_cast<int32_t>(p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
    if (code <= 0) {
        raise_unpickling_error("EXT specifies code <= 0");
        return -1;
    }

    Ref key = Ref::steal(PyLong_FromLong(code));
    if (!key)
        return -1;
    Ref cache = Ref::borrow(KX_STATE(extension_cache));
    if (!cache)
        return -1;
    Ref cached = Ref::borrow(PyDict_GetItemWithError(cache.get(), key.get()));
    if (!cached && PyErr_Occurred())
        return -1;

    // The cache is shared by the whole process: a restricting find_class must
    // still see codes that something else resolved before.
    Ref find_class = Ref::steal(Kx_GetAttrId(reinterpret_cast<PyObject *>(self), &KxId_find_class));
    if (!find_class)
        return -1;
    bool base_lookup = PyCFunction_Check(find_class.get()) &&
                       PyCFunction_GET_FUNCTION(find_class.get()) ==
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Unpickler_find_class)) &&
                       PyCFunction_GET_SELF(find_class.get()) == reinterpret_cast<PyObject *>(self);
    if (cached && base_lookup)
        return Pdata_push_owned(self->stack, cached.release());

    Ref registry = Ref::borrow(KX_STATE(inverted_registry));
    if (!registry)
        return -1;
    Ref entry = Ref::borrow(PyDict_GetItemWithError(registry.get(), key.get()));
    if (!entry) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "unregistered extension code %ld", code);
        return -1;
    }
    if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(entry.get(), 0)) || !PyUnicode_Check(PyTuple_GET_ITEM(entry.get(), 1))) {
        PyErr_Format(PyExc_ValueError, "_inverted_registry[%ld] isn't a 2-tuple of strings", code);
        return -1;
    }
    Ref module_name = Ref::borrow(PyTuple_GET_ITEM(entry.get(), 0));
    Ref global_name = Ref::borrow(PyTuple_GET_ITEM(entry.get(), 1));
    Ref obj = Ref::steal(PyObject_CallFunctionObjArgs(find_class.get(), module_name.get(), global_name.get(), nullptr));
    if (!obj)
        return -1;
    // An override consulted on a cache hit decides for this load only; the
    // shared cache keeps what the base lookup resolved.
    if (!cached && PyDict_SetItem(cache.get(), key.get(), obj.get()) < 0)
        return -1;
    return Pdata_push_owned(self->stack, obj.release());
}

int load_persid(UnpicklerObject *self) {
    if (self->persload_func == nullptr) {
        persistent_load_missing();
        return -1;
    }
    char *s;
    Py_ssize_t len = _Unpickler_Readline(self, &s);
    if (len < 0)
        return -1;
    Ref pid = Ref::steal(PyUnicode_DecodeASCII(s, len - 1, "strict"));
    if (!pid) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            PyErr_Clear();
            raise_unpickling_error("persistent IDs in protocol 0 must be ASCII strings");
        }
        return -1;
    }
    return call_persistent_load(self, pid.get());
}

int load_binpersid(UnpicklerObject *self) {
    if (self->persload_func == nullptr) {
        persistent_load_missing();
        return -1;
    }
    Ref pid = Ref::steal(Pdata_popvalue(self->stack));
    if (!pid)
        return -1;
    return call_persistent_load(self, pid.get());
}
