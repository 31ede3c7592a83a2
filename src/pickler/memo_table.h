// The writer's identity-keyed memo: object address -> memo index.
#pragma once
#include "module/ref.h"

#include <cstdint>

// The table keeps its entries in insertion order and finds them through a
// compact index probed linearly from the address's home slot, so that
// objects lying side by side in memory are looked up in neighbouring slots.
// What callers see is the classic layout instead: one slot of key and index
// per entry, sized by the growth rule below, whose slot order copy() shows
// and whose size __sizeof__ counts. That layout depends only on the size the
// table had when it was last emptied and on the order of insertion, so it
// is tracked as one number and rebuilt when asked for.
struct PyMemoTable {
    Py_ssize_t used;        // distinct keys
    // Index the next new object receives: the entry count for a table filled
    // by memo_put, and past the largest stored index for one filled from a
    // dict, so that a new object never shares an index with an old one.
    Py_ssize_t next_index;
    PyObject **keys;        // owned references, in insertion order
    Py_ssize_t *values;     // null while every key's index is its position in keys
    Py_ssize_t capacity;    // room in keys (and values)
    // The index: per slot a tag byte (0 empty, else 0x80 and 7 hash bits) and
    // the entry's position in keys, valid where the tag is set.
    uint8_t *tags;
    uint32_t *positions;
    size_t slot_mask;       // slots - 1
    size_t index_bytes;     // size of the block holding positions and tags
    Py_ssize_t allocated;   // slots of the classic layout
    Py_ssize_t base_allocated;  // its slots when the table was last empty
    // The empty slot where the last missed lookup ended, for the store that
    // usually follows it. The slot depends only on the address, so it stays
    // right until the table changes; every change forgets it. Never followed.
    PyObject *hint_key;
    size_t hint_slot;
    // Entries stored while no Python code can run, for objects that only
    // their container refers to: a borrowed key, marked in its low bit, and
    // no slot in the index (nothing can meet them again before code runs).
    // PyMemoTable_IndexDeferred turns them into ordinary entries.
    Py_ssize_t deferred;        // how many there are
    Py_ssize_t deferred_from;   // position of the first, when there are any
};

PyMemoTable *PyMemoTable_New();
PyMemoTable *PyMemoTable_Duplicate(PyMemoTable *table);
// 0, or -1 with MemoryError (the table unchanged) when not even a minimal
// slot array can be had to replace the one whose keys are released.
int PyMemoTable_Clear(PyMemoTable *table);
void PyMemoTable_Del(PyMemoTable *table);
int PyMemoTable_Store(PyMemoTable *table, PyObject *key, Py_ssize_t value);
// Gives every deferred entry its reference and its slot in the index. 0, or
// -1 (nothing changed, no exception set) when the index cannot grow.
int PyMemoTable_IndexDeferred(PyMemoTable *table);
// Visits every key, for the owner's collector support.
int PyMemoTable_Traverse(PyMemoTable *table, visitproc visit, void *arg);

// Memory the table reports: the classic record and its slot array.
Py_ssize_t PyMemoTable_SizeOf(const PyMemoTable *table);

// The positions in keys of every entry, in the classic layout's slot order:
// a new array of `used` items (PyMem_Free it), or null with MemoryError.
Py_ssize_t *PyMemoTable_SlotOrder(const PyMemoTable *table);

// The index is doubled once four fifths of its slots are taken: the tags
// keep long probe runs cheap, and a small index is faster to build.
static inline bool _PyMemoTable_IndexFull(size_t used, size_t slots) { return used * 5 >= slots * 4; }

static inline bool _PyMemoTable_IsDeferred(PyObject *key) { return (reinterpret_cast<uintptr_t>(key) & 1) != 0; }
static inline PyObject *_PyMemoTable_Untag(PyObject *key) {
    return reinterpret_cast<PyObject *>(reinterpret_cast<uintptr_t>(key) & ~uintptr_t{1});
}

static inline size_t _PyMemoTable_Hash(PyObject *key) { return reinterpret_cast<size_t>(key) >> 3; }

static inline uint8_t _PyMemoTable_Tag(size_t hash) {
    return static_cast<uint8_t>(0x80u | ((hash * 0x9E3779B97F4A7C15ull) >> 57));
}

// The slot holding `key`, or the first empty slot met.
static inline size_t _PyMemoTable_Lookup(const PyMemoTable *table, PyObject *key) {
    size_t hash = _PyMemoTable_Hash(key);
    uint8_t tag = _PyMemoTable_Tag(hash);
    size_t mask = table->slot_mask;
    const uint8_t *tags = table->tags;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        uint8_t t = tags[i];
        if (t == 0 || (t == tag && table->keys[table->positions[i]] == key))
            return i;
    }
}

static inline Py_ssize_t _PyMemoTable_ValueAt(const PyMemoTable *table, uint32_t position) {
    return table->values != nullptr ? table->values[position] : static_cast<Py_ssize_t>(position);
}

// The memo index of `key`, or -1 when it is not in the table.
static inline Py_ssize_t PyMemoTable_Find(PyMemoTable *table, PyObject *key) {
    size_t slot = _PyMemoTable_Lookup(table, key);
    if (table->tags[slot] == 0) {
        table->hint_key = key;
        table->hint_slot = slot;
        return -1;
    }
    return _PyMemoTable_ValueAt(table, table->positions[slot]);
}

// Stores `key` with index next_index when the last lookup missed it and the
// store needs no growth and no explicit index: the common case of memo_put.
// Returns false, having changed nothing, when the general store is needed.
static inline bool PyMemoTable_StoreNextFast(PyMemoTable *table, PyObject *key) {
    Py_ssize_t used = table->used;
    if (key != table->hint_key || table->values != nullptr || table->next_index != used || used >= table->capacity ||
        _PyMemoTable_IndexFull(static_cast<size_t>(used + 1 - table->deferred), table->slot_mask + 1) ||
        (used + 1) * 3 >= table->allocated * 2)
        return false;
    size_t slot = table->hint_slot;
    table->hint_key = nullptr;
    Py_INCREF(key);
    table->keys[used] = key;
    table->tags[slot] = _PyMemoTable_Tag(_PyMemoTable_Hash(key));
    table->positions[slot] = static_cast<uint32_t>(used);
    table->used = used + 1;
    table->next_index = used + 1;
    return true;
}

// Stores `key` as a deferred entry with index next_index, when it needs no
// growth and no explicit index. Only for an object that nothing but its
// container refers to, while no Python code can run until the next
// PyMemoTable_IndexDeferred. Returns false, having changed nothing, otherwise.
// Appends a deferred entry; the caller has checked the room for it.
static inline void _PyMemoTable_AppendDeferred(PyMemoTable *table, PyObject *key) {
    Py_ssize_t used = table->used;
    if (table->deferred == 0)
        table->deferred_from = used;
    table->deferred++;
    table->keys[used] = reinterpret_cast<PyObject *>(reinterpret_cast<uintptr_t>(key) | 1);
    table->used = used + 1;
    table->next_index = used + 1;
}

static inline bool PyMemoTable_StoreDeferredFast(PyMemoTable *table, PyObject *key) {
    Py_ssize_t used = table->used;
    if (table->values != nullptr || table->next_index != used || used >= table->capacity ||
        (used + 1) * 3 >= table->allocated * 2)
        return false;
    _PyMemoTable_AppendDeferred(table, key);
    return true;
}
// The general form: may grow the table. 0, or -1 with MemoryError (nothing
// stored) as PyMemoTable_Store gives.
int PyMemoTable_StoreDeferred(PyMemoTable *table, PyObject *key);
