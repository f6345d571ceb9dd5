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


@pytest.fixture
def sandbox():
    with sandboxed() as box:
        yield box


@pytest.fixture
def agent(sandbox):
    """An agent with default settings, already serving."""
    return sandbox.start()
