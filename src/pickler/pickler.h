// The Pickler object: fields shared by every writer room.
#pragma once
#include "module/ref.h"
#include "pickler/memo_table.h"

struct PicklerObject {
    PyObject_HEAD
    PyMemoTable *memo;
    PyObject *persid_func;
    PyObject *persid_self;  // borrowed: always this Pickler when set
    PyObject *dispatch_table;
    PyObject *reducer_override;
    PyObject *write;
    PyObject *out_buffer;
    Py_ssize_t out_len;
    Py_ssize_t out_capacity;
    int protocol;
    int bin;
    int framing;
    Py_ssize_t frame_header_pos;
    int fast;
    int fast_depth;
    int fix_imports;
    PyObject *fast_seen;
    PyObject *buffer_callback;
    // Set while a dump runs on this Pickler, so that re-entry from Python
    // code (a hook, a reduce method, write) is refused instead of racing the
    // buffer. Not part of the Python-visible surface.
    int dumping;
    // Set when Pickler.__init__ last ran to its end; dump refuses to run
    // otherwise (a failed __init__ leaves part of the state behind).
    int ready;
    // The dumping thread and its recursion limit, taken at the start of each
    // dump so that the nesting guard of save costs two compares, not calls.
    PyThreadState *tstate;
    int recursion_limit;
    // A flushed buffer the file did not keep, reused for the next frame's
    // buffer instead of allocating one; released at the end of each dump.
    PyObject *spare_buffer;
    // Whether copyreg.__newobj__ is still the function the default
    // reduction names, as plain instances are written by: 0 not looked at
    // yet in this dump, 1 yes, -1 no. Reset at the start of every dump.
    int default_newobj;
    // Deferred memo entries (see PyMemoTable) are allowed in this dump: its
    // output stays in memory, and no hook or file can run code between
    // objects. Then `defer_now` is set while every object on the way from
    // the one dumped to the one being written is of a kind whose writing
    // runs no Python code, and `sole_obj` is the object being written when
    // nothing but its container refers to it.
    int memo_defer;
    int defer_now;
    PyObject *sole_obj;
    // The object save_held passes on while it holds a reference to it, so
    // that save() can tell that reference from others; null otherwise.
    PyObject *held_item;
};

// The nesting guard of save: the interpreter's recursion depth counted
// inline while far below the limit; near it, the interpreter's own calls
// raise RecursionError and keep its overflow bookkeeping.
struct SaveRecursionGuard {
    PyThreadState *ts;
    int state;  // 0: refused (exception set), 1: counted inline, 2: through the interpreter
    static constexpr int MARGIN = 100;
    explicit SaveRecursionGuard(PicklerObject *self, const char *where) noexcept : ts(self->tstate) {
        if (KX_LIKELY(ts != nullptr && Kx_RecursionHeadroom(ts, self->recursion_limit) > MARGIN)) {
            Kx_RecursionEnterInline(ts);
            state = 1;
        } else {
            state = Py_EnterRecursiveCall(where) == 0 ? 2 : 0;
        }
    }
    ~SaveRecursionGuard() {
        if (state == 1)
            Kx_RecursionLeaveInline(ts);
        else if (state == 2)
            Py_LeaveRecursiveCall();
    }
    bool entered() const noexcept { return state != 0; }
    SaveRecursionGuard(const SaveRecursionGuard &) = delete;
    SaveRecursionGuard &operator=(const SaveRecursionGuard &) = delete;
};

// Writes obj in full; pers_save 1 means the persistent-id hook was already
// consulted for obj. Returns >= 0 on success, -1 with an exception set.
int save(PicklerObject *self, PyObject *obj, int pers_save);

// memo_put (inline in save_internal.h): records obj after its opcodes and
// writes the memo-store opcode; its general path is _memo_put_slow.
// memo_get: writes the memo-fetch opcode for an object already in the memo;
// _memo_write_get writes it for a known index.
int _memo_put_slow(PicklerObject *self, PyObject *obj);
int _memo_write_put(PicklerObject *self, Py_ssize_t idx);
int memo_get(PicklerObject *self, PyObject *obj);
int _memo_write_get(PicklerObject *self, Py_ssize_t idx);

// Resolves a protocol argument (None, negative, 0..5); -1 with ValueError etc.
int Pickler_ResolveProtocol(PyObject *protocol_obj, int *protocol);

// The shared dump sequence (PROTO, save, STOP, frame commit) for Pickler.dump,
// dump and dumps; leaves the bytes in the buffer (or partly flushed). 0 or -1.
int Pickler_DumpSequence(PicklerObject *self, PyObject *obj);

// A fresh Pickler for the module functions: no __init__, no instance lookups.
PicklerObject *Pickler_NewTemporary();

// Looks up file.write into self->write; TypeError when there is none.
int Pickler_SetFileWrite(PicklerObject *self, PyObject *file);

// Refuses a dump or __init__ on a Pickler that is already dumping.
int Pickler_CheckNotDumping(PicklerObject *self);
