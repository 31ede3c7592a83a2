"""The module frame: attributes, exceptions, second import, state teardown."""
import importlib
import subprocess
import sys
import textwrap

import pytest

import _korvex
import _compat_korvex


def test_exceptions_and_attributes():
    assert _korvex.PickleError.__bases__ == (Exception,)
    assert _korvex.PicklingError.__bases__ == (_korvex.PickleError,)
    assert _korvex.UnpicklingError.__bases__ == (_korvex.PickleError,)
    assert _korvex.PickleError.__module__ == "_korvex"
    assert _korvex.PicklingError.__name__ == "PicklingError"
    for name in ("Pickler", "Unpickler", "dump", "dumps", "load", "loads"):
        assert hasattr(_korvex, name)


def test_picklebuffer_is_the_interpreters_own():
    buf = memoryview(b"abc").obj  # any bytes-like works for PickleBuffer
    pb = _korvex.PickleBuffer(buf)
    assert type(pb) is _korvex.PickleBuffer
    assert type(pb).__module__ == "pickle"  # the interpreter's type, not a copy


def test_second_import_returns_same_module():
    again = importlib.import_module("_korvex")
    assert again is _korvex
    spec = _korvex.__spec__
    mod = importlib.util.module_from_spec(spec)
    assert mod is _korvex or mod.PicklingError is _korvex.PicklingError


def test_writer_raises_the_module_attribute():
    class S(_korvex.Pickler):
        def __init__(self):
            pass

    with pytest.raises(_korvex.PicklingError) as info:
        S().dump(None)
    assert type(info.value) is _korvex.PicklingError


