// Module functions dump and dumps over a temporary Pickler.
#include "pickler/pickler.h"
#include "pickler/output.h"
#include "module/exports.h"
#include "module/args.h"

namespace {

// Protocol, fix_imports and buffer_callback of a temporary Pickler; for dump
// the file's write sits between the protocol and the callback checks.
int setup_temporary(PicklerObject *self, PyObject *protocol_obj, int fix_imports, PyObject *file,
                    PyObject *buffer_callback) {
    int protocol;
    if (Pickler_ResolveProtocol(protocol_obj, &protocol) < 0)
        return -1;
    self->protocol = protocol;
    self->bin = protocol > 0;
    // The flag only counts below protocol 3: the default of 1 becomes 0 at protocol 4.
    self->fix_imports = fix_imports && protocol < 3;
    if (file != nullptr && Pickler_SetFileWrite(self, file) < 0)
        return -1;
    if (buffer_callback != nullptr && buffer_callback != Py_None) {
        // None passes at any protocol, while a real callback at protocol 4 ends in ValueError.
        if (protocol < 5) {
            PyErr_SetString(PyExc_ValueError, "buffer_callback needs protocol >= 5");
            return -1;
        }
        // The argument is only borrowed from the call, so the pickler takes a reference of its
        // own.
        Py_INCREF(buffer_callback);
        self->buffer_callback = buffer_callback;
    }
    return 0;
}

// Runs the dump with the re-entry flag raised.
int run_dump(PicklerObject *self, PyObject *obj) {
    self->dumping = 1;
    int status = Pickler_DumpSequence(self, obj);
    // Lowered before the status is returned, so a failed dump clears the flag too.
    self->dumping = 0;
    return status;
}

}  // namespace

PyObject *korvex_dumps(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const keywords[] = {"obj", "protocol", "fix_imports", "buffer_callback", nullptr};
    // One required parameter, two that may come by position, and two keyword-only ones. Being
    // static, the parser works out its counts only once.
    static KwParser parser = {"O|O$pO:dumps", keywords};
    PyObject *obj;
    // The parser writes only the arguments given, so each optional one needs its default
    // beforehand; obj is required and needs none.
    PyObject *protocol_obj = Py_None;
    int fix_imports = 1;
    PyObject *buffer_callback = Py_None;
    if (!Kx_ParseStackAndKeywords(args, nargs, kwnames, &parser, &obj, &protocol_obj, &fix_imports,
                                  &buffer_callback))
        return nullptr;
    Ref pickler = Ref::steal(reinterpret_cast<PyObject *>(Pickler_NewTemporary()));
    if (!pickler)
        return nullptr;
    auto *self = reinterpret_cast<PicklerObject *>(pickler.get());
    if (setup_temporary(self, protocol_obj, fix_imports, nullptr, buffer_callback) < 0 || run_dump(self, obj) < 0)
        return nullptr;
    // The buffer itself, shrunk in place, is the result: no copy.
    PyObject *result = self->out_buffer;
    // Clearing the field makes result the sole owner of the reference, which the resize below
    // relies on.
    self->out_buffer = nullptr;
    if (result == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the pickler's output buffer is gone");
        return nullptr;
    }
    // out_len is the length of the finished pickle. On failure the resize has already released the
    // buffer, so nothing is left to free here.
    if (Kx_BytesResize(&result, self->out_len) < 0)
        return nullptr;
    return result;
}

PyObject *korvex_dump(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const keywords[] = {"obj", "file", "protocol", "fix_imports", "buffer_callback", nullptr};
    // Here file is required as well, so up to three arguments may come by position, in a list of
    // five.
    static KwParser parser = {"OO|O$pO:dump", keywords};
    PyObject *obj, *file;
    PyObject *protocol_obj = Py_None;
    int fix_imports = 1;
    PyObject *buffer_callback = Py_None;
    if (!Kx_ParseStackAndKeywords(args, nargs, kwnames, &parser, &obj, &file, &protocol_obj, &fix_imports,
                                  &buffer_callback))
        return nullptr;
    Ref pickler = Ref::steal(reinterpret_cast<PyObject *>(Pickler_NewTemporary()));
    if (!pickler)
        return nullptr;
    auto *self = reinterpret_cast<PicklerObject *>(pickler.get());
    if (setup_temporary(self, protocol_obj, fix_imports, file, buffer_callback) < 0 || run_dump(self, obj) < 0)
        return nullptr;
    // run_dump has lowered the flag, so it is raised again for the flush, and lowered before the
    // status is tested so that both outcomes leave it clear.
    self->dumping = 1;
    int status = Pickler_FlushToFile(self);
    self->dumping = 0;
    if (status < 0)
        return nullptr;
    Py_RETURN_NONE;
}
