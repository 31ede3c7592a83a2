// References to module attributes: classes, functions and named objects.
#include "pickler/save_internal.h"
#include "module/deep_attr.h"
#include "module/state.h"

#include <cstring>

// Writes an object as a reference to a module and a dotted name instead of writing its contents.
// save_global settles the name, then the module, and imports and looks the pair up to prove that
// it leads back to the same object; no opcode is written until that has succeeded. It then picks
// the form: a registered extension code, a getattr reduce for nested names before protocol 4,
// STACK_GLOBAL from protocol 4, or the text GLOBAL opcode. Apart from extension codes, which
// return early, these forms end in memo_put. Types of singletons take a separate route, as a call
// of type.
KX_IDENTIFIER(__qualname__);
KX_IDENTIFIER(__name__);
KX_IDENTIFIER(__module__);

namespace {

// The largest value that still fits a signed four-byte integer, the widest argument
// save_extension_code writes.
constexpr long EXTENSION_CODE_MAX = 0x7fffffffL;

// The dotted path of a qualified name; objects defined inside a function
// cannot be found again by name.
PyObject *split_qualname(PyObject *name) {
    Ref dot = Ref::steal(PyUnicode_FromString("."));
    if (!dot)
        return nullptr;
    // "A.B" gives ["A", "B"] and a name without dots gives a list of one, so the list is never
    // empty; save_global relies on that when it takes item 0.
    Ref path = Ref::steal(PyUnicode_Split(name, dot.get(), -1));
    if (!path)
        return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path.get()); i++) {
        PyObject *part = PyList_GET_ITEM(path.get(), i);
        // The whole part has to match: "f.<locals>.C" is refused here, before any module is
        // searched or imported.
        if (PyUnicode_Check(part) && Kx_EqualToASCII(part, "<locals>")) {
            PyErr_Format(PyExc_AttributeError, "Can't pickle local object %R", name);
            return nullptr;
        }
    }
    return path.release();
}

// 0 when `module` holds obj at dotted_path, -1 otherwise (with an exception
// set only when a lookup failed for a reason other than absence).
int _checkmodule(PyObject *module_name, PyObject *module, PyObject *obj, PyObject *dotted_path) {
    // sys.modules may map a name to None, which marks an import as blocked; there is nothing to
    // search in it.
    if (module == Py_None)
        return -1;
    // Skipped because "__main__" is the fallback of find_owning_module anyway, so a match in
    // another module wins regardless of the order of the walk.
    if (PyUnicode_Check(module_name) && Kx_EqualToASCII(module_name, "__main__"))
        return -1;
    Ref candidate = Ref::steal(get_deep_attribute(module, dotted_path, nullptr));
    if (!candidate)
        return -1;
    // Identity, not equality: another object that merely compares equal would be the wrong one to
    // load. A mismatch returns -1 with no exception, which tells the walk to go on.
    return candidate.get() == obj ? 0 : -1;
}

// The first module in sys.modules that holds obj at dotted_path, else "__main__".
PyObject *find_owning_module(PyObject *obj, PyObject *dotted_path) {
    PyObject *modules = PySys_GetObject("modules");
    // PySys_GetObject sets no exception when the entry is missing, so one has to be raised here.
    if (modules == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "unable to get sys.modules");
        return nullptr;
    }
    // The walk below runs attribute lookups, which may import or delete
    // modules: hold the dict, and each entry while it is examined.
    Ref hold_modules = Ref::borrow(modules);
    if (PyDict_CheckExact(modules)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(modules, &pos, &key, &value)) {
            Ref name = Ref::borrow(key), module = Ref::borrow(value);
            if (_checkmodule(name.get(), module.get(), obj, dotted_path) == 0)
                return name.release();
            // -1 from _checkmodule means either "not here" or "lookup failed"; only the pending
            // exception tells them apart, and it ends the walk.
            if (PyErr_Occurred())
                return nullptr;
        }
    } else {
        // sys.modules may have been replaced by another kind of mapping or by a dict subclass, so
        // this branch goes through the iterator and item protocols, which respect overridden
        // methods.
        Ref iter = Ref::steal(PyObject_GetIter(modules));
        if (!iter)
            return nullptr;
        for (;;) {
            Ref name = Ref::steal(PyIter_Next(iter.get()));
            if (!name) {
                if (PyErr_Occurred())
                    return nullptr;
                break;
            }
            Ref module = Ref::steal(PyObject_GetItem(modules, name.get()));
            if (!module)
                return nullptr;
            if (_checkmodule(name.get(), module.get(), obj, dotted_path) == 0)
                return name.release();
            if (PyErr_Occurred())
                return nullptr;
        }
    }
    // Only a guess at this point: save_global still imports the module and compares the object, so
    // a wrong guess ends in a pickling error, not in a bad reference.
    return PyUnicode_FromString("__main__");
}

