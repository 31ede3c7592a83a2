"""korvex: pickle streams, protocols 0 to 5, written and read by the _korvex extension module."""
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
from korvex._version import __version__

# The extension module takes protocols as plain numbers; these name the two that matter.
HIGHEST_PROTOCOL = 5
DEFAULT_PROTOCOL = 4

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
