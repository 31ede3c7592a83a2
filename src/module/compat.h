// Every tie to a particular interpreter version (3.9 to 3.13), in one place.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#if PY_VERSION_HEX < 0x03090000 || PY_VERSION_HEX >= 0x030E0000
#error "korvex supports CPython 3.9, 3.10, 3.11, 3.12 and 3.13"
#endif
// The direct writes below (list storage, recursion counts, cached names) rely
// on the global interpreter lock.
#ifdef Py_GIL_DISABLED
#error "korvex needs an interpreter with the global interpreter lock, not a free-threaded build"
#endif

// -- names -------------------------------------------------------------------

// An attribute or method name, made an interned str on first use and kept for
// the process (the interpreter's identifier macros are gone from 3.13).
struct KxIdentifier {
    const char *text;
    PyObject *str;
    KxIdentifier *next;  // the list of those made, for Kx_ForgetIdentifiers
};

#define KX_IDENTIFIER(name) static KxIdentifier KxId_##name = {#name, nullptr, nullptr}
#define KX_STATIC_STRING(var, text) static KxIdentifier KxId_##var = {text, nullptr, nullptr}

// Interns the name; null with MemoryError.
PyObject *Kx_InternIdentifier(KxIdentifier *id);

// Drops the cached names without releasing them, for a fresh main interpreter
// after an earlier one was finalized in this process (its strings are gone).
void Kx_ForgetIdentifiers();

// The name as a borrowed str, or null with an exception set.
static inline PyObject *Kx_FromId(KxIdentifier *id) {
    PyObject *s = id->str;
    if (__builtin_expect(s != nullptr, 1))
        return s;
    return Kx_InternIdentifier(id);
}

// -- attributes and method calls -----------------------------------------------

// 1 with a new reference in *result, 0 with null when the attribute is
// missing (no exception), -1 with null on any other error.
static inline int Kx_LookupAttr(PyObject *obj, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

static inline int Kx_LookupAttrId(PyObject *obj, KxIdentifier *id, PyObject **result) {
    PyObject *name = Kx_FromId(id);
    if (name == nullptr) {
        *result = nullptr;
        return -1;
    }
    return Kx_LookupAttr(obj, name, result);
}

static inline PyObject *Kx_GetAttrId(PyObject *obj, KxIdentifier *id) {
    PyObject *name = Kx_FromId(id);
    return name == nullptr ? nullptr : PyObject_GetAttr(obj, name);
}

static inline PyObject *Kx_CallMethodIdNoArgs(PyObject *obj, KxIdentifier *id) {
    PyObject *name = Kx_FromId(id);
    return name == nullptr ? nullptr : PyObject_CallMethodNoArgs(obj, name);
}

static inline PyObject *Kx_CallMethodIdOneArg(PyObject *obj, KxIdentifier *id, PyObject *arg) {
    PyObject *name = Kx_FromId(id);
    return name == nullptr ? nullptr : PyObject_CallMethodOneArg(obj, name, arg);
}

// The arguments end with nullptr, as for PyObject_CallMethodObjArgs.
template <typename... Args>
static inline PyObject *Kx_CallMethodIdObjArgs(PyObject *obj, KxIdentifier *id, Args... args) {
    PyObject *name = Kx_FromId(id);
    return name == nullptr ? nullptr : PyObject_CallMethodObjArgs(obj, name, args...);
}

// The dict entry for the name (borrowed), or null, with an exception only
// when the lookup failed.
static inline PyObject *Kx_DictGetItemIdWithError(PyObject *dict, KxIdentifier *id) {
    PyObject *name = Kx_FromId(id);
    return name == nullptr ? nullptr : PyDict_GetItemWithError(dict, name);
}

// -- types -------------------------------------------------------------------------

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
static inline PyObject *type_lookup(PyTypeObject *type, KxIdentifier *name) {
    PyObject *key = Kx_FromId(name);
    return key != nullptr ? _PyType_Lookup(type, key) : nullptr;
}

// The slot of the instance dict of a type whose dict lies at a fixed offset
// (tp_dictoffset > 0, tp_itemsize 0).
static inline PyObject **instance_dict_slot(PyObject *obj, PyTypeObject *type) {
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + type->tp_dictoffset);
}

// -- objects -------------------------------------------------------------------

// Whether the str s holds exactly the ASCII text (no exception): a plain ASCII
// str, the usual case, by its length and bytes, inline.
static inline bool Kx_EqualToASCII(PyObject *s, const char *text) {
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        size_t len = std::strlen(text);
        return static_cast<size_t>(PyUnicode_GET_LENGTH(s)) == len && std::memcmp(PyUnicode_DATA(s), text, len) == 0;
    }
    return PyUnicode_CompareWithASCIIString(s, text) == 0;
}

// Whether a str's UTF-8 form is at hand without any work that could fail:
// ASCII, or a compact str whose UTF-8 the interpreter has already cached.
static inline bool Kx_UnicodeHasUTF8(PyObject *s) {
    if (PyUnicode_IS_COMPACT_ASCII(s))
        return true;
    return PyUnicode_IS_COMPACT(s) && reinterpret_cast<PyCompactUnicodeObject *>(s)->utf8 != nullptr;
}

