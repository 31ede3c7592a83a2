"""The installed type stubs: they name what the modules export, match the signatures, and type real use."""
import ast
import importlib
import importlib.metadata
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import types

import pytest

import _korvex
import korvex

TESTS = pathlib.Path(__file__).resolve().parent

STUBS = {
    "_korvex": pathlib.Path(_korvex.__file__).parent / "_korvex-stubs" / "__init__.pyi",
    "korvex": pathlib.Path(korvex.__file__).parent / "__init__.pyi",
}


def require_mypy():
    # Called in the test body, so that a nosan skip is reported as itself.
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed in this environment (scripts/run_tests.sh installs it)")


def stub_names(path):
    """Module-level names a stub declares, split into public and dunder names, and its __all__."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    exported = None
    for node in tree.body:
        if isinstance(node, ast.Assign) and [getattr(t, "id", None) for t in node.targets] == ["__all__"]:
            exported = ast.literal_eval(node.value)
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            decorators = {getattr(d, "id", None) for d in getattr(node, "decorator_list", [])}
            if "type_check_only" not in decorators:
                names.add(node.name)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.ImportFrom):
            # In a stub only "import X as X" and names in __all__ are re-exported.
            names.update(a.asname or a.name for a in node.names
                         if a.asname == a.name or (exported and (a.asname or a.name) in exported))
    private = {n for n in names if n.startswith("_") and not (n.startswith("__") and n.endswith("__"))}
    dunder = {n for n in names - private if n.startswith("__")}
    return names - private - dunder, dunder, exported


def runtime_public(module):
    # Submodules are typed by their own files, not by the package's stub.
    return {n for n in dir(module)
            if not n.startswith("_") and not isinstance(getattr(module, n), types.ModuleType)}


@pytest.mark.parametrize("name", sorted(STUBS))
def test_stub_names_exactly_what_the_module_exports(name):
    module = importlib.import_module(name)
    public, dunder, exported = stub_names(STUBS[name])
    actual = runtime_public(module)
    assert sorted(public - actual) == [], "named by the stub but absent from the module"
    assert sorted(actual - public) == [], "exported by the module but missing from the stub"
    assert sorted(n for n in dunder if not hasattr(module, n)) == []
    assert exported == getattr(module, "__all__", None)
    if exported is not None:
        assert set(exported) == actual


def test_stubs_and_marker_are_installed():
    assert (pathlib.Path(korvex.__file__).parent / "py.typed").is_file()
    for path in STUBS.values():
        assert path.is_file(), path


def mypy_run(tmp_path, module, *args):
    # Runs from an empty directory so that only the installed package is seen.
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run([sys.executable, "-m", module, *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)


# Names the stubs declare that the interpreter cannot show as attributes, each
# with the reason; an entry that no longer applies fails the check.
STUB_ONLY = {
    "_korvex.Pickler.reducer_override": "a hook a subclass may define; Pickler has none of its own",
}
if sys.version_info < (3, 12):
    # The buffer protocol exists before 3.12 too, without the methods that show it.
    for method in ("__buffer__", "__release_buffer__"):
        STUB_ONLY["_korvex.PickleBuffer.%s" % method] = "buffer protocol"


# The package's private modules are plain typed Python, their own stubs; stubtest
# before mypy 1.20 compares each with itself (and trips over the typing names they
# import), later ones leave private modules alone.
PRIVATE_MODULES = r"korvex\._[a-z_]+(\..*)?"


def stub_only_names():
    # stubtest before mypy 1.20 (the last for 3.9 is 1.19) reports each of these
    # again under the re-exporting korvex; later ones report the class once.
    names = dict(STUB_ONLY)
    major, minor = (int(part) for part in importlib.metadata.version("mypy").split(".")[:2])
    if (major, minor) < (1, 20):
        names.update({"korvex" + name[len("_korvex"):]: "the same class, re-exported" for name in STUB_ONLY})
        names[PRIVATE_MODULES] = "typed by their own source"
    return names


@pytest.mark.nosan  # a static check: under the sanitizer it would only audit mypy itself
def test_stubs_match_the_runtime_signatures(tmp_path):
    require_mypy()
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("".join(name + "\n" for name in stub_only_names()))
    r = mypy_run(tmp_path, "mypy.stubtest", "--concise", "--allowlist", str(allowlist), "_korvex", "korvex")
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.nosan  # a static check: under the sanitizer it would only audit mypy itself
def test_typed_usage_passes_mypy_strict(tmp_path):
    require_mypy()
    shutil.copy(TESTS / "typed_usage.py", tmp_path)
    r = mypy_run(tmp_path, "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "typed_usage.py")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("Success: no issues found in 1 source file")


def test_typed_usage_runs():
    import typed_usage
    typed_usage.main()