// EXT1 / EXT2 / EXT4 for a registered code. Returns 1 when written, 0 when
// the pair has no code, -1 on failure.
int save_extension_code(PicklerObject *self, PyObject *obj, PyObject *module_name, PyObject *name) {
    PyObject *registry = KX_STATE(extension_registry);
    if (registry == nullptr)
        return -1;
    Ref hold_registry = Ref::borrow(registry);
    Ref key = Ref::steal(PyTuple_Pack(2, module_name, name));
    if (!key)
        return -1;
    Ref code_obj = Ref::borrow(PyDict_GetItemWithError(registry, key.get()));
    // A null result stands for both a missing key and a failed lookup, for instance in hashing;
    // the pending exception decides which.
    if (!code_obj)
        return PyErr_Occurred() ? -1 : 0;
    if (!PyLong_Check(code_obj.get())) {
        raise_pickling_error("Can't pickle %R: extension code %R isn't an integer", obj, code_obj.get());
        return -1;
    }
    long code = PyLong_AsLong(code_obj.get());
    if (code <= 0 || code > EXTENSION_CODE_MAX) {
        // An integer too large for long comes back as -1 with OverflowError already set, and that
        // error is kept. A plain zero, negative or too large code gets the range message.
        if (!PyErr_Occurred())
            raise_pickling_error("Can't pickle %R: extension code %ld is out of range", obj, code);
        return -1;
    }
    char ops[5];
    Py_ssize_t n;
    // The shortest opcode that fits is used, with the code in little-endian order. Code 255 takes
    // EXT1 and one byte; 300 (0x012c) takes EXT2, 0x2c, 0x01; 65536 takes EXT4, 0x00, 0x00, 0x01,
    // 0x00.
    if (code <= 0xff) {
        ops[0] = static_cast<char>(EXT1);
        ops[1] = static_cast<char>(code);
        n = 2;
    } else if (code <= 0xffff) {
        ops[0] = static_cast<char>(EXT2);
        ops[1] = static_cast<char>(code & 0xff);
        ops[2] = static_cast<char>((code >> 8) & 0xff);
        n = 3;
    } else {
        ops[0] = static_cast<char>(EXT4);
        for (int i = 0; i < 4; i++)
            ops[1 + i] = static_cast<char>((code >> (8 * i)) & 0xff);
        n = 5;
    }
    return Pickler_WriteOps(self, ops, n) < 0 ? -1 : 1;
}

