// The writer's memo table and the memo-store / memo-fetch opcodes.
#include "pickler/memo_table.h"
#include "pickler/output.h"
#include "format/opcodes.h"
#include "module/state.h"

#include <cstdio>
#include <cstring>

namespace {
// The classic layout: its smallest size, its largest (slots of a key and an
// index each), and the record that holds it, as __sizeof__ reports them.
constexpr Py_ssize_t MT_MINSIZE = 8;
constexpr Py_ssize_t MT_SLOT_SIZE = static_cast<Py_ssize_t>(sizeof(PyObject *) + sizeof(Py_ssize_t));
constexpr Py_ssize_t MT_RECORD_SIZE = 3 * static_cast<Py_ssize_t>(sizeof(Py_ssize_t)) + static_cast<Py_ssize_t>(sizeof(void *));
constexpr Py_ssize_t MT_SIZE_LIMIT = PY_SSIZE_T_MAX / MT_SLOT_SIZE;

// The index starts with 16 slots.
constexpr size_t INDEX_MINSIZE = 16;
constexpr Py_ssize_t KEYS_MINSIZE = 8;
// Positions are 32-bit; a table never holds more entries than that.
constexpr Py_ssize_t MAX_ENTRIES = 0xfffffffe;

// Slots of the classic layout after it grows at `used` entries, or -1 when
// it cannot (the size limit).
Py_ssize_t classic_grown_size(Py_ssize_t used) {
    Py_ssize_t requested;
    if (used <= 50000) {
        requested = used * 4;
    } else {
        if (used > PY_SSIZE_T_MAX / 2)
            return -1;
        requested = used * 2;
    }
    Py_ssize_t size = MT_MINSIZE;
    while (size < requested && size <= MT_SIZE_LIMIT / 2)
        size <<= 1;
    if (size < requested || size > MT_SIZE_LIMIT)
        return -1;
    return size;
}

inline bool classic_must_grow(Py_ssize_t used, Py_ssize_t allocated) { return used * 3 >= allocated * 2; }

// The key array and the index block of the last table destroyed, kept for
// the next table to grow into while together they take at most 1 MiB: every
// dumps() builds its table from nothing, and a block handed back to the
// system faults its pages in again. The key array is kept first: dumps()
// gives most of its entries no slot in the index.
constexpr size_t SPARE_MIN = 4096;
constexpr size_t SPARE_MAX = size_t{1} << 20;
void *spare_index;
size_t spare_index_bytes;
void *spare_keys;
size_t spare_keys_bytes;

inline size_t index_size_bytes(size_t n) { return n * (sizeof(uint32_t) + 1); }

// Gives the key at `position` the first empty slot from its home slot.
inline void index_place(PyMemoTable *self, PyObject *key, Py_ssize_t position) {
    size_t hash = _PyMemoTable_Hash(key);
    size_t mask = self->slot_mask;
    size_t i = hash & mask;
    while (self->tags[i] != 0)
        i = (i + 1) & mask;
    self->tags[i] = _PyMemoTable_Tag(hash);
    self->positions[i] = static_cast<uint32_t>(position);
}

// Lays an index of n slots out in `block`, tags zeroed.
void index_layout(PyMemoTable *self, void *block, size_t n) {
    self->positions = static_cast<uint32_t *>(block);
    self->tags = reinterpret_cast<uint8_t *>(self->positions + n);
    std::memset(self->tags, 0, n);
    self->slot_mask = n - 1;
    self->hint_key = nullptr;
}

// A first index of n slots; false on allocation failure.
bool index_alloc(PyMemoTable *self, size_t n) {
    void *block = PyMem_Malloc(index_size_bytes(n));
    if (block == nullptr)
        return false;
    self->index_bytes = index_size_bytes(n);
    index_layout(self, block, n);
    return true;
}

// Hands the table's index block back: kept as the spare when it is the
// larger one and not too large, freed otherwise.
void index_release(uint32_t *block, size_t bytes) {
    if (bytes >= SPARE_MIN && bytes + spare_keys_bytes <= SPARE_MAX && bytes > spare_index_bytes) {
        void *old = spare_index;
        spare_index = block;
        spare_index_bytes = bytes;
        PyMem_Free(old);
        return;
    }
    PyMem_Free(block);
}

// Rebuilds the index with n slots from the keys; the old index stays on
// failure. Its contents are not needed for this, so the block is reused when
// it is large enough, replaced by the spare when that is, and resized
// otherwise (a large block grows without a copy).
int index_resize(PyMemoTable *self, size_t n) {
    if (n > SIZE_MAX / (sizeof(uint32_t) + 1))
        return -1;
    size_t need = index_size_bytes(n);
    void *block = self->positions;
    if (need > self->index_bytes) {
        if (spare_index != nullptr && spare_index_bytes >= need) {
            PyMem_Free(block);
            block = spare_index;
            self->index_bytes = spare_index_bytes;
            spare_index = nullptr;
            spare_index_bytes = 0;
        } else {
            block = PyMem_Realloc(block, need);
            if (block == nullptr)
                return -1;
            self->index_bytes = need;
        }
    }
    index_layout(self, block, n);
    for (Py_ssize_t p = 0; p < self->used; p++)
        if (!_PyMemoTable_IsDeferred(self->keys[p]))  // no slot until it is indexed
            index_place(self, self->keys[p], p);
    return 0;
}

// Hands a table's key array back: kept as the spare, cut to 1 MiB, when it
// is the larger one (the spare index goes when both would not fit).
void keys_release(PyObject **keys, Py_ssize_t capacity) {
    size_t bytes = static_cast<size_t>(capacity) * sizeof(PyObject *);
    if (keys != nullptr && bytes > SPARE_MAX) {
        // shrinking in place costs no copy
        if (void *cut = PyMem_Realloc(keys, SPARE_MAX)) {
            keys = static_cast<PyObject **>(cut);
            bytes = SPARE_MAX;
        }
    }
    if (keys != nullptr && bytes >= SPARE_MIN && bytes <= SPARE_MAX && bytes > spare_keys_bytes) {
        void *old = spare_keys;
        spare_keys = keys;
        spare_keys_bytes = bytes;
        PyMem_Free(old);
        if (spare_keys_bytes + spare_index_bytes > SPARE_MAX) {
            PyMem_Free(spare_index);
            spare_index = nullptr;
            spare_index_bytes = 0;
        }
        return;
    }
    PyMem_Free(keys);
}

// Room for one more entry in keys (and values).
int keys_reserve(PyMemoTable *self) {
    if (self->used < self->capacity)
        return 0;
    if (self->keys == nullptr && self->values == nullptr && spare_keys != nullptr) {
        self->keys = static_cast<PyObject **>(spare_keys);
        self->capacity = static_cast<Py_ssize_t>(spare_keys_bytes / sizeof(PyObject *));
        spare_keys = nullptr;
        spare_keys_bytes = 0;
        return 0;
    }
    // half as much again: in a large dump this array is most of the memo
    Py_ssize_t capacity = self->capacity < KEYS_MINSIZE ? KEYS_MINSIZE : self->capacity + self->capacity / 2;
    if (capacity > MAX_ENTRIES + 1 || static_cast<size_t>(capacity) > SIZE_MAX / sizeof(Py_ssize_t))
        return -1;
    auto *keys = static_cast<PyObject **>(PyMem_Realloc(self->keys, static_cast<size_t>(capacity) * sizeof(PyObject *)));
    if (keys == nullptr)
        return -1;
    self->keys = keys;
    if (self->values != nullptr) {
        auto *values = static_cast<Py_ssize_t *>(
            PyMem_Realloc(self->values, static_cast<size_t>(capacity) * sizeof(Py_ssize_t)));
        if (values == nullptr)
            return -1;  // keys grew alone; the next call grows values again
        self->values = values;
    }
    self->capacity = capacity;
    return 0;
}

// Gives every entry an explicit index, for a store of an index that is not
// the entry's position.
int values_materialize(PyMemoTable *self) {
    size_t capacity = static_cast<size_t>(self->capacity < KEYS_MINSIZE ? KEYS_MINSIZE : self->capacity);
    auto *values = static_cast<Py_ssize_t *>(PyMem_Malloc(capacity * sizeof(Py_ssize_t)));
    if (values == nullptr)
        return -1;
    for (Py_ssize_t p = 0; p < self->used; p++)
        values[p] = p;
    self->values = values;
    return 0;
}

// Releases `n` keys, last inserted first; deferred ones hold no reference.
// The caller has detached the array.
void release_keys(PyObject **keys, Py_ssize_t n) {
    for (Py_ssize_t p = n; --p >= 0;)
        if (!_PyMemoTable_IsDeferred(keys[p]))
            Py_DECREF(keys[p]);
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
    table->keys = nullptr;
    table->values = nullptr;
    table->capacity = 0;
    table->allocated = MT_MINSIZE;
    table->base_allocated = MT_MINSIZE;
    table->hint_key = nullptr;
    table->hint_slot = 0;
    table->deferred = 0;
    table->deferred_from = 0;
    if (!index_alloc(table, INDEX_MINSIZE)) {
        PyMem_Free(table);
        PyErr_NoMemory();
        return nullptr;
    }
    return table;
}

PyMemoTable *PyMemoTable_Duplicate(PyMemoTable *self) {
    if (PyMemoTable_IndexDeferred(self) < 0) {
        PyErr_NoMemory();
        return nullptr;
    }
    auto *copy = static_cast<PyMemoTable *>(PyMem_Malloc(sizeof(PyMemoTable)));
    if (copy == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    *copy = *self;
    copy->hint_key = nullptr;
    copy->keys = nullptr;
    copy->values = nullptr;
    copy->capacity = self->used;
    size_t slots = self->slot_mask + 1;
    bool ok = index_alloc(copy, slots);
    if (ok && self->used > 0) {
        size_t n = static_cast<size_t>(self->used);
        copy->keys = static_cast<PyObject **>(PyMem_Malloc(n * sizeof(PyObject *)));
        ok = copy->keys != nullptr;
        if (ok && self->values != nullptr) {
            copy->values = static_cast<Py_ssize_t *>(PyMem_Malloc(n * sizeof(Py_ssize_t)));
            ok = copy->values != nullptr;
        }
    }
    if (!ok) {
        if (copy->tags != self->tags)
            PyMem_Free(copy->positions);
        PyMem_Free(copy->keys);
        PyMem_Free(copy->values);
        PyMem_Free(copy);
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy->positions, self->positions, slots * sizeof(uint32_t));
    std::memcpy(copy->tags, self->tags, slots);
    if (self->used > 0) {
        std::memcpy(copy->keys, self->keys, static_cast<size_t>(self->used) * sizeof(PyObject *));
        if (self->values != nullptr)
            std::memcpy(copy->values, self->values, static_cast<size_t>(self->used) * sizeof(Py_ssize_t));
    }
    for (Py_ssize_t p = 0; p < self->used; p++)
        Py_INCREF(copy->keys[p]);
    return copy;
}

int PyMemoTable_Clear(PyMemoTable *self) {
    // Detach every key before releasing any: a finalizer run by a release may
    // reach this table again (through the Pickler) and must find it empty.
    PyObject **keys = self->keys;
    Py_ssize_t used = self->used;
    Py_ssize_t capacity = self->capacity;
    std::memset(self->tags, 0, self->slot_mask + 1);
    PyMem_Free(self->values);
    self->values = nullptr;
    self->keys = nullptr;
    self->capacity = 0;
    self->used = 0;
    self->next_index = 0;
    self->hint_key = nullptr;
    self->deferred = 0;
    self->base_allocated = self->allocated;  // the classic layout keeps its size
    // The table itself may be gone once a finalizer has run: not touched below.
    release_keys(keys, used);
    keys_release(keys, capacity);
    return 0;
}

void PyMemoTable_Del(PyMemoTable *self) {
    if (self == nullptr)
        return;
    // Callers detach the table from its Pickler first, so no finalizer run by
    // the releases below can reach it.
    PyObject **keys = self->keys;
    Py_ssize_t used = self->used;
    Py_ssize_t capacity = self->capacity;
    index_release(self->positions, self->index_bytes);
    PyMem_Free(self->values);
    PyMem_Free(self);
    release_keys(keys, used);
    keys_release(keys, capacity);
}

int PyMemoTable_Traverse(PyMemoTable *self, visitproc visit, void *arg) {
    for (Py_ssize_t p = 0; p < self->used; p++)
        if (!_PyMemoTable_IsDeferred(self->keys[p]))
            Py_VISIT(self->keys[p]);
    return 0;
}

int PyMemoTable_Store(PyMemoTable *self, PyObject *key, Py_ssize_t value) {
    size_t slot = key == self->hint_key ? self->hint_slot : _PyMemoTable_Lookup(self, key);
    self->hint_key = nullptr;
    if (value >= self->next_index)
        self->next_index = value < PY_SSIZE_T_MAX ? value + 1 : value;
    if (self->tags[slot] != 0) {
        uint32_t position = self->positions[slot];
        if (self->values == nullptr && value != static_cast<Py_ssize_t>(position) && values_materialize(self) < 0) {
            PyErr_NoMemory();
            return -1;
        }
        if (self->values != nullptr)
            self->values[position] = value;
        return 0;
    }
    // Never take the last empty slot of either layout: probing relies on one.
    if (self->used + 1 >= self->allocated || static_cast<size_t>(self->used - self->deferred) + 1 >= self->slot_mask + 1 ||
        self->used >= MAX_ENTRIES || keys_reserve(self) < 0 ||
        (self->values == nullptr && value != self->used && values_materialize(self) < 0)) {
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t position = self->used;
    Py_INCREF(key);
    self->keys[position] = key;
    if (self->values != nullptr)
        self->values[position] = value;
    self->tags[slot] = _PyMemoTable_Tag(_PyMemoTable_Hash(key));
    self->positions[slot] = static_cast<uint32_t>(position);
    self->used = position + 1;
    if (self->used > self->next_index)
        self->next_index = self->used;
    int status = 0;
    if (classic_must_grow(self->used, self->allocated)) {
        Py_ssize_t grown = classic_grown_size(self->used);
        if (grown < 0)
            status = -1;
        else
            self->allocated = grown;
    }
    size_t slots = self->slot_mask + 1;
    if (_PyMemoTable_IndexFull(static_cast<size_t>(self->used - self->deferred), slots) &&
        (slots > SIZE_MAX / 2 || index_resize(self, slots * 2) < 0))
        status = -1;
    if (status < 0)
        PyErr_NoMemory();  // the entry stays; the table is still valid
    return status;
}

int PyMemoTable_StoreDeferred(PyMemoTable *self, PyObject *key) {
    if (self->values != nullptr || self->next_index != self->used)
        return PyMemoTable_Store(self, key, self->next_index);
    // The same limits as an ordinary store of a new entry.
    if (self->used + 1 >= self->allocated || self->used >= MAX_ENTRIES || keys_reserve(self) < 0) {
        PyErr_NoMemory();
        return -1;
    }
    _PyMemoTable_AppendDeferred(self, key);
    if (classic_must_grow(self->used, self->allocated)) {
        Py_ssize_t grown = classic_grown_size(self->used);
        if (grown < 0) {
            PyErr_NoMemory();  // the entry stays; the table is still valid
            return -1;
        }
        self->allocated = grown;
    }
    return 0;
}

int PyMemoTable_IndexDeferred(PyMemoTable *self) {
    if (self->deferred == 0)
        return 0;
    size_t slots = self->slot_mask + 1;
    size_t wanted = slots;
    while (_PyMemoTable_IndexFull(static_cast<size_t>(self->used), wanted)) {
        if (wanted > SIZE_MAX / 4)
            return -1;
        wanted *= 2;
    }
    if (wanted != slots && index_resize(self, wanted) < 0)
        return -1;
    PyObject **keys = self->keys;
    for (Py_ssize_t p = self->deferred_from; p < self->used; p++) {
        if (!_PyMemoTable_IsDeferred(keys[p]))
            continue;
        PyObject *key = _PyMemoTable_Untag(keys[p]);
        Py_INCREF(key);
        keys[p] = key;
        index_place(self, key, p);
    }
    self->deferred = 0;
    self->hint_key = nullptr;
    return 0;
}

Py_ssize_t PyMemoTable_SizeOf(const PyMemoTable *table) { return MT_RECORD_SIZE + table->allocated * MT_SLOT_SIZE; }

Py_ssize_t *PyMemoTable_SlotOrder(const PyMemoTable *self) {
    // Replays the insertions into the classic layout: first slot at the
    // address shifted by 3, then the perturbed probe; growth re-inserts the
    // entries in the old slot order. Slots hold position + 1, 0 when empty.
    Py_ssize_t size = self->base_allocated;
    auto *slots = static_cast<Py_ssize_t *>(PyMem_Calloc(static_cast<size_t>(size), sizeof(Py_ssize_t)));
    auto *order = static_cast<Py_ssize_t *>(PyMem_Malloc(static_cast<size_t>(self->used > 0 ? self->used : 1) * sizeof(Py_ssize_t)));
    if (slots == nullptr || order == nullptr) {
        PyMem_Free(slots);
        PyMem_Free(order);
        PyErr_NoMemory();
        return nullptr;
    }
    auto place = [](Py_ssize_t *array, Py_ssize_t n, PyObject *key, Py_ssize_t mark) {
        size_t mask = static_cast<size_t>(n) - 1;
        size_t hash = reinterpret_cast<size_t>(key) >> 3;
        size_t i = hash & mask;
        if (array[i] != 0) {
            for (size_t perturb = hash;; perturb >>= 5) {
                i = (i << 2) + i + perturb + 1;
                if (array[i & mask] == 0)
                    break;
            }
        }
        array[i & mask] = mark;
    };
    for (Py_ssize_t p = 0; p < self->used; p++) {
        place(slots, size, _PyMemoTable_Untag(self->keys[p]), p + 1);
        Py_ssize_t count = p + 1;
        if (!classic_must_grow(count, size))
            continue;
        Py_ssize_t grown = classic_grown_size(count);
        if (grown < 0)
            continue;
        auto *bigger = static_cast<Py_ssize_t *>(PyMem_Calloc(static_cast<size_t>(grown), sizeof(Py_ssize_t)));
        if (bigger == nullptr) {
            PyMem_Free(slots);
            PyMem_Free(order);
            PyErr_NoMemory();
            return nullptr;
        }
        Py_ssize_t to_place = count;
        for (Py_ssize_t i = 0; to_place > 0 && i < size; i++) {
            if (slots[i] != 0) {
                place(bigger, grown, _PyMemoTable_Untag(self->keys[slots[i] - 1]), slots[i]);
                to_place--;
            }
        }
        PyMem_Free(slots);
        slots = bigger;
        size = grown;
    }
    Py_ssize_t n = 0;
    for (Py_ssize_t i = 0; i < size && n < self->used; i++)
        if (slots[i] != 0)
            order[n++] = slots[i] - 1;
    PyMem_Free(slots);
    return order;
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

int _memo_write_put(PicklerObject *self, Py_ssize_t idx) {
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

int _memo_put_slow(PicklerObject *self, PyObject *obj) {
    if (self->fast)
        return 0;
    Py_ssize_t idx = self->memo->next_index;
    if (PyMemoTable_Store(self->memo, obj, idx) < 0)
        return -1;
    return _memo_write_put(self, idx);
}

int _memo_write_get(PicklerObject *self, Py_ssize_t idx) {
    if (!self->bin)
        return write_text_index(self, GET, idx);
    if (static_cast<size_t>(idx) > 0xffffffffu) {
        raise_pickling_error("memo id too large for LONG_BINGET");
        return -1;
    }
    return write_binary_index(self, BINGET, LONG_BINGET, idx);
}

int memo_get(PicklerObject *self, PyObject *key) {
    Py_ssize_t idx = PyMemoTable_Find(self->memo, key);
    if (idx < 0) {
        PyErr_SetObject(PyExc_KeyError, key);
        return -1;
    }
    return _memo_write_get(self, idx);
}
