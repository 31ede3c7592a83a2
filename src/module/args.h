// Argument parsing for the module's functions and constructors, with the same messages on every interpreter.
#pragma once
#include "module/ref.h"

// A parameter list in the interpreter's notation: "O" an object (borrowed),
// "p" a truth value (int, through the truth test), "|" the optional ones
// follow, "$" the keyword-only ones follow, ":name" the function's name. An
// empty keyword marks a positional-only parameter. Filled in on first use.
struct KwParser {
    const char *format;
    const char *const *keywords;
    // derived from format and keywords
    bool ready;
    char kinds[8];     // 'O' or 'p' per parameter
    int len;           // parameters
    int min;           // required ones
    int max;           // ones that may come by position
    int pos;           // positional-only ones
    int min_set;       // whether "|" came before "$"
    const char *fname;
};

// Fast-call convention (args, nargs, kwnames); then one pointer per parameter
// (PyObject ** for "O", int * for "p"), written only for the arguments given.
// 1 on success; 0 with TypeError (or the truth test's exception).
int Kx_ParseStackAndKeywords(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, KwParser *parser, ...);

// The same for an argument tuple and keyword dict (kwargs may be null). The
// values stay borrowed from them; the form has no "p" parameters, whose truth
// test could run code that changes the dict.
int Kx_ParseTupleAndKeywords(PyObject *args, PyObject *kwargs, KwParser *parser, ...);

// TypeError "fname() what must be expected, not <type>".
void Kx_BadArgument(const char *fname, const char *what, const char *expected, PyObject *arg);

// Checks that min <= nargs <= max; 0 with TypeError otherwise.
int Kx_CheckPositional(const char *fname, Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max);
