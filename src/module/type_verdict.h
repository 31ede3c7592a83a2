// Per-type answers cached until the type (or a base) is modified.
#pragma once
#include "module/ref.h"

#include <cstdint>

// ---- Interpreter internals, kept here so that they can move to one place.
// The type's version tag: it changes whenever the type or one of its bases is
// modified. False when the type has no valid tag.
static inline bool type_version_tag(PyTypeObject *type, unsigned int *tag) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))
        return false;
    *tag = type->tp_version_tag;
    return true;
}

// The attribute `name` found on the type's MRO, without calling anything
// (borrowed, or null). Looking up gives the type a version tag if it has none.
static inline PyObject *type_lookup(PyTypeObject *type, _Py_Identifier *name) {
    PyObject *key = _PyUnicode_FromId(name);
    return key != nullptr ? _PyType_Lookup(type, key) : nullptr;
}

// The slot of the instance dict of a type whose dict lies at a fixed offset
// (tp_dictoffset > 0, tp_itemsize 0).
static inline PyObject **instance_dict_slot(PyObject *obj, PyTypeObject *type) {
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + type->tp_dictoffset);
}
// ---- end of interpreter internals

// A small direct-mapped cache of one yes/no answer per type. The types are
// only compared, never followed: an entry of a type since freed can match
// only a new type at that address whose version tag is that same number.
template <bool (*Compute)(PyTypeObject *)>
class TypeVerdicts {
public:
    bool get(PyTypeObject *type) {
        Entry &entry = entries_[(reinterpret_cast<uintptr_t>(type) >> 4) % SIZE];
        unsigned int tag;
        if (entry.type == type && type_version_tag(type, &tag) && tag == entry.tag)
            return entry.answer;
        bool answer = Compute(type);  // its lookups give the type a tag if it has none
        if (type_version_tag(type, &tag))
            entry = Entry{type, tag, answer};
        else
            entry.type = nullptr;
        return answer;
    }

private:
    struct Entry {
        PyTypeObject *type;
        unsigned int tag;
        bool answer;
    };
    static constexpr size_t SIZE = 64;
    Entry entries_[SIZE] = {};
};

// Whether `dict` has the key `name`; an error (a comparison that raised)
// counts as present, so that the caller takes its general path.
static inline bool dict_has_id(PyObject *dict, _Py_Identifier *name) {
    PyObject *found = _PyDict_GetItemIdWithError(dict, name);
    if (found == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    return found != nullptr;
}