// Maps a Python 3 (module, name) pair to its Python 2 spelling, in place.
int reverse_map_names(Ref &module_name, Ref &name) {
    PyObject *name_mapping = KX_STATE(compat_reverse_name_mapping);
    if (name_mapping == nullptr)
        return -1;
    Ref hold_names = Ref::borrow(name_mapping);
    // The full pair is tried first, since it can change both module and name. Only when it has no
    // entry does the second table, keyed by module alone, replace the module and leave the name as
    // it is.
    Ref key = Ref::steal(PyTuple_Pack(2, module_name.get(), name.get()));
    if (!key)
        return -1;
    Ref item = Ref::borrow(PyDict_GetItemWithError(name_mapping, key.get()));
    if (item) {
        if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
            PyErr_Format(PyExc_RuntimeError,
                         "_compat_korvex.REVERSE_NAME_MAPPING values should be 2-tuples, not %.200s",
                         Py_TYPE(item.get())->tp_name);
            return -1;
        }
        PyObject *new_module = PyTuple_GET_ITEM(item.get(), 0);
        PyObject *new_name = PyTuple_GET_ITEM(item.get(), 1);
        if (!PyUnicode_Check(new_module) || !PyUnicode_Check(new_name)) {
            PyErr_Format(PyExc_RuntimeError,
                         "_compat_korvex.REVERSE_NAME_MAPPING values should be pairs of str, not (%.200s, %.200s)",
                         Py_TYPE(new_module)->tp_name, Py_TYPE(new_name)->tp_name);
            return -1;
        }
        // The new strings are borrowed from the tuple, so each Ref takes its own reference before
        // `item` lets the tuple go.
        module_name = Ref::borrow(new_module);
        name = Ref::borrow(new_name);
        return 0;
    }
    if (PyErr_Occurred())
        return -1;

    PyObject *import_mapping = KX_STATE(compat_reverse_import_mapping);
    if (import_mapping == nullptr)
        return -1;
    Ref hold_imports = Ref::borrow(import_mapping);
    item = Ref::borrow(PyDict_GetItemWithError(import_mapping, module_name.get()));
    if (item) {
        if (!PyUnicode_Check(item.get())) {
            PyErr_Format(PyExc_RuntimeError,
                         "_compat_korvex.REVERSE_IMPORT_MAPPING values should be strings, not %.200s",
                         Py_TYPE(item.get())->tp_name);
            return -1;
        }
        module_name = std::move(item);
        return 0;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// One GLOBAL line: UTF-8 in protocol 3, ASCII below. `what` names the
// identifier in the messages ("module" or "global").
PyObject *encode_global_line(PicklerObject *self, PyObject *text, const char *what) {
    PyObject *encoded =
        self->protocol >= 3 ? PyUnicode_AsUTF8String(text) : PyUnicode_AsASCIIString(text);
    if (encoded == nullptr) {
        // ASCII fails on any non-ASCII character, UTF-8 on lone surrogates; both become a pickling
        // error naming the protocol. Other failures, such as running out of memory, pass through
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            PyErr_Clear();
            raise_pickling_error("can't pickle %s identifier '%S' using pickle protocol %i", what, text,
                                 self->protocol);
        }
        return nullptr;
    }
    // A newline would end the line early and let the rest be read as opcodes.
    if (std::memchr(PyBytes_AS_STRING(encoded), '\n', static_cast<size_t>(PyBytes_GET_SIZE(encoded))) != nullptr) {
        Py_DECREF(encoded);
        raise_pickling_error("can't pickle %s identifier %R using pickle protocol %i: it contains a newline", what,
                             text, self->protocol);
        return nullptr;
    }
    return encoded;
}

int write_global_opcode(PicklerObject *self, PyObject *module_name_in, PyObject *name_in) {
    Ref module_name = Ref::borrow(module_name_in), name = Ref::borrow(name_in);
    // The mapping replaces only these local references, so the names held by save_global stay as
    // they were. Messages from encode_global_line therefore show the mapped spelling.
    if (self->fix_imports && self->protocol < 3 && reverse_map_names(module_name, name) < 0)
        return -1;
    // Both lines are checked before anything is written.
    Ref module_line = Ref::steal(encode_global_line(self, module_name.get(), "module"));
    if (!module_line)
        return -1;
    Ref name_line = Ref::steal(encode_global_line(self, name.get(), "global"));
    if (!name_line)
        return -1;
    if (Pickler_WriteByte(self, GLOBAL) < 0 ||
        Pickler_Write(self, PyBytes_AS_STRING(module_line.get()), PyBytes_GET_SIZE(module_line.get())) < 0 ||
        Pickler_WriteByte(self, '\n') < 0 ||
        Pickler_Write(self, PyBytes_AS_STRING(name_line.get()), PyBytes_GET_SIZE(name_line.get())) < 0 ||
        Pickler_WriteByte(self, '\n') < 0)
        return -1;
    return 0;
}

}  // namespace

