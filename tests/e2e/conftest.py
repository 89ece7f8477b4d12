import pytest

import harness


def pytest_sessionstart(session):
    # The server advertises itself by multicast on every interface: it may only run where nothing leaves.
    if not harness.isolated_network():
        pytest.exit("run the end-to-end tests inside a network namespace of their own, e.g. "
                    "unshare -n sh -c 'ip link set lo up && ./scripts/test' (scripts/test does this)", 2)


@pytest.fixture
def home():
    h = harness.Home()
    yield h
    h.cleanup()


@pytest.fixture
def server_factory(home):
    started = []

    def start(*args, **kw):
        s = harness.Server(home, *args, **kw)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
