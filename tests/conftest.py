"""Fixtures of the black-box tests; the harness they build on is the `harness` package."""

import os

import pytest

from harness.build import BINARY
from harness.sandbox import sandboxed


# The agent obeys a settings file only when nobody but its owner may write it: the files the tests
# write must come out so whatever umask the machine gives (002 would make them group-writable).
os.umask(0o022)


@pytest.fixture(scope="session", autouse=True)
def agent_binary():
    if not BINARY.exists():
        pytest.exit(f"agent binary not found at {BINARY} (set OSTREL_BINARY or run make debug)", 2)
    return BINARY


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)


# The lines of each agent's log and standard error shown for a failed test: the sandbox is gone
# by the time anyone reads the report.
TAIL_LINES = 60


@pytest.fixture
def sandbox(request):
    with sandboxed() as box:
        yield box
        call = getattr(request.node, "report_call", None)
        if call is not None and call.failed:
            for n, agent in enumerate(box.agents):
                for what, text in (("log", agent.log()), ("standard error", agent.stderr())):
                    tail = "\n".join(text.splitlines()[-TAIL_LINES:])
                    print(f"--- agent {n}, the end of its {what} ---\n{tail}")


@pytest.fixture
def agent(sandbox):
    """An agent with default settings, already serving."""
    return sandbox.start()
