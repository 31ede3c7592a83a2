// Owning reference and scope guards shared by every room of the module.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include "module/compat.h"

// Owns one strong reference; releases it when it goes out of scope.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject *o) noexcept { Ref r; r.p_ = o; return r; }  // takes over a new reference
    static Ref borrow(PyObject *o) noexcept { Py_XINCREF(o); return steal(o); }
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept { Py_XSETREF(p_, o.release()); return *this; }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }
    PyObject *get() const noexcept { return p_; }
    PyObject *release() noexcept { PyObject *o = p_; p_ = nullptr; return o; }  // hand it on
    // Drops the reference now (a finalizer may run here).
    void reset() noexcept { PyObject *o = p_; p_ = nullptr; Py_XDECREF(o); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
private:
    PyObject *p_ = nullptr;
};

// Leaves the interpreter's recursion guard on every path out of a scope.
struct RecursionGuard {
    int entered;
    explicit RecursionGuard(const char *where) noexcept : entered(Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() { if (entered) Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// The flag of an object's __init__: down while the initialiser runs, up
// only when it got to the end, so that a failed or re-entered one leaves an
// object that refuses to work instead of one running on half its state.
struct InitScope {
    int &ready;
    bool done = false;
    explicit InitScope(int &flag) noexcept : ready(flag) { ready = 0; }
    ~InitScope() { ready = done ? 1 : 0; }
    InitScope(const InitScope &) = delete;
    InitScope &operator=(const InitScope &) = delete;
};

#if defined(__GNUC__)
#define KX_LIKELY(x) __builtin_expect(!!(x), 1)
#define KX_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define KX_LIKELY(x) (x)
#define KX_UNLIKELY(x) (x)
#endif
