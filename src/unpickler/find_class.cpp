// Class lookup: the audit event, the Python 2 name mapping, import and attribute walk.
#include "unpickler/load_handlers.h"
#include "module/deep_attr.h"
#include "module/state.h"
#include "module/args.h"

// Resolves a module name and a global name from a pickle stream to the live object they denote.
// The names pass through an audit event, then, for old streams with fix_imports set, through the
// renaming tables, then an import that may run the module's code, and last an attribute lookup.
// From protocol 4 on that lookup follows dotted names; before, it takes the name as one attribute.
// A missing attribute may come back as null without an exception, which the entry point turns into
// an AttributeError.
const char Unpickler_find_class_doc[] =
    "find_class($self, module_name, global_name, /)\n"
    "--\n"
    "\n"
    "Return an object from a specified module.";

namespace {

KX_STATIC_STRING(dot, ".");

// Replaces *module_name and *global_name by their Python 3 names. Every
// result is a new reference of our own: the tables are ordinary dicts that
// the import below may change. 0 or -1.
int map_python2_name(Ref *module_name, Ref *global_name) {
    Ref name_mapping = Ref::borrow(KX_STATE(compat_name_mapping));
    if (!name_mapping)
        return -1;
    Ref key = Ref::steal(PyTuple_Pack(2, module_name->get(), global_name->get()));
    if (!key)
        return -1;
    // The pair is tried before the module alone, and a hit ends the mapping: the new module name
    // is not looked up in the import table, so an entry must give the final name.
    Ref item = Ref::borrow(PyDict_GetItemWithError(name_mapping.get(), key.get()));
    if (item) {
        if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
            PyErr_Format(PyExc_RuntimeError, "_compat_korvex.NAME_MAPPING values should be 2-tuples, not %.200s",
                         Py_TYPE(item.get())->tp_name);
            return -1;
        }
        PyObject *new_module = PyTuple_GET_ITEM(item.get(), 0);
        PyObject *new_name = PyTuple_GET_ITEM(item.get(), 1);
        if (!PyUnicode_Check(new_module) || !PyUnicode_Check(new_name)) {
            PyErr_Format(PyExc_RuntimeError,
                         "_compat_korvex.NAME_MAPPING values should be pairs of str, not (%.200s, %.200s)",
                         Py_TYPE(new_module)->tp_name, Py_TYPE(new_name)->tp_name);
            return -1;
        }
        *module_name = Ref::borrow(new_module);
        *global_name = Ref::borrow(new_name);
        return 0;
    }
    // A null lookup means either no entry or a failed lookup; only the error state tells them
    // apart.
    if (PyErr_Occurred())
        return -1;

    Ref import_mapping = Ref::borrow(KX_STATE(compat_import_mapping));
    if (!import_mapping)
        return -1;
    // This table renames the module only and leaves global_name as it was. Without an entry here
    // either, both names stay unchanged and the result is still 0.
    item = Ref::borrow(PyDict_GetItemWithError(import_mapping.get(), module_name->get()));
    if (item) {
        if (!PyUnicode_Check(item.get())) {
            PyErr_Format(PyExc_RuntimeError, "_compat_korvex.IMPORT_MAPPING values should be strings, not %.200s",
                         Py_TYPE(item.get())->tp_name);
            return -1;
        }
        *module_name = std::move(item);
        return 0;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Follows a dotted qualified name from the module. Null with no exception set
// when some step is simply missing.
PyObject *find_dotted(PyObject *module, PyObject *global_name) {
    PyObject *dot = Kx_FromId(&KxId_dot);  // borrowed, kept for the process
    if (dot == nullptr)
        return nullptr;
    Ref names = Ref::steal(PyUnicode_Split(global_name, dot, -1));
    if (!names)
        return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); i++) {
        // A function defined inside another has a qualified name such as f.<locals>.g, and no
        // attribute walk can reach it. All parts are checked before the walk, so this clearer
        // error is raised first.
        if (PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(names.get(), i), "<locals>") == 0) {
            PyErr_Format(PyExc_AttributeError, "Can't pickle local attribute %R on %R", global_name, module);
            return nullptr;
        }
    }
    return get_deep_attribute(module, names.get(), nullptr);
}

}  // namespace

PyObject *Unpickler_find_class(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!Kx_CheckPositional("find_class", nargs, 2, 2))
        return nullptr;
    UnpicklerObject *up = reinterpret_cast<UnpicklerObject *>(self);

    // Hooks see the names as the stream wrote them.
    if (PySys_Audit("pickle.find_class", "OO", args[0], args[1]) < 0)
        return nullptr;

    // Owned references, so that the mapping can replace either name without touching the caller's
    // arguments.
    Ref module_name = Ref::borrow(args[0]);
    Ref global_name = Ref::borrow(args[1]);
    if (up->stream_protocol < 3 && up->fix_imports) {
        if (map_python2_name(&module_name, &global_name) < 0)
            return nullptr;
    }

    // For a dotted name such as a.b this returns the submodule b and not the package a, so the
    // lookup starts in the right place.
    Ref module = Ref::steal(PyImport_Import(module_name.get()));
    if (!module)
        return nullptr;

    PyObject *found = nullptr;
    if (up->stream_protocol >= 4) {
        found = find_dotted(module.get(), global_name.get());
    } else if (Kx_LookupAttr(module.get(), global_name.get(), &found) < 0) {
        return nullptr;
    }
    // An exception already set, such as the one for local names, is kept. The message shows the
    // names after mapping, which may differ from those in the stream.
    if (found == nullptr && !PyErr_Occurred())
        PyErr_Format(PyExc_AttributeError, "Can't get attribute %R on %R", global_name.get(), module.get());
    return found;
}
