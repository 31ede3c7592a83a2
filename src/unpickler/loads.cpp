// The module functions load and loads: one stream through a temporary Unpickler.
#include "unpickler/unpickler.h"
#include "unpickler/input.h"
#include "module/exports.h"
#include "module/args.h"

#include <cstring>

namespace {

// Implements the module-level readers, korvex_load for a file object and korvex_loads for data in
// memory. Each parses its arguments, converts the optional ones into this struct, creates an
// Unpickler, attaches the input and leaves the rest to run. An omitted keyword keeps the default
// set here. The buffers pointer is borrowed from the call's arguments.
struct LoadArguments {
    int fix_imports = 1;
    const char *encoding = "ASCII";
    const char *errors = "strict";
    PyObject *buffers = nullptr;
};


// A null argument means the keyword was not given, so the matching default in `out` stays. On -1
// `out` may be partly filled and must not be used.
int convert_arguments(const char *fname, PyObject *fix_imports, PyObject *encoding, PyObject *errors,
                      PyObject *buffers, LoadArguments *out) {
    if (fix_imports != nullptr) {
        // PyObject_IsTrue returns -1 when the object's truth test raises.
        out->fix_imports = PyObject_IsTrue(fix_imports);
        if (out->fix_imports < 0)
            return -1;
    }
    if (encoding != nullptr && check_text_argument(encoding, fname, "argument 'encoding'", &out->encoding) < 0)
        return -1;
    if (errors != nullptr && check_text_argument(errors, fname, "argument 'errors'", &out->errors) < 0)
        return -1;
    out->buffers = buffers;
    return 0;
}

// Installs the settings and runs the loop once; the object goes with the result.
PyObject *run(UnpicklerObject *unpickler, const LoadArguments &a) {
    // Takes over the caller's reference, so every return below releases the Unpickler, including
    // the failures.
    Ref hold = Ref::steal(reinterpret_cast<PyObject *>(unpickler));
    if (_Unpickler_SetEncoding(unpickler, a.encoding, a.errors) < 0)
        return nullptr;
    if (_Unpickler_SetBuffers(unpickler, a.buffers) < 0)
        return nullptr;
    // All settings must be in place before load, since opcode handlers read them while the stream
    // runs.
    unpickler->fix_imports = a.fix_imports;
    return load(unpickler);
}

}  // namespace

PyObject *korvex_load(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const keywords[] = {"file", "fix_imports", "encoding", "errors", "buffers", nullptr};
    static KwParser parser = {"O|$OOOO:load", keywords};
    PyObject *file, *fix_imports = nullptr, *encoding = nullptr, *errors = nullptr, *buffers = nullptr;
    if (!Kx_ParseStackAndKeywords(args, nargs, kwnames, &parser, &file, &fix_imports, &encoding, &errors,
                                  &buffers))
        return nullptr;
    LoadArguments a;
    if (convert_arguments("load", fix_imports, encoding, errors, buffers, &a) < 0)
        return nullptr;
    UnpicklerObject *unpickler = _Unpickler_Create();
    if (unpickler == nullptr)
        return nullptr;
    if (_Unpickler_SetInputStream(unpickler, file) < 0) {
        // run has not taken the reference yet, so it is dropped here.
        Py_DECREF(unpickler);
        return nullptr;
    }
    return run(unpickler, a);
}

PyObject *korvex_loads(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // The empty first name makes the data argument positional-only, whereas load also accepts file
    // by keyword.
    static const char *const keywords[] = {"", "fix_imports", "encoding", "errors", "buffers", nullptr};
    static KwParser parser = {"O|$OOOO:loads", keywords};
    PyObject *data, *fix_imports = nullptr, *encoding = nullptr, *errors = nullptr, *buffers = nullptr;
    if (!Kx_ParseStackAndKeywords(args, nargs, kwnames, &parser, &data, &fix_imports, &encoding, &errors,
                                  &buffers))
        return nullptr;
    LoadArguments a;
    if (convert_arguments("loads", fix_imports, encoding, errors, buffers, &a) < 0)
        return nullptr;
    UnpicklerObject *unpickler = _Unpickler_Create();
    if (unpickler == nullptr)
        return nullptr;
    if (_Unpickler_SetInputObject(unpickler, data) < 0) {
        Py_DECREF(unpickler);
        return nullptr;
    }
    return run(unpickler, a);
}
