"""Type stubs for korvex: the names of _korvex, re-exported, and the package's own constants."""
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

__version__: str

HIGHEST_PROTOCOL: Final = 5
DEFAULT_PROTOCOL: Final = 4

__all__ = [
    "DEFAULT_PROTOCOL",
    "HIGHEST_PROTOCOL",
    "PickleBuffer",
    "PickleError",
    "Pickler",
    "PicklingError",
    "Unpickler",
    "UnpicklingError",
    "dump",
    "dumps",
    "load",
    "loads",
]
