// Interim dispatcher: singletons only, until the full writers land.
#include "pickler/pickler.h"
#include "pickler/output.h"
#include "format/opcodes.h"
#include "module/state.h"

// Writes None, True and False as opcodes after the frame-boundary step, and raises a pickling
// error naming the type for other objects. Booleans have their own opcodes from protocol 2 on;
// below that they go out as a four-byte text line.
int save(PicklerObject *self, PyObject *obj, int) {
    if (Pickler_FrameBoundary(self) < 0)
        return -1;
    if (obj == Py_None)
        return Pickler_WriteByte(self, NONE);
    if (obj == Py_True || obj == Py_False) {
        if (self->protocol >= 2)
            return Pickler_WriteByte(self, obj == Py_True ? NEWTRUE : NEWFALSE);
        const char *text = obj == Py_True ? "I" KX_TRUE_LINE : "I" KX_FALSE_LINE;
        return Pickler_Write(self, text, 4) < 0 ? -1 : 0;
    }
    raise_pickling_error("can't pickle '%.200s' object yet", Py_TYPE(obj)->tp_name);
    return -1;
}
