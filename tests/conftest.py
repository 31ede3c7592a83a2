import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "leakcheck: a good candidate for reference-leak checks")
