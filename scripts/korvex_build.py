"""Build backend: refuses an unsupported interpreter with korvex's own message, then hands every hook to scikit-build-core."""
import platform
import sys
import sysconfig

if sys.implementation.name != "cpython" or not (3, 9) <= sys.version_info[:2] <= (3, 13):
    sys.exit("korvex supports CPython 3.9, 3.10, 3.11, 3.12 and 3.13; %s is %s %s"
             % (sys.executable, platform.python_implementation(), platform.python_version()))
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    sys.exit("korvex needs an interpreter with the global interpreter lock; %s is a free-threaded build"
             % sys.executable)

import scikit_build_core.build as _backend  # noqa: E402

for _hook in ("build_wheel", "build_sdist", "build_editable",
              "get_requires_for_build_wheel", "get_requires_for_build_sdist", "get_requires_for_build_editable",
              "prepare_metadata_for_build_wheel", "prepare_metadata_for_build_editable"):
    if hasattr(_backend, _hook):
        globals()[_hook] = getattr(_backend, _hook)