@pytest.mark.parametrize(
    "name, signature",
    [
        ("dump", "($module, /, obj, file, protocol=None, *, fix_imports=True,\n     buffer_callback=None)"),
        ("dumps", "($module, /, obj, protocol=None, *, fix_imports=True,\n      buffer_callback=None)"),
        ("load", "($module, /, file, *, fix_imports=True, encoding='ASCII',\n     errors='strict', buffers=())"),
        ("loads", "($module, data, /, *, fix_imports=True, encoding='ASCII',\n      errors='strict', buffers=())"),
    ],
)
def test_method_signatures(name, signature):
    fn = getattr(_korvex, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__.strip()


def test_compat_tables_are_consistent_dicts():
    for name in ("NAME_MAPPING", "IMPORT_MAPPING", "REVERSE_NAME_MAPPING", "REVERSE_IMPORT_MAPPING"):
        assert type(getattr(_compat_korvex, name)) is dict
    assert _compat_korvex.IMPORT_MAPPING["__builtin__"] == "builtins"
    assert _compat_korvex.IMPORT_MAPPING["copy_reg"] == "copyreg"
    for new, old in _compat_korvex.REVERSE_IMPORT_MAPPING.items():
        assert _compat_korvex.IMPORT_MAPPING.get(old) == new
    for new, old in _compat_korvex.REVERSE_NAME_MAPPING.items():
        assert _compat_korvex.NAME_MAPPING.get(old) == new


def run_fresh(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "setup, message",
    [
        ("import copyreg; copyreg.dispatch_table = type('D', (dict,), {})()",
         "copyreg.dispatch_table should be a dict, not D"),
        ("import copyreg; copyreg._extension_registry = []",
         "copyreg._extension_registry should be a dict, not list"),
        ("import copyreg; copyreg._inverted_registry = None",
         "copyreg._inverted_registry should be a dict, not NoneType"),
        ("import copyreg; copyreg._extension_cache = ()",
         "copyreg._extension_cache should be a dict, not tuple"),
        ("import _compat_korvex; _compat_korvex.NAME_MAPPING = 1",
         "_compat_korvex.NAME_MAPPING should be a dict, not int"),
        ("import _compat_korvex; _compat_korvex.REVERSE_IMPORT_MAPPING = 'x'",
         "_compat_korvex.REVERSE_IMPORT_MAPPING should be a dict, not str"),
        ("import codecs; codecs.encode = 3", "codecs.encode should be a callable, not int"),
    ],
    ids=["dispatch_subclass", "ext_registry", "inverted", "ext_cache", "name_mapping", "rev_import", "codecs"],
)
def test_initialisation_type_checks(setup, message):
    r = run_fresh(f"""
        {setup}
        try:
            import _korvex
        except RuntimeError as e:
            print("RuntimeError:", e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"RuntimeError: {message}"


def test_initialisation_accepts_emptied_table_and_any_partial():
    r = run_fresh("""
        import copyreg, functools
        copyreg.dispatch_table.clear()
        functools.partial = 42
        import _korvex
        print(_korvex.dumps(None).hex())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "80044e2e"


def test_copyreg_changes_after_import_are_seen():
    r = run_fresh("""
        import copyreg, _korvex
        class C: pass
        calls = []
        def red(o):
            calls.append(o)
            return (C, ())
        copyreg.dispatch_table[C] = red
        try:
            _korvex.dumps(C())
        except Exception:
            pass
        print(len(calls))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "1"


def test_pickler_used_from_finalizer_at_exit_does_not_crash():
    # At shutdown the module can be gone while objects still live; the state
    # accessor must raise instead of handing null to the interpreter.
    r = run_fresh("""
        import io, _korvex
        class Late:
            def __init__(self):
                self.p = _korvex.Pickler(io.BytesIO(), 2)
            def __del__(self):
                for obj in (None, object()):
                    try:
                        self.p.dump(obj)
                        _korvex.dumps(obj)
                    except Exception as e:
                        pass
        keep = Late()
        keep.self = keep
    """)
    assert r.returncode == 0, r.stderr
    assert "Segmentation" not in r.stderr


def test_cleared_or_missing_state_raises_runtime_error():
    # Runs the module's clear hook by hand, then unregisters the module: every
    # entry point must raise RuntimeError instead of using a null field.
    r = run_fresh("""
        import ctypes, io, _korvex
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        mdef = api.PyModule_GetDef(_korvex)
        # PyModuleDef: m_base (40 bytes), name, doc, size, methods, slots, traverse, clear, free
        clear = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)(ctypes.c_void_p.from_address(mdef + 88).value)
        p = _korvex.Pickler(io.BytesIO(), 2)
        class C: pass
        def attempt(fn):
            try:
                fn()
                print("ok")
            except RuntimeError as e:
                print("RuntimeError")
        calls = [lambda: _korvex.dumps(C()), lambda: p.dump([1, C()]), lambda: _korvex.dumps(len, 2),
                 lambda: _korvex.loads(b"\\x80\\x02X"), lambda: _korvex.loads(b"cbuiltins\\nlen\\n."),
                 lambda: _korvex.loads(b"\\x80\\x02\\x82\\x01.")]
        clear(_korvex)
        for fn in calls:
            attempt(fn)
        api.PyState_RemoveModule.argtypes = [ctypes.c_void_p]
        api.PyState_RemoveModule(mdef)
        for fn in calls:
            attempt(fn)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["RuntimeError"] * 12


def test_subinterpreters_share_the_cached_names():
    # The attribute and method names are made on first use and kept for the
    # process: here a subinterpreter uses them first, ends, and the main
    # interpreter and a second subinterpreter go on with them.
    pytest.importorskip("_testcapi")
    r = run_fresh('''
        import _testcapi, _korvex
        code = """
        import io, collections, _korvex
        class P(_korvex.Pickler):
            def persistent_id(self, obj):
                return None
        data = {"k": [1.5, b"xyz", {1, 2}, frozenset([3]), collections.OrderedDict(a=1), range(3)]}
        f = io.BytesIO()
        P(f, 2).dump(data)
        assert _korvex.load(io.BytesIO(f.getvalue())) == data
        assert _korvex.loads(_korvex.dumps(data, 0)) == data
        """
        print(_testcapi.run_in_subinterp(code))
        exec(code)
        print(_testcapi.run_in_subinterp(code))
    ''')
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "0"], r.stderr