int save_global(PicklerObject *self, PyObject *obj, PyObject *name_in) {
    Ref global_name;
    // A given name is the string a reduce method returned; without one, __qualname__ is preferred
    // because it keeps the nesting, and __name__ is the fallback for objects that lack it.
    if (name_in != nullptr) {
        global_name = Ref::borrow(name_in);
    } else {
        PyObject *found = nullptr;
        if (Kx_LookupAttrId(obj, &KxId___qualname__, &found) < 0)
            return -1;
        if (found == nullptr) {
            found = Kx_GetAttrId(obj, &KxId___name__);
            if (found == nullptr)
                return -1;
        }
        global_name = Ref::steal(found);
    }

    Ref dotted_path = Ref::steal(split_qualname(global_name.get()));
    if (!dotted_path)
        return -1;

    Ref module_name;
    {
        PyObject *found = nullptr;
        if (Kx_LookupAttrId(obj, &KxId___module__, &found) < 0)
            return -1;
        module_name = Ref::steal(found);
    }
    // Some objects have no __module__ or have it set to None; their module is then found by
    // searching for the object itself.
    if (!module_name || module_name.get() == Py_None) {
        module_name = Ref::steal(find_owning_module(obj, dotted_path.get()));
        if (!module_name)
            return -1;
    }

    Ref module = Ref::steal(PyImport_Import(module_name.get()));
    if (!module) {
        PyErr_Clear();
        raise_pickling_error("Can't pickle %R: import of module %R failed", obj, module_name.get());
        return -1;
    }

    PyObject *parent_out = nullptr;
    Ref found = Ref::steal(get_deep_attribute(module.get(), dotted_path.get(), &parent_out));
    Ref parent = Ref::steal(parent_out);
    if (!found) {
        PyErr_Clear();
        raise_pickling_error("Can't pickle %R: attribute lookup %S on %S failed", obj, global_name.get(),
                             module_name.get());
        return -1;
    }
    // The name may have been rebound since obj was made, for example by a decorator or a second
    // definition. Loading would then silently give the other object, so this is refused.
    if (found.get() != obj) {
        raise_pickling_error("Can't pickle %R: it's not the same object as %S.%S", obj, module_name.get(),
                             global_name.get());
        return -1;
    }
    found.reset();

    // The extension opcodes exist from protocol 2 on. A written code is the complete reference, so
    // the function returns without a memo entry; status 0 falls through to the named forms.
    if (self->protocol >= 2) {
        int status = save_extension_code(self, obj, module_name.get(), global_name.get());
        if (status != 0)
            return status < 0 ? -1 : 0;
    }

    Py_ssize_t parts = PyList_GET_SIZE(dotted_path.get());
    if (parts > 1 && self->protocol < 4) {
        // No opcode before protocol 4 takes a dotted name: getattr(parent, last).
        PyObject *getattr = KX_STATE(builtin_getattr);
        if (getattr == nullptr)
            return -1;
        // For a class "A.B.C" the parent is A.B and the last part "C", giving getattr(A.B, "C").
        // Writing A.B as an argument comes back here with a shorter name, until plain A is written
        // by GLOBAL.
        Ref last = Ref::borrow(PyList_GET_ITEM(dotted_path.get(), parts - 1));
        Ref args = Ref::steal(PyTuple_Pack(2, parent.get(), last.get()));
        if (!args)
            return -1;
        Ref value = Ref::steal(PyTuple_Pack(2, getattr, args.get()));
        if (!value)
            return -1;
        // obj is passed as null because the reduce value describes a getattr call rather than
        // obj's own reduction; the entry for obj is made just below, once its opcodes are out.
        if (save_reduce(self, value.get(), nullptr) < 0)
            return -1;
        return memo_put(self, obj);
    }

    if (self->protocol >= 4) {
        // Written as ordinary strs, so repeated module names come from the memo.
        PyObject *name = parts > 1 ? global_name.get() : PyList_GET_ITEM(dotted_path.get(), 0);
        Ref hold_name = Ref::borrow(name);
        // The order matters: STACK_GLOBAL takes the name from the top of the stack and the module
        // from beneath it.
        if (save(self, module_name.get(), 0) < 0 || save(self, hold_name.get(), 0) < 0 ||
            Pickler_WriteByte(self, STACK_GLOBAL) < 0)
            return -1;
    } else {
        // Below protocol 4 a dotted name has already returned through getattr, so item 0 is the
        // entire name here.
        Ref last = Ref::borrow(PyList_GET_ITEM(dotted_path.get(), 0));
        if (write_global_opcode(self, module_name.get(), last.get()) < 0)
            return -1;
    }
    return memo_put(self, obj);
}

int save_singleton_type(PicklerObject *self, PyObject *obj, PyObject *singleton) {
    Ref args = Ref::steal(PyTuple_Pack(1, singleton));
    if (!args)
        return -1;
    // The value (type, (singleton,)) makes the loader call type(None) and the like. It avoids a
    // lookup by name, since a type such as NoneType is not an attribute of builtins, the module it
    // claims.
    Ref value = Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject *>(&PyType_Type), args.get()));
    if (!value)
        return -1;
    return save_reduce(self, value.get(), obj);
}
