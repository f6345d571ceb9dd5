"""What was built and where: the agent binary, its version, and the platform a test needs."""

import os
import re
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent.parent
IS_MACOS = sys.platform == "darwin"
DEFAULT_BINARY = (
    "build/debug/TorvaneEuropeOstrel.app/Contents/MacOS/TorvaneEuropeOstrel" if IS_MACOS else "build/debug/ostrel"
)
BINARY = Path(os.environ.get("OSTREL_BINARY", DEFAULT_BINARY))
if not BINARY.is_absolute():
    BINARY = REPO / BINARY


def linux_only(reason):
    """Skips a test on macOS: it depends on `reason`, a facility of Linux."""
    return pytest.mark.skipif(IS_MACOS, reason=f"needs {reason}, which only Linux has")


def macos_only(reason):
    """Skips a test elsewhere than on macOS."""
    return pytest.mark.skipif(not IS_MACOS, reason=f"macOS only: {reason}")


# The macOS agent runs the absolute /usr/bin/open, which no fake on PATH can stand in for, and no
# test may run the real one.
opens_urls = pytest.mark.skipif(IS_MACOS, reason="the macOS opener is /usr/bin/open, which no test may run")

LOG_NAME = "TorvaneEuropeOstrel.log"
PRODUCT = "TorvaneEuropeOstrel"


def build_version():
    """The version the binary was built with, as CMake recorded it beside the binary (or, for a
    binary outside a build folder, as the top-level CMakeLists.txt declares it)."""
    cache = BINARY.parent / "CMakeCache.txt"
    if cache.exists():
        m = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache.read_text(), re.M)
        if m:
            return m.group(1).strip()
    m = re.search(r"project\(ostrel VERSION (\S+)", (REPO / "CMakeLists.txt").read_text())
    return m.group(1)


VERSION = build_version()
