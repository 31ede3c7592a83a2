"""Typed use of korvex and _korvex: must pass mypy --strict against the installed stubs, and run."""
import copyreg
import io
from typing import Any

import _korvex
import korvex


class Point:
    def __init__(self, x: int, y: int) -> None:
        self.x = x
        self.y = y


def reduce_point(p: Point) -> tuple[type[Point], tuple[int, int]]:
    return (Point, (p.x, p.y))


class TablePickler(korvex.Pickler):
    dispatch_table = {Point: reduce_point}


class HookPickler(korvex.Pickler):
    dispatch_table = copyreg.dispatch_table.copy()

    def persistent_id(self, obj: Any) -> Any:
        return ("point", obj.x, obj.y) if isinstance(obj, Point) else None

    def reducer_override(self, obj: Any) -> Any:
        return NotImplemented


class HookUnpickler(korvex.Unpickler):
    def persistent_load(self, pid: Any) -> Any:
        kind, x, y = pid
        return Point(x, y)

    def find_class(self, module: str, name: str) -> Any:
        if module != "typed_usage":
            raise korvex.UnpicklingError("global %s.%s is forbidden" % (module, name))
        return super().find_class(module, name)


def main() -> None:
    data: bytes = korvex.dumps({"a": [1, 2.5, None]}, korvex.HIGHEST_PROTOCOL)
    assert korvex.loads(data) == {"a": [1, 2.5, None]}
    assert korvex.loads(bytearray(data), fix_imports=False, encoding="latin-1", errors="strict") is not None
    assert _korvex.loads(memoryview(data)) == korvex.loads(data)
    version: str = korvex.__version__
    assert version

    f = io.BytesIO()
    korvex.dump([1], f, protocol=korvex.DEFAULT_PROTOCOL, fix_imports=True)
    f.seek(0)
    assert korvex.load(f, buffers=None) == [1]

    f = io.BytesIO()
    p = HookPickler(f, 4)
    p.dump([Point(1, 2)])
    p.fast = 0
    assert p.bin == 1
    memo: dict[int, tuple[int, Any]] = p.memo.copy()
    p.memo = memo
    p.clear_memo()
    f.seek(0)
    u = HookUnpickler(f)
    point = u.load()[0]
    assert (point.x, point.y) == (1, 2)
    u.memo = {0: "x"}
    u.memo = u.memo
    assert u.memo.copy() == {0: "x"}

    tp = TablePickler(io.BytesIO())
    tp.persistent_id = lambda obj: None
    tp.dump(Point(3, 4))
    assert tp.__sizeof__() > 0

    plain = korvex.Unpickler(io.BytesIO(korvex.dumps(None)))
    plain.persistent_load = str
    assert plain.load() is None

    buffers: list[korvex.PickleBuffer] = []
    blob = bytearray(b"out of band")
    stream = korvex.dumps(korvex.PickleBuffer(blob), 5, buffer_callback=buffers.append)
    assert bytes(buffers[0]) == bytes(blob)
    assert bytes(buffers[0].raw()) == bytes(blob)
    assert korvex.loads(stream, buffers=buffers) == blob
    buffers[0].release()

    try:
        korvex.loads(b"")
    except EOFError:
        pass
    try:
        korvex.loads(b"\x80\x02X")  # PROTO 2, BINUNICODE without its length
    except korvex.UnpicklingError as e:
        error: korvex.PickleError = e
        assert error.args


def misuses() -> None:
    # Never called: each line is an error that the stubs must report (--strict
    # also reports an ignore comment that silences nothing).
    korvex.loads("text")  # type: ignore[arg-type]
    korvex.dumps(1, 2, True)  # type: ignore[misc]
    korvex.dumps(1, protocl=2)  # type: ignore[call-arg]
    korvex.loads(data=b"")  # type: ignore[call-arg]
    korvex.load(io.BytesIO(), True)  # type: ignore[misc]
    korvex.Unpickler(io.BytesIO(), encoding=b"latin-1")  # type: ignore[arg-type]
    korvex.Pickler(io.StringIO())  # type: ignore[arg-type]
    korvex.Unpickler(io.StringIO())  # type: ignore[arg-type]
    korvex.Pickler(io.BytesIO()).dump()  # type: ignore[call-arg]
    korvex.Unpickler(io.BytesIO()).find_class("m")  # type: ignore[call-arg]
    korvex.PickleBuffer("text")  # type: ignore[arg-type]
    korvex.Pickler(io.BytesIO()).memo = [1]  # type: ignore[assignment]
    n: str = korvex.HIGHEST_PROTOCOL  # type: ignore[assignment]
    korvex.HIGHEST_PROTOCOL = 6  # type: ignore[misc]


if __name__ == "__main__":
    main()