// str objects are always ready from 3.12, where the check is deprecated.
static inline int Kx_UnicodeReady(PyObject *str) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)str;
    return 0;
#else
    return PyUnicode_READY(str);
#endif
}

// The big- or little-endian IEEE 754 bytes of a double; 0, or -1 on failure.
static inline int Kx_FloatPack8(double x, char *out, int little_endian) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyFloat_Pack8(x, out, little_endian);
#else
    return _PyFloat_Pack8(x, reinterpret_cast<unsigned char *>(out), little_endian);
#endif
}

// Bit length of an int's absolute value; (size_t)-1 on overflow.
static inline size_t Kx_LongNumBits(PyObject *v) {
    return static_cast<size_t>(_PyLong_NumBits(v));
}

// The int as n bytes of two's complement (or unsigned); -1 with OverflowError
// when it does not fit.
static inline int Kx_LongAsByteArray(PyObject *v, unsigned char *bytes, size_t n, int little_endian, int is_signed) {
#if PY_VERSION_HEX >= 0x030D0000
    return _PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(v), bytes, n, little_endian, is_signed,
                               /*with_exceptions=*/1);
#else
    return _PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(v), bytes, n, little_endian, is_signed);
#endif
}

static inline PyObject *Kx_LongFromByteArray(const unsigned char *bytes, size_t n, int little_endian, int is_signed) {
    return _PyLong_FromByteArray(bytes, n, little_endian, is_signed);
}

// Resizes a bytes object that nothing else refers to yet, in place when the
// allocator can; on failure *bytes is released and set to null.
static inline int Kx_BytesResize(PyObject **bytes, Py_ssize_t size) {
    return _PyBytes_Resize(bytes, size);
}

// Marks a reused bytes object's cached hash as not computed, before new
// contents go in (the field is deprecated for readers from 3.11).
static inline void Kx_BytesForgetHash(PyObject *bytes) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    reinterpret_cast<PyBytesObject *>(bytes)->ob_shash = -1;
#pragma GCC diagnostic pop
}

// The next entry of a set or frozenset in slot order from *pos: 1 with a
// borrowed key, 0 past the last slot. No check that the set is unchanged;
// the caller compares sizes. Empty slots have no key, deleted ones the hash
// -1 (the table's documented layout).
static inline int Kx_SetNextEntry(PyObject *set, Py_ssize_t *pos, PyObject **key, Py_hash_t *hash) {
    PySetObject *so = reinterpret_cast<PySetObject *>(set);
    Py_ssize_t i = *pos;
    Py_ssize_t mask = so->mask;
    setentry *table = so->table;
    while (i <= mask && (table[i].key == nullptr || table[i].hash == -1))
        i++;
    *pos = i + 1;
    if (i > mask)
        return 0;
    *key = table[i].key;
    *hash = table[i].hash;
    return 1;
}

// Adds the items of a tuple to a set or an instance of a set subclass (whose
// own methods are not called), in order; stops at the first failure.
static inline int Kx_SetUpdateFromTuple(PyObject *set, PyObject *tuple) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); i++)
        if (PySet_Add(set, PyTuple_GET_ITEM(tuple, i)) < 0)
            return -1;
    return 0;
}

// What sys.getsizeof reports for an object the collector does not track
// (such as a bytes object): its __sizeof__(); -1 with an exception set.
Py_ssize_t Kx_SizeOfUntracked(PyObject *obj);

// -- list storage ------------------------------------------------------------------

// The item array and its capacity, written directly by the reader's append
// paths; the array comes from the interpreter's general allocator.
static inline PyObject **Kx_ListItems(PyListObject *list) { return list->ob_item; }
static inline Py_ssize_t Kx_ListCapacity(PyListObject *list) { return list->allocated; }
static inline void Kx_ListSetStorage(PyListObject *list, PyObject **items, Py_ssize_t capacity) {
    list->ob_item = items;
    list->allocated = capacity;
}

// -- recursion depth -----------------------------------------------------------------

// The recursion guard's count, read and moved inline by the writer far below
// the limit. Py_EnterRecursiveCall counts up to a limit in 3.9 and 3.10
// (limit is then Py_GetRecursionLimit()), and down a remaining count from 3.11
// (the C calls' own count from 3.12).
static inline int Kx_RecursionHeadroom(PyThreadState *ts, int limit) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)limit;
    return ts->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    (void)limit;
    return ts->recursion_remaining;
#else
    return limit - ts->recursion_depth;
#endif
}

static inline void Kx_RecursionEnterInline(PyThreadState *ts) {
#if PY_VERSION_HEX >= 0x030C0000
    --ts->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    --ts->recursion_remaining;
#else
    ++ts->recursion_depth;
#endif
}

static inline void Kx_RecursionLeaveInline(PyThreadState *ts) {
#if PY_VERSION_HEX >= 0x030C0000
    ++ts->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    ++ts->recursion_remaining;
#else
    --ts->recursion_depth;
#endif
}
