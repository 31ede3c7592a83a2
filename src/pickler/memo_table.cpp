// The writer's memo table and the memo-store / memo-fetch opcodes.
#include "pickler/memo_table.h"
#include "pickler/output.h"
#include "format/opcodes.h"
#include "module/state.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr Py_ssize_t MT_MINSIZE = 8;
constexpr Py_ssize_t MT_SIZE_LIMIT = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(MemoSlot));

// Large slot arrays are kept, zeroed, for the next table that grows to the
// same size: every dumps() call builds a table from 8 slots up, and handing
// such arrays back to the system makes the next call fault every page in
// again. One array per power-of-two size, from 1024 to 2**18 slots (4 MiB).
constexpr int CACHE_MIN_SHIFT = 10;
constexpr int CACHE_MAX_SHIFT = 18;
MemoSlot *zeroed_cache[CACHE_MAX_SHIFT + 1];

int cache_shift(Py_ssize_t n) {
    if (n < (Py_ssize_t{1} << CACHE_MIN_SHIFT) || n > (Py_ssize_t{1} << CACHE_MAX_SHIFT) || (n & (n - 1)) != 0)
        return -1;
    int shift = 0;
    while ((Py_ssize_t{1} << shift) < n)
        shift++;
    return shift;
}

// A zeroed array of n slots, or null (no exception set).
MemoSlot *slots_alloc(Py_ssize_t n) {
    int shift = cache_shift(n);
    if (shift >= 0 && zeroed_cache[shift] != nullptr) {
        MemoSlot *slots = zeroed_cache[shift];
        zeroed_cache[shift] = nullptr;
        return slots;
    }
    return static_cast<MemoSlot *>(PyMem_Calloc(static_cast<size_t>(n), sizeof(MemoSlot)));
}

// Takes back an array of n slots that the caller has zeroed.
void slots_free_zeroed(MemoSlot *slots, Py_ssize_t n) {
    int shift = cache_shift(n);
    if (shift >= 0 && zeroed_cache[shift] == nullptr) {
        zeroed_cache[shift] = slots;
        return;
    }
    PyMem_Free(slots);
}

// Releases the keys of a slot array no table shows any more, last slot
// first, and hands the array back.
void slots_release(MemoSlot *slots, Py_ssize_t n) {
    for (Py_ssize_t i = n; --i >= 0;) {
        PyObject *key = slots[i].key;
        slots[i].key = nullptr;
        slots[i].value = 0;
        Py_XDECREF(key);
    }
    slots_free_zeroed(slots, n);
}
}  // namespace

