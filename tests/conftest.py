def pytest_configure(config):
    config.addinivalue_line("markers", "leakcheck: a dump/load or error path worth running under the leak check")
