"""Type stubs for _korvex, the extension module that writes and reads pickle streams."""
from collections.abc import Callable, Iterable, Mapping
from typing import Any, ClassVar, Protocol, final, type_check_only

from typing_extensions import Buffer, Self, disjoint_base

# What a reduction function, a dispatch_table entry or __reduce__ may return:
# a name in the object's module, or (callable, args[, state[, listitems[,
# dictitems[, state_setter]]]]).
_ReduceValue = str | tuple[Any, ...]
_BufferCallback = Callable[[PickleBuffer], object]

@type_check_only
class _WritableFile(Protocol):
    # Receives bytes, and payloads of 65536 bytes or more as the object that holds them.
    def write(self, data: Buffer, /) -> object: ...

@type_check_only
class _ReadableFile(Protocol):
    # peek(n) and readinto(buffer) are used too when the file has them.
    def read(self, n: int, /) -> Buffer: ...
    def readline(self) -> Buffer: ...

class PickleError(Exception): ...
class PicklingError(PickleError): ...
class UnpicklingError(PickleError): ...

@final
class PickleBuffer:
    def __new__(cls, buffer: Buffer, /) -> Self: ...
    def raw(self) -> memoryview: ...
    def release(self) -> None: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...

@type_check_only
class PicklerMemoProxy:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def clear(self) -> None: ...
    # id(obj) -> (memo index, obj)
    def copy(self) -> dict[int, tuple[int, Any]]: ...
    def __reduce__(self) -> tuple[type[dict[int, tuple[int, Any]]], tuple[dict[int, tuple[int, Any]]]]: ...

@type_check_only
class UnpicklerMemoProxy:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def clear(self) -> None: ...
    # memo index -> object
    def copy(self) -> dict[int, Any]: ...
    def __reduce__(self) -> tuple[type[dict[int, Any]], tuple[dict[int, Any]]]: ...

@disjoint_base
class Pickler:
    bin: int
    fast: int
    # Absent until set by a subclass or on the instance; copyreg.dispatch_table is used then.
    dispatch_table: Mapping[type, Callable[[Any], _ReduceValue]]
    # Absent until set by a subclass or on the instance. Returning None writes the object itself.
    persistent_id: Callable[[Any], Any]
    def __init__(
        self,
        file: _WritableFile,
        protocol: int | None = None,
        fix_imports: bool = True,
        buffer_callback: _BufferCallback | None = None,
    ) -> None: ...
    def dump(self, obj: Any, /) -> None: ...
    def clear_memo(self) -> None: ...
    def __sizeof__(self) -> int: ...
    @property
    def memo(self) -> PicklerMemoProxy: ...
    @memo.setter
    def memo(self, value: PicklerMemoProxy | dict[int, tuple[int, Any]]) -> None: ...
    # Not defined by Pickler: a subclass may define it, and dump() then calls it
    # for objects without a built-in writer; NotImplemented falls back to the
    # usual reduction.
    def reducer_override(self, obj: Any, /) -> Any: ...

@disjoint_base
class Unpickler:
    # Absent until set by a subclass or on the instance; called with each persistent ID.
    persistent_load: Callable[[Any], Any]
    def __init__(
        self,
        file: _ReadableFile,
        *,
        fix_imports: bool = True,
        encoding: str = "ASCII",
        errors: str = "strict",
        buffers: Iterable[Any] | None = (),
    ) -> None: ...
    def load(self) -> Any: ...
    def find_class(self, module_name: str, global_name: str, /) -> Any: ...
    def __sizeof__(self) -> int: ...
    @property
    def memo(self) -> UnpicklerMemoProxy: ...
    @memo.setter
    def memo(self, value: UnpicklerMemoProxy | dict[int, Any]) -> None: ...

def dump(
    obj: Any,
    file: _WritableFile,
    protocol: int | None = None,
    *,
    fix_imports: bool = True,
    buffer_callback: _BufferCallback | None = None,
) -> None: ...
def dumps(
    obj: Any,
    protocol: int | None = None,
    *,
    fix_imports: bool = True,
    buffer_callback: _BufferCallback | None = None,
) -> bytes: ...
def load(
    file: _ReadableFile,
    *,
    fix_imports: bool = True,
    encoding: str = "ASCII",
    errors: str = "strict",
    buffers: Iterable[Any] | None = (),
) -> Any: ...
def loads(
    data: Buffer,
    /,
    *,
    fix_imports: bool = True,
    encoding: str = "ASCII",
    errors: str = "strict",
    buffers: Iterable[Any] | None = (),
) -> Any: ...
