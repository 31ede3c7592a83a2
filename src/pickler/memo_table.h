// The writer's identity-keyed memo: object address -> memo index.
#pragma once
#include "module/ref.h"

struct MemoSlot {
    PyObject *key;     // owned; null marks an empty slot
    Py_ssize_t value;  // memo index
};

struct PyMemoTable {
    Py_ssize_t mask;
    Py_ssize_t used;
    Py_ssize_t allocated;
    MemoSlot *entries;
    // Index the next new object receives: the entry count for a table filled
    // by memo_put, and past the largest stored index for one filled from a
    // dict, so that a new object never shares an index with an old one.
    Py_ssize_t next_index;
    // The empty slot where the last missed lookup ended, for the store that
    // usually follows it. The slot depends only on the address, so it stays
    // right until the table changes; every change forgets it. Never followed.
    PyObject *hint_key;
    MemoSlot *hint_slot;
};

PyMemoTable *PyMemoTable_New();
PyMemoTable *PyMemoTable_Duplicate(PyMemoTable *table);
// 0, or -1 with MemoryError (the table unchanged) when not even a minimal
// slot array can be had to replace the one whose keys are released.
int PyMemoTable_Clear(PyMemoTable *table);
void PyMemoTable_Del(PyMemoTable *table);
int PyMemoTable_Grow(PyMemoTable *table, Py_ssize_t requested);
int PyMemoTable_Store(PyMemoTable *table, PyObject *key, Py_ssize_t value);
// Visits every key, for the owner's collector support.
int PyMemoTable_Traverse(PyMemoTable *table, visitproc visit, void *arg);

// Probe sequence: the slot holding `key`, or the first empty slot met.
static inline MemoSlot *_PyMemoTable_Lookup(PyMemoTable *table, PyObject *key) {
    size_t mask = static_cast<size_t>(table->mask);
    MemoSlot *entries = table->entries;
    size_t hash = reinterpret_cast<size_t>(key) >> 3;
    size_t i = hash & mask;
    MemoSlot *entry = &entries[i];
    if (entry->key == nullptr || entry->key == key)
        return entry;
    for (size_t perturb = hash;; perturb >>= 5) {
        i = (i << 2) + i + perturb + 1;
        entry = &entries[i & mask];
        if (entry->key == nullptr || entry->key == key)
            return entry;
    }
}

// The memo index of `key`, or null when it is not in the table.
static inline Py_ssize_t *PyMemoTable_Find(PyMemoTable *table, PyObject *key) {
    MemoSlot *entry = _PyMemoTable_Lookup(table, key);
    if (entry->key == nullptr) {
        table->hint_key = key;
        table->hint_slot = entry;
        return nullptr;
    }
    return &entry->value;
}
