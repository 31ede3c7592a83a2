"""Suite-wide settings: the leak check (marker and fixture), hypothesis profiles, the sanitizer build."""
import inspect
import os

import pytest
from hypothesis import HealthCheck, settings

import leakcheck

# No deadlines anywhere: run time depends on the machine and on the sanitizer build.
settings.register_profile("default", deadline=None)
settings.register_profile("ci", deadline=None, max_examples=100, print_blob=True)
settings.register_profile("asan", deadline=None, max_examples=25, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))

# Set by scripts/run_tests.sh for the pass over the ASan/UBSan build.
SANITIZED = os.environ.get("KORVEX_SANITIZED") == "1"


def pytest_addoption(parser):
    group = parser.getgroup("leakcheck")
    group.addoption("--leakcheck", choices=("on", "off"),
                    default=os.environ.get("KORVEX_LEAKCHECK", "on"),
                    help="repeat tests marked leakcheck and fail on growth (default: on)")
    group.addoption("--leak-rounds", type=int, default=leakcheck.ROUNDS,
                    help="measured rounds per leak check (default: %(default)s)")
    group.addoption("--leak-calls", type=int, default=leakcheck.CALLS,
                    help="calls per measured round (default: %(default)s)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "leakcheck: run the test many times in one process and fail when allocated "
        "blocks or reference counts keep growing; the test must be repeatable with "
        "the same fixture values")
    config.addinivalue_line(
        "markers", "nosan: the test cannot run under the sanitizer build and is skipped there")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="not run under the sanitizer build")
    for item in items:
        if item.get_closest_marker("nosan") is not None:
            item.add_marker(skip)


def _leak_options(config):
    return dict(rounds=config.getoption("leak_rounds"), calls=config.getoption("leak_calls"))


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    if pyfuncitem.get_closest_marker("leakcheck") is None:
        return None
    config = pyfuncitem.config
    fn = pyfuncitem.obj
    # hypothesis repeats its tests by itself, with new values each time.
    if (config.getoption("leakcheck") == "off" or getattr(fn, "is_hypothesis_test", False)
            or inspect.iscoroutinefunction(fn)):
        return None
    kwargs = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    fn(**kwargs)  # a plain first run, so that a failing test fails as itself
    leakcheck.check_leaks(lambda: fn(**kwargs), *kwargs.values(), **_leak_options(config))
    return True


@pytest.fixture
def check_leaks(request):
    """check_leaks(fn, *objs): calls fn many times and fails when memory blocks
    or the reference counts of objs keep growing."""
    config = request.config

    def check(fn, *objs):
        if config.getoption("leakcheck") == "off":
            fn()
            return
        leakcheck.check_leaks(fn, *objs, **_leak_options(config))

    return check
