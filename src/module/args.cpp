// Keyword-argument parsing: the checks, their order and their messages are those of the 3.9 interpreter's parsers.
#include "module/args.h"

#include <cstdarg>
#include <cstring>

namespace {

// Parses call arguments against a format string and a keyword list, in two calling conventions
// that share one routine. The format is turned into counts on a KwParser's first use, and later
// calls reuse them. Both entry points wrap their keywords in a Keywords view and hand parse a
// va_list, from which convert or skip takes one pointer per parameter, in order. Positional values
// are used first, then lookups by name; only leftover keywords lead to the checks for duplicate
// and unknown names. The last two functions stand apart and serve callers that do their own
// parsing.
void prepare(KwParser *p) {
    int n = 0;
    p->min = -1;
    p->max = -1;
    p->min_set = 0;
    p->fname = "function";
    // For "O|O$pO:dumps" this sets min to 1 at "|" and max to 2 at "$", and n ends at 4.
    for (const char *f = p->format; *f != '\0'; f++) {
        if (*f == '|') {
            p->min = n;
        } else if (*f == '$') {
            p->max = n;
            p->min_set = p->min >= 0;
        } else if (*f == ':') {
            p->fname = f + 1;
            break;
        } else if (n < static_cast<int>(sizeof p->kinds)) {
            p->kinds[n++] = *f;
        }
    }
    p->len = n;
    // Without "|" every parameter is required, keyword-only ones too; without "$" all may come by
    // position.
    if (p->min < 0)
        p->min = n;
    if (p->max < 0)
        p->max = n;
    p->pos = 0;
    while (p->pos < n && p->keywords[p->pos][0] == '\0')
        p->pos++;
    p->ready = true;
}

bool is_keyword(PyObject *key, const char *name) {
    // The type test comes first because Kx_EqualToASCII reads the str layout directly; a non-str
    // key is simply no match.
    return PyUnicode_Check(key) && Kx_EqualToASCII(key, name);
}

// The keyword arguments of either convention, looked up by content without
// running Python code.
struct Keywords {
    PyObject *names;           // fast call: the tuple of names, or null
    PyObject *const *values;   // fast call: the values after the positionals
    PyObject *dict;            // tuple call: the dict, or null

    Py_ssize_t count() const {
        if (dict != nullptr)
            return PyDict_GET_SIZE(dict);
        return names == nullptr ? 0 : PyTuple_GET_SIZE(names);
    }

    // Returns a borrowed value. Call it only when count() is above zero: without a dict, names is
    // read with no null check.
    PyObject *find(const char *name) const {
        if (dict != nullptr) {
            Py_ssize_t i = 0;
            PyObject *key, *value;
            while (PyDict_Next(dict, &i, &key, &value))
                if (is_keyword(key, name))
                    return value;
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); i++)
            if (is_keyword(PyTuple_GET_ITEM(names, i), name))
                return values[i];
        return nullptr;
    }
};

// The va_list comes by pointer so that its position carries over to the next convert or skip. Only
// "p" can fail, and then its target stays unwritten.
int convert(char kind, PyObject *value, va_list *out) {
    if (kind == 'p') {
        int *target = va_arg(*out, int *);
        int truth = PyObject_IsTrue(value);
        if (truth < 0)
            return -1;
        *target = truth;
        return 0;
    }
    *va_arg(*out, PyObject **) = value;
    return 0;
}

// Passes over the output pointer of a parameter that was not given.
void skip(char kind, va_list *out) {
    if (kind == 'p')
        va_arg(*out, int *);
    else
        va_arg(*out, PyObject **);
}

int too_many_positional(const KwParser *p, Py_ssize_t nargs, bool at_most) {
    if (p->max == 0)
        PyErr_Format(PyExc_TypeError, "%.200s() takes no positional arguments", p->fname);
    else
        PyErr_Format(PyExc_TypeError, "%.200s() takes %s %d positional argument%s (%zd given)", p->fname,
                     at_most ? "at most" : "exactly", p->max, p->max == 1 ? "" : "s", nargs);
    return 0;
}

int missing_positional(const KwParser *p, Py_ssize_t nargs, bool at_least) {
    // Positional-only parameters may be optional, so the smaller count is the required one: pos 2
    // and min 1 ask for 1.
    int min = p->pos < p->min ? p->pos : p->min;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %s %d positional argument%s (%zd given)", p->fname,
                 at_least ? "at least" : "exactly", min, min == 1 ? "" : "s", nargs);
    return 0;
}

