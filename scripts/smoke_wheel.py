"""Smoke test of an installed korvex wheel; run by build_wheels.sh with the venv's python, from outside the source tree."""
import importlib.metadata
import io
import pathlib
import sys
import sysconfig

import _compat_korvex
import _korvex
import korvex


def check(condition, what):
    if not condition:
        sys.exit("smoke test FAILED: " + what)


site = pathlib.Path(sysconfig.get_paths()["platlib"])
for module in (korvex, _korvex, _compat_korvex):
    check(site in pathlib.Path(module.__file__).parents, "%s imported from %s, not from the venv" % (
        module.__name__, module.__file__))
for name in ("korvex/py.typed", "korvex/__init__.pyi", "_korvex-stubs/__init__.pyi"):
    check((site / name).is_file(), "%s is not installed" % name)
check(korvex.__version__ == importlib.metadata.version("korvex"), "__version__ differs from the metadata")
check(all(getattr(korvex, n) is getattr(_korvex, n) for n in korvex.__all__ if hasattr(_korvex, n)),
      "korvex does not re-export the objects of _korvex")

# PROTO 4, NONE, STOP and PROTO 2, NEWTRUE, STOP
check(korvex.dumps(None) == bytes.fromhex("80 04 4e 2e"), "dumps(None)")
check(korvex.dumps(True, 2) == bytes.fromhex("80 02 88 2e"), "dumps(True, 2)")
shared = [1.5, "k\u00f6rvex", b"\x00\xff"]
sample = {"ints": [0, -1, 2**70], "shared": (shared, shared), "set": {1, 2}, "none": None}
for protocol in range(korvex.HIGHEST_PROTOCOL + 1):
    back = korvex.loads(korvex.dumps(sample, protocol))
    check(back == sample and back["shared"][0] is back["shared"][1], "round trip at protocol %d" % protocol)
f = io.BytesIO()
korvex.Pickler(f, 5).dump(sample)
f.seek(0)
check(korvex.Unpickler(f).load() == sample, "Pickler and Unpickler through a file")

buffers = []
blob = bytearray(b"x" * 100000)
stream = korvex.dumps(korvex.PickleBuffer(blob), 5, buffer_callback=buffers.append)
check(len(stream) < 100 and len(buffers) == 1, "out-of-band buffer left the stream")
check(korvex.loads(stream, buffers=buffers) == blob, "out-of-band buffer read back")
try:
    korvex.loads(b"\x80\x02X")  # PROTO 2, BINUNICODE without its length
except korvex.UnpicklingError as e:
    check(str(e) == "pickle data was truncated", "truncation message: %s" % e)
else:
    check(False, "a truncated stream was accepted")

print("smoke test passed: korvex %s on CPython %s" % (korvex.__version__, sys.version.split()[0]))
