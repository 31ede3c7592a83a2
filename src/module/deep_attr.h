// Attribute walk along a dotted name, used by global references on both sides.
#pragma once
#include "module/ref.h"

// Follows the attribute names in `names` (a list of str) from `obj`. Returns a
// new reference to the last attribute reached, or null: with no exception set
// when an attribute is simply missing, with the lookup's error otherwise. When
// `parent_out` is given and the walk succeeds it receives a new reference to
// the object the last attribute came from (null for an empty list, in which
// case `obj` itself is returned).
PyObject *get_deep_attribute(PyObject *obj, PyObject *names, PyObject **parent_out);
