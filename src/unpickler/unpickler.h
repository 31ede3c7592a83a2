// The Unpickler object: fields shared by every reader room, marks and the loop entry.
#pragma once
#include "module/ref.h"
#include "unpickler/pdata.h"

// One memo entry kept outside the dense array (an index far beyond it).
struct MemoFarEntry {
    size_t index;
    PyObject *value;  // owned; null marks a free slot of the table
};

struct UnpicklerObject {
    PyObject_HEAD
    Pdata *stack;
    // Dense memo: slot i holds index i (owned) or null.
    PyObject **memo;
    size_t memo_capacity;
    Py_ssize_t memo_count;  // entries stored, dense and far; MEMOIZE stores here
    // Sparse side table for indices the dense array may not grow to: an
    // open-addressing hash on the index (power-of-two size), so that memory
    // follows the number of entries, not the largest index. Null when empty;
    // every index in it is >= memo_capacity.
    MemoFarEntry *memo_far;
    Py_ssize_t memo_far_size;
    Py_ssize_t memo_far_used;

    PyObject *persload_func;
    PyObject *persload_self;  // borrowed: always this Unpickler when set

    Py_buffer input_view;     // obj null when no input is held
    const char *input_bytes;
    char *line_copy;
    Py_ssize_t input_size;
    Py_ssize_t read_pos;
    Py_ssize_t consumed_pos;

    PyObject *read;
    PyObject *readinto;
    PyObject *readline;
    PyObject *peek;
    PyObject *buffers;

    char *encoding;
    char *errors;

    Py_ssize_t *mark_positions;
    Py_ssize_t mark_count;
    Py_ssize_t mark_capacity;

    // Objects whose collector tracking waits for the end of the load
    // (owned references; unpickler/tracking.h). Empty between loads.
    PyObject **deferred;
    Py_ssize_t deferred_count;
    Py_ssize_t deferred_capacity;

    // Set once Python code may have seen what the running load made (or its
    // memo): from then on its dicts keep the interpreter's tracking
    // (unpickler/tracking.h).
    int exposed;

    int stream_protocol;
    int fix_imports;
    // Set while a load runs, so that load() or __init__() called from Python
    // code in the middle of it (a hook, read, a constructor) is refused
    // instead of releasing stack slots that are in use.
    int loading;
    // Set when Unpickler.__init__ last ran to its end; load() refuses to run
    // otherwise (a failed __init__ leaves part of the state behind).
    int ready;
};

extern PyTypeObject Unpickler_Type;

// Pops the innermost mark and returns its stack position (the values above it
// belong to the opcode); -1 with UnpicklingError "could not find MARK".
Py_ssize_t marker(UnpicklerObject *self);

// The MARK opcode: records the current depth as the newest mark. 0 or -1 (MemoryError).
int Unpickler_PushMark(UnpicklerObject *self);

// A ready object for the module functions: memo of 32 slots and an empty
// stack, no input, hook or settings. Null with MemoryError.
UnpicklerObject *_Unpickler_Create();

// Checks an encoding or errors argument of function `fname`: a str whose
// UTF-8 form has no NUL. Sets *out to that form, owned by the str. 0 or -1.
int check_text_argument(PyObject *value, const char *fname, const char *what, const char **out);

// Copies `encoding` and `errors` (UTF-8, no NUL) into the object. 0 or -1.
int _Unpickler_SetEncoding(UnpicklerObject *self, const char *encoding, const char *errors);

// Stores iter(buffers) (null for None or absent). 0 or -1.
int _Unpickler_SetBuffers(UnpicklerObject *self, PyObject *buffers);

// Refuses load() or __init__() while a load runs on this object. 0 or -1.
int Unpickler_CheckNotLoading(UnpicklerObject *self);

// The opcode loop: a new reference to the result, or null with an exception.
// Sets and clears `loading` around itself.
PyObject *load(UnpicklerObject *self);
