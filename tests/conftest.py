"""Fixtures of the black-box tests; the harness they build on is the `harness` package."""

import pytest

from harness.build import BINARY
from harness.sandbox import sandboxed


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
