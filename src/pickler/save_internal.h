// Declarations shared by the writers of the save rooms; private to the pickler.
#pragma once
#include "pickler/pickler.h"
#include "pickler/output.h"
#include "format/opcodes.h"

// Largest number of items written between one MARK and the opcode closing it.
constexpr Py_ssize_t BATCH_SIZE = 1000;

// Fast mode records containers only from this nesting depth on.
constexpr int FAST_DEPTH_LIMIT = 50;

// Text given to the interpreter's recursion guard.
#define KX_RECURSION_WHERE " while pickling an object"

// Scalars, bytes and strings.
int save_long(PicklerObject *self, PyObject *obj);
int save_float(PicklerObject *self, PyObject *obj);
int save_bytes(PicklerObject *self, PyObject *obj);
int save_bytearray(PicklerObject *self, PyObject *obj);
int save_buffer(PicklerObject *self, PyObject *obj);
int save_unicode(PicklerObject *self, PyObject *obj);

// Containers.
int save_tuple(PicklerObject *self, PyObject *obj);
int save_list(PicklerObject *self, PyObject *obj);
int save_dict(PicklerObject *self, PyObject *obj);
int save_set(PicklerObject *self, PyObject *obj);
int save_frozenset(PicklerObject *self, PyObject *obj);

// Objects written by name. `name` may be null (taken from the object).
int save_global(PicklerObject *self, PyObject *obj, PyObject *name);
int save_singleton_type(PicklerObject *self, PyObject *obj, PyObject *singleton);

// The reduce protocol. `obj` may be null: nothing is memoized then.
int save_reduce(PicklerObject *self, PyObject *args, PyObject *obj);
int batch_list(PicklerObject *self, PyObject *iter);
int batch_dict(PicklerObject *self, PyObject *iter);

// Fast mode's bracket around lists, dicts and frozensets: enter returns 1 to
// go on, 0 with an exception set; leave returns 1, or 0 on failure.
int fast_save_enter(PicklerObject *self, PyObject *obj);
int fast_save_leave(PicklerObject *self, PyObject *obj);

static inline int Pickler_WriteOps(PicklerObject *self, const char *ops, Py_ssize_t n) {
    return Pickler_Write(self, ops, n) < 0 ? -1 : 0;
}
