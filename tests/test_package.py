"""The public package korvex as installed: its names, version, metadata, wheel tag and help texts."""
import importlib.metadata
import io
import pathlib
import pydoc
import subprocess
import sys
import sysconfig

import pytest

import _compat_korvex
import _korvex
import korvex

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_public_names_are_the_extension_objects():
    from korvex import (PickleBuffer, PickleError, Pickler, PicklingError, Unpickler, UnpicklingError,
                        dump, dumps, load, loads)
    given = dict(PickleBuffer=PickleBuffer, PickleError=PickleError, Pickler=Pickler,
                 PicklingError=PicklingError, Unpickler=Unpickler, UnpicklingError=UnpicklingError,
                 dump=dump, dumps=dumps, load=load, loads=loads)
    for name, obj in given.items():
        assert obj is getattr(_korvex, name), name
    # Whatever else the package exports, a name it shares with _korvex is no wrapper.
    for name in korvex.__all__:
        if hasattr(_korvex, name):
            assert getattr(korvex, name) is getattr(_korvex, name), name
    assert {"HIGHEST_PROTOCOL", "DEFAULT_PROTOCOL", *given} <= set(korvex.__all__)


def test_protocol_constants_match_the_writer():
    assert (korvex.HIGHEST_PROTOCOL, korvex.DEFAULT_PROTOCOL) == (5, 4)
    assert korvex.dumps(None)[:2] == bytes([0x80, korvex.DEFAULT_PROTOCOL])
    assert korvex.dumps(None, -1)[:2] == bytes([0x80, korvex.HIGHEST_PROTOCOL])
    with pytest.raises(ValueError, match="^pickle protocol must be <= 5$"):
        korvex.Pickler(io.BytesIO(), korvex.HIGHEST_PROTOCOL + 1)


def test_version_is_the_installed_distributions():
    assert korvex.__version__ == importlib.metadata.version("korvex")


def test_extension_modules_keep_their_own_names():
    assert _korvex.__name__ == "_korvex" and _compat_korvex.__name__ == "_compat_korvex"
    assert korvex.Pickler.__module__ == "_korvex"
    assert korvex.PicklingError.__module__ == "_korvex"
    assert pathlib.Path(korvex.__file__).parent.parent == pathlib.Path(_korvex.__file__).parent


def test_import_pulls_in_neither_pickle_nor_metadata_machinery():
    code = ("import sys; before = set(sys.modules); import korvex; "
            "print(' '.join(sorted(set(sys.modules) - before)))")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    loaded = set(r.stdout.split())
    assert {"korvex", "_korvex", "_compat_korvex"} <= loaded
    assert not loaded & {"pickle", "_pickle", "importlib.metadata"}


def test_wheel_carries_this_interpreters_tags():
    # The tag is what makes pip refuse the wheel on any other interpreter.
    wheel = importlib.metadata.distribution("korvex").read_text("WHEEL")
    fields = [line.partition(": ") for line in wheel.splitlines()]
    tags = [value for key, _, value in fields if key == "Tag"]
    assert ("Root-Is-Purelib", ": ", "false") in fields
    cp = "cp%d%d" % sys.version_info[:2]
    arch = sysconfig.get_platform().split("-")[-1]
    assert tags
    for tag in tags:
        interpreter, abi, platform = tag.split("-")
        assert (interpreter, abi) == (cp, cp), tag
        assert platform == "linux_" + arch or (platform.startswith("manylinux") and platform.endswith(arch)), tag
    assert _korvex.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))


def test_metadata_licence_readme_and_classifiers():
    dist = importlib.metadata.distribution("korvex")
    meta = dist.metadata
    assert meta["License-Expression"] == "MIT"
    licence = [f for f in dist.files if f.name == "LICENSE"]
    assert len(licence) == 1 and licence[0].read_text().startswith("MIT License")
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().strip() == README.read_text(encoding="utf-8").strip()
    running = "Programming Language :: Python :: %d.%d" % sys.version_info[:2]
    assert running in meta.get_all("Classifier")


def plain_help(obj):
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def test_help_documents_the_hooks():
    # reducer_override is documented on the class, not defined there: a
    # Pickler without it must keep behaving as one that has none.
    assert not hasattr(korvex.Pickler, "reducer_override")
    assert not hasattr(korvex.Pickler(io.BytesIO()), "reducer_override")
    assert "A subclass may define a method reducer_override(obj)" in plain_help(korvex.Pickler)
    for descriptor, signature in [(korvex.Pickler.persistent_id, "persistent_id(obj) -> ID or None"),
                                  (korvex.Unpickler.persistent_load, "persistent_load(pid) -> object")]:
        assert descriptor.__doc__.startswith(signature + "\n\nHook called with ")
    assert "persistent_load(pid) -> object" in plain_help(korvex.Unpickler)
