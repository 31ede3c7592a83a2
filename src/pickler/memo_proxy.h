// Pickler.memo and its view type.
#pragma once
#include "pickler/pickler.h"

PyObject *Pickler_get_memo(PicklerObject *self, void *closure);
int Pickler_set_memo(PicklerObject *self, PyObject *value, void *closure);
