"""korvex: pickle streams written and read by the _korvex extension, a loader for streams from elsewhere, and an inspector."""
from _korvex import (PickleBuffer, PickleError, Pickler, PicklingError, Unpickler, UnpicklingError, dump, dumps,
                     load, loads)

from korvex._allow import DEFAULT_ALLOW
from korvex._safe import ForbiddenGlobal, SafeUnpickler, safe_load, safe_loads

__all__ = [
    "DEFAULT_ALLOW",
    "ForbiddenGlobal",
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
