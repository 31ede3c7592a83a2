// Per-type answers cached until the type (or a base) is modified.
#pragma once
#include "module/ref.h"

#include <cstdint>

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
static inline bool dict_has_id(PyObject *dict, KxIdentifier *name) {
    PyObject *found = Kx_DictGetItemIdWithError(dict, name);
    if (found == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    return found != nullptr;
}