// The fast-call parser checks the positional count before converting
// anything; the tuple parser checks it where the keyword-only part begins,
// names non-str keys, and reports a missing positional-only one at the end.
int parse(PyObject *const *args, Py_ssize_t nargs, const Keywords &kw, KwParser *p, bool tuple_style,
          va_list *out) {
    if (!p->ready)
        prepare(p);
    Py_ssize_t nkwargs = kw.count();
    if (nargs + nkwargs > p->len) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d %sargument%s (%zd given)", p->fname, p->len,
                     nargs == 0 ? "keyword " : "", p->len == 1 ? "" : "s", nargs + nkwargs);
        return 0;
    }
    // dumps(a, b, c) passes the total check, 3 being within 4, but fails here as 3 > 2, with "at
    // most 2" because min 1 is below max.
    if (!tuple_style && nargs > p->max)
        return too_many_positional(p, nargs, p->min < p->max);
    bool missing_positional_only = false;
    for (int i = 0; i < p->len; i++) {
        if (tuple_style && i == p->max && nargs > p->max)
            return too_many_positional(p, nargs, p->min_set);
        if (missing_positional_only) {
            skip(p->kinds[i], out);
            continue;
        }
        PyObject *value = nullptr;
        if (i < nargs) {
            value = args[i];
        } else if (nkwargs > 0 && i >= p->pos) {
            // nkwargs counts the keywords not yet matched: at zero no more lookups are made, and a
            // rest after the loop leads to the duplicate and unknown checks.
            value = kw.find(p->keywords[i]);
            if (value != nullptr)
                --nkwargs;
        }
        if (value != nullptr) {
            if (convert(p->kinds[i], value, out) < 0)
                return 0;
            continue;
        }
        if (i < p->min) {
            if (i < p->pos) {
                if (!tuple_style)
                    return missing_positional(p, nargs, (p->pos < p->min ? p->pos : p->min) < p->max);
                missing_positional_only = true;
                skip(p->kinds[i], out);
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %d)", p->fname,
                         p->keywords[i], i + 1);
            return 0;
        }
        // The parameter is optional and i is past the positionals, so with no keywords left
        // nothing more was given; the remaining outputs keep the caller's defaults.
        if (nkwargs == 0)
            return 1;
        // A later parameter may still match a keyword, so this pointer must be passed over to keep
        // the list in step.
        skip(p->kinds[i], out);
    }
    if (missing_positional_only)
        return missing_positional(p, nargs, (p->pos < p->min ? p->pos : p->min) < p->len);
    if (nkwargs == 0)
        return 1;
    // dumps(x, obj=y) gets here: "obj" was filled by position, so the loop never looked it up and
    // nkwargs stayed 1.
    for (Py_ssize_t i = p->pos; i < nargs; i++) {
        if (kw.find(p->keywords[i]) != nullptr) {
            PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%zd)", p->fname,
                         p->keywords[i], i + 1);
            return 0;
        }
    }
    // Returns true once an error is set, false for a name the parameter list knows.
    auto unknown = [&](PyObject *key) {
        for (int i = p->pos; i < p->len; i++)
            if (is_keyword(key, p->keywords[i]))
                return false;
        if (tuple_style)
            PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %.200s()", key, p->fname);
        else
            PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %.200s()", key, p->fname);
        return true;
    };
    if (kw.dict != nullptr) {
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(kw.dict, &at, &key, &value)) {
            // Must come before unknown, whose %U takes only a str.
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return 0;
            }
            if (unknown(key))
                return 0;
        }
    } else {
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kw.names); j++)
            if (unknown(PyTuple_GET_ITEM(kw.names, j)))
                return 0;
    }
    return 1;
}

}  // namespace

int Kx_ParseStackAndKeywords(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, KwParser *parser, ...) {
    Keywords kw = {kwnames, args + nargs, nullptr};
    va_list out;
    va_start(out, parser);
    int status = parse(args, nargs, kw, parser, false, &out);
    va_end(out);
    return status;
}

int Kx_ParseTupleAndKeywords(PyObject *args, PyObject *kwargs, KwParser *parser, ...) {
    // An empty dict is treated as none: with both sources null, count() is zero and find is never
    // reached.
    Keywords kw = {nullptr, nullptr, kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0 ? kwargs : nullptr};
    va_list out;
    va_start(out, parser);
    int status = parse(PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), kw, parser, true, &out);
    va_end(out);
    return status;
}

void Kx_BadArgument(const char *fname, const char *what, const char *expected, PyObject *arg) {
    PyErr_Format(PyExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", fname, what, expected,
                 arg == Py_None ? "None" : Py_TYPE(arg)->tp_name);
}

int Kx_CheckPositional(const char *fname, Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max) {
    if (nargs < min) {
        // With min 1 and max 2, no arguments give "expected at least 1 argument, got 0"; equal
        // bounds leave out "at least".
        PyErr_Format(PyExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", fname, min == max ? "" : "at least ",
                     min, min == 1 ? "" : "s", nargs);
        return 0;
    }
    if (nargs > max) {
        PyErr_Format(PyExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", fname, min == max ? "" : "at most ",
                     max, max == 1 ? "" : "s", nargs);
        return 0;
    }
    return 1;
}
