// Plain instances: the default reduction written without calling __reduce_ex__.
#include "pickler/save_internal.h"
#include "module/type_verdict.h"

#include <cstdint>

KX_IDENTIFIER(__reduce_ex__);
KX_IDENTIFIER(__reduce__);
KX_IDENTIFIER(__getstate__);
KX_IDENTIFIER(__getnewargs_ex__);
KX_IDENTIFIER(__getnewargs__);
KX_IDENTIFIER(__class__);
KX_IDENTIFIER(__slots__);
KX_IDENTIFIER(__slotnames__);
KX_IDENTIFIER(__newobj__);
KX_IDENTIFIER(__name__);
KX_IDENTIFIER(copyreg);

// For protocol 2 and higher, object.__reduce_ex__ of an instance whose class
// changes nothing about pickling is (copyreg.__newobj__, (cls,), state, None,
// None), with state the instance's __dict__ itself, or None when it is empty
// or missing. Such an instance is written here from that description, through
// the same writers as the general path, so that the bytes are the same.

namespace {

// object's own attribute `name` (borrowed, or null), found by the type
// lookup: the dict of a built-in type is not at hand from 3.12.
PyObject *object_attribute(KxIdentifier *name) { return type_lookup(&PyBaseObject_Type, name); }

// Whether instances of `type` reduce by default: an ordinary class of the
// metaclass type, every base but object a class of this kind without
// __slots__, an instance layout of just a __dict__ (and a weakref slot),
// generic attribute access, and none of the hooks of the reduction
// overridden anywhere on the way. The class must also carry the empty
// __slotnames__ that copyreg leaves on a class without slots once it has
// looked: before that the general path runs, and copyreg sets it.
bool compute_plain(PyTypeObject *type) {
    if (Py_TYPE(type) != &PyType_Type || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || type->tp_itemsize != 0 ||
        type->tp_dictoffset <= 0 || type->tp_new == nullptr || type->tp_getattro != PyObject_GenericGetAttr)
        return false;
    Py_ssize_t layout = PyBaseObject_Type.tp_basicsize + static_cast<Py_ssize_t>(sizeof(PyObject *)) *
                                                              (type->tp_weaklistoffset != 0 ? 2 : 1);
    if (type->tp_basicsize != layout)
        return false;
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (base == &PyBaseObject_Type)
            continue;
        if (!PyType_Check(base) || !PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) || base->tp_dict == nullptr ||
            dict_has_id(base->tp_dict, &KxId___slots__))
            return false;
    }
    static KxIdentifier *const inherited[] = {&KxId___reduce_ex__,     &KxId___reduce__,      &KxId___getstate__,
                                                &KxId___getnewargs_ex__, &KxId___getnewargs__, &KxId___class__};
    for (KxIdentifier *name : inherited) {
        if (type_lookup(type, name) != object_attribute(name)) {
            PyErr_Clear();
            return false;
        }
    }
    PyObject *slotnames = Kx_DictGetItemIdWithError(type->tp_dict, &KxId___slotnames__);
    if (slotnames == nullptr) {
        PyErr_Clear();
        return false;
    }
    return PyList_CheckExact(slotnames) && PyList_GET_SIZE(slotnames) == 0;
}

TypeVerdicts<compute_plain> plain_types;

// Whether copyreg.__newobj__, which the default reduction names, is still
// called "__newobj__" (the name is all that the NEWOBJ form depends on).
// Looked at once per dump; may run Python code.
int default_newobj(PicklerObject *self) {
    if (self->default_newobj != 0)
        return self->default_newobj;
    int verdict = -1;
    PyObject *name = Kx_FromId(&KxId_copyreg);
    Ref copyreg = Ref::steal(name != nullptr ? PyImport_GetModule(name) : nullptr);
    if (copyreg) {
        Ref newobj = Ref::steal(Kx_GetAttrId(copyreg.get(), &KxId___newobj__));
        Ref newobj_name = Ref::steal(newobj ? Kx_GetAttrId(newobj.get(), &KxId___name__) : nullptr);
        if (newobj_name && PyUnicode_Check(newobj_name.get()) &&
            Kx_EqualToASCII(newobj_name.get(), "__newobj__"))
            verdict = 1;
    }
    PyErr_Clear();  // any trouble: the general path meets it again and reports it
    self->default_newobj = verdict;
    return verdict;
}

// Instance attributes that the default reduction looks up on the object
// itself, so that an instance dict entry would change what it returns.
bool instance_overrides(PyObject *dict) {
    return dict_has_id(dict, &KxId___reduce_ex__) || dict_has_id(dict, &KxId___getstate__) ||
           dict_has_id(dict, &KxId___getnewargs_ex__) || dict_has_id(dict, &KxId___getnewargs__);
}

}  // namespace

int save_plain_instance(PicklerObject *self, PyObject *obj) {
    if (default_newobj(self) < 0)
        return 0;
    // Read the type only now: the check above may have run Python code.
    PyTypeObject *type = Py_TYPE(obj);
    if (!plain_types.get(type))
        return 0;
    Ref cls = Ref::borrow(reinterpret_cast<PyObject *>(type));
    Ref state;
    PyObject *dict = *instance_dict_slot(obj, type);
    if (dict != nullptr) {
        if (!PyDict_CheckExact(dict))
            return 0;
        state = Ref::borrow(dict);
        // a lookup may compare against a non-str key and run its __eq__
        if (instance_overrides(dict) || Py_TYPE(obj) != type || *instance_dict_slot(obj, type) != dict)
            return 0;
        if (PyDict_GET_SIZE(dict) == 0)
            state.reset();
    }
    Ref args = Ref::steal(PyTuple_New(0));
    if (!args)
        return -1;
    // What save_reduce writes for the NEWOBJ form: cls, the empty argument
    // tuple, NEWOBJ, then the memo store and the state.
    if (save(self, cls.get(), 0) < 0 || save(self, args.get(), 0) < 0 || Pickler_WriteByte(self, NEWOBJ) < 0)
        return -1;
    if (save_reduce_tail(self, obj, nullptr, nullptr, state.get(), nullptr) < 0)
        return -1;
    return 1;
}
