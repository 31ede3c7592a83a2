"""Type stubs for korvex: the names of _korvex, re-exported, the safe loader's, and the package's own constants."""
from typing import Final

from _korvex import (
    PickleBuffer as PickleBuffer,
    PickleError as PickleError,
    Pickler as Pickler,
    PicklingError as PicklingError,
    Unpickler as Unpickler,
    UnpicklingError as UnpicklingError,
    dump as dump,
    dumps as dumps,
    load as load,
    loads as loads,
)

from korvex._allow import DEFAULT_ALLOW as DEFAULT_ALLOW
from korvex._safe import (
    ForbiddenGlobal as ForbiddenGlobal,
    SafeUnpickler as SafeUnpickler,
    safe_load as safe_load,
    safe_loads as safe_loads,
)

__version__: str

HIGHEST_PROTOCOL: Final = 5
DEFAULT_PROTOCOL: Final = 4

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
