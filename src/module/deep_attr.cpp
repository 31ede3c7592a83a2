// Attribute walk along a dotted name.
#include "module/deep_attr.h"

PyObject *get_deep_attribute(PyObject *obj, PyObject *names, PyObject **parent_out) {
    Ref parent;
    Ref current = Ref::borrow(obj);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); i++) {
        // hold the name: the lookup may run code that changes the list
        Ref name = Ref::borrow(PyList_GET_ITEM(names, i));
        PyObject *attr = nullptr;
        if (Kx_LookupAttr(current.get(), name.get(), &attr) <= 0)
            return nullptr;
        parent = std::move(current);
        current = Ref::steal(attr);
    }
    if (parent_out != nullptr)
        *parent_out = parent.release();
    return current.release();
}