PyMemoTable *PyMemoTable_New() {
    auto *table = static_cast<PyMemoTable *>(PyMem_Malloc(sizeof(PyMemoTable)));
    if (table == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    table->used = 0;
    table->next_index = 0;
    table->hint_key = nullptr;
    table->hint_slot = nullptr;
    table->allocated = MT_MINSIZE;
    table->mask = MT_MINSIZE - 1;
    table->entries = static_cast<MemoSlot *>(PyMem_Calloc(MT_MINSIZE, sizeof(MemoSlot)));
    if (table->entries == nullptr) {
        PyMem_Free(table);
        PyErr_NoMemory();
        return nullptr;
    }
    return table;
}

PyMemoTable *PyMemoTable_Duplicate(PyMemoTable *self) {
    PyMemoTable *copy = PyMemoTable_New();
    if (copy == nullptr)
        return nullptr;
    auto *entries = static_cast<MemoSlot *>(PyMem_Malloc(static_cast<size_t>(self->allocated) * sizeof(MemoSlot)));
    if (entries == nullptr) {
        PyMemoTable_Del(copy);
        PyErr_NoMemory();
        return nullptr;
    }
    PyMem_Free(copy->entries);
    copy->entries = entries;
    copy->used = self->used;
    copy->next_index = self->next_index;
    copy->allocated = self->allocated;
    copy->mask = self->mask;
    std::memcpy(entries, self->entries, static_cast<size_t>(self->allocated) * sizeof(MemoSlot));
    for (Py_ssize_t i = 0; i < self->allocated; i++)
        Py_XINCREF(entries[i].key);
    return copy;
}

int PyMemoTable_Clear(PyMemoTable *self) {
    // Detach every key before releasing any: a finalizer run by a release may
    // reach this table again (through the Pickler: clear it, replace it) and
    // must find it empty, and the array being walked no longer its own.
    Py_ssize_t allocated = self->allocated;
    MemoSlot *fresh = slots_alloc(allocated);
    if (fresh == nullptr) {
        // no memory for the same size: the table shrinks to the minimum
        allocated = MT_MINSIZE;
        fresh = slots_alloc(allocated);
        if (fresh == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
    }
    MemoSlot *old = self->entries;
    Py_ssize_t old_allocated = self->allocated;
    self->hint_key = nullptr;
    self->entries = fresh;
    self->allocated = allocated;
    self->mask = allocated - 1;
    self->used = 0;
    self->next_index = 0;
    slots_release(old, old_allocated);
    return 0;
}

void PyMemoTable_Del(PyMemoTable *self) {
    if (self == nullptr)
        return;
    // Callers detach the table from its Pickler first, so no finalizer run by
    // the releases below can reach it; take the array out all the same.
    MemoSlot *entries = self->entries;
    Py_ssize_t allocated = self->allocated;
    self->entries = nullptr;
    self->used = 0;
    PyMem_Free(self);
    slots_release(entries, allocated);
}

int PyMemoTable_Grow(PyMemoTable *self, Py_ssize_t requested) {
    Py_ssize_t new_size = MT_MINSIZE;
    while (new_size < requested && new_size <= MT_SIZE_LIMIT / 2)
        new_size <<= 1;
    if (new_size < requested || new_size > MT_SIZE_LIMIT) {
        PyErr_NoMemory();
        return -1;
    }
    MemoSlot *new_entries = slots_alloc(new_size);
    if (new_entries == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    MemoSlot *old = self->entries;
    Py_ssize_t old_allocated = self->allocated;
    self->hint_key = nullptr;
    self->entries = new_entries;
    self->allocated = new_size;
    self->mask = new_size - 1;
    Py_ssize_t to_place = self->used;
    for (Py_ssize_t i = 0; to_place > 0 && i < old_allocated; i++) {
        if (old[i].key != nullptr) {
            MemoSlot *slot = _PyMemoTable_Lookup(self, old[i].key);
            *slot = old[i];  // the reference moves with the entry
            old[i].key = nullptr;
            old[i].value = 0;
            to_place--;
        }
    }
    // values of empty slots are never written, so the old array is zero now
    slots_free_zeroed(old, old_allocated);
    return 0;
}

int PyMemoTable_Traverse(PyMemoTable *self, visitproc visit, void *arg) {
    for (Py_ssize_t i = 0; i < self->allocated; i++)
        Py_VISIT(self->entries[i].key);
    return 0;
}

int PyMemoTable_Store(PyMemoTable *self, PyObject *key, Py_ssize_t value) {
    MemoSlot *slot = key == self->hint_key ? self->hint_slot : _PyMemoTable_Lookup(self, key);
    self->hint_key = nullptr;
    if (value >= self->next_index)
        self->next_index = value < PY_SSIZE_T_MAX ? value + 1 : value;
    if (slot->key != nullptr) {
        slot->value = value;
        return 0;
    }
    // Never take the last empty slot: probing relies on one being there.
    if (self->used + 1 >= self->allocated) {
        PyErr_NoMemory();
        return -1;
    }
    Py_INCREF(key);
    slot->key = key;
    slot->value = value;
    self->used++;
    if (self->used > self->next_index)
        self->next_index = self->used;
    if (self->used * 3 < self->allocated * 2)
        return 0;
    Py_ssize_t requested;
    if (self->used <= 50000) {
        requested = self->used * 4;
    } else {
        if (self->used > PY_SSIZE_T_MAX / 2) {
            PyErr_NoMemory();
            return -1;
        }
        requested = self->used * 2;
    }
    return PyMemoTable_Grow(self, requested);
}

namespace {
// Writes op followed by a decimal index and a newline (protocol 0 forms).
int write_text_index(PicklerObject *self, char op, Py_ssize_t idx) {
    char buf[32];
    int len = std::snprintf(buf, sizeof(buf), "%c%zd\n", op, idx);
    return Pickler_Write(self, buf, len) < 0 ? -1 : 0;
}

int write_binary_index(PicklerObject *self, unsigned char short_op, unsigned char long_op, Py_ssize_t idx) {
    char buf[5];
    Py_ssize_t len;
    if (idx <= 0xff) {
        buf[0] = static_cast<char>(short_op);
        buf[1] = static_cast<char>(static_cast<unsigned char>(idx));
        len = 2;
    } else {
        buf[0] = static_cast<char>(long_op);
        for (int i = 0; i < 4; i++)
            buf[1 + i] = static_cast<char>(static_cast<unsigned char>((static_cast<size_t>(idx) >> (8 * i)) & 0xff));
        len = 5;
    }
    return Pickler_Write(self, buf, len) < 0 ? -1 : 0;
}
}  // namespace

int memo_put(PicklerObject *self, PyObject *obj) {
    if (self->fast)
        return 0;
    Py_ssize_t idx = self->memo->next_index;
    if (PyMemoTable_Store(self->memo, obj, idx) < 0)
        return -1;
    if (self->protocol >= 4)
        return Pickler_WriteByte(self, MEMOIZE);
    if (!self->bin)
        return write_text_index(self, PUT, idx);
    if (static_cast<size_t>(idx) > 0xffffffffu) {
        raise_pickling_error("memo id too large for LONG_BINPUT");
        return -1;
    }
    return write_binary_index(self, BINPUT, LONG_BINPUT, idx);
}

int memo_get(PicklerObject *self, PyObject *key) {
    Py_ssize_t *value = PyMemoTable_Find(self->memo, key);
    if (value == nullptr) {
        PyErr_SetObject(PyExc_KeyError, key);
        return -1;
    }
    Py_ssize_t idx = *value;
    if (!self->bin)
        return write_text_index(self, GET, idx);
    if (static_cast<size_t>(idx) > 0xffffffffu) {
        raise_pickling_error("memo id too large for LONG_BINGET");
        return -1;
    }
    return write_binary_index(self, BINGET, LONG_BINGET, idx);
}
