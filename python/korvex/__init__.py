"""korvex: pickle streams written and read by the _korvex extension, a loader for streams from elsewhere, and an inspector."""
from _korvex import (
    PickleBuffer,
    PickleError,
    Pickler,
    PicklingError,
    Unpickler,
    UnpicklingError,
    dump,
    dumps,
    load,
    loads,
)

from korvex._allow import DEFAULT_ALLOW
from korvex._safe import ForbiddenGlobal, SafeUnpickler, safe_load, safe_loads
from korvex._version import __version__

# The extension module takes protocols as plain numbers; these name the two that matter.
HIGHEST_PROTOCOL = 5
DEFAULT_PROTOCOL = 4

__all__ = [
    "DEFAULT_ALLOW",
    "DEFAULT_PROTOCOL",
    "ForbiddenGlobal",
    "HIGHEST_PROTOCOL",
    "PickleBuffer",
    "PickleError",
    "Pickler",
    "PicklingError",
    "SafeUnpickler",
    "Unpickler",
    "UnpicklingError",
    "dump",
    "dumps",
    "load",
    "loads",
    "safe_load",
    "safe_loads",
]
