"""scripts/check-includes on small planted trees: each violation is found and named, and the
repository's own src/ passes."""

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent / "check-includes"


def check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def plant(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


# A tree that keeps the rules and uses every edge of the graph, to which each case adds one file.
SOUND = {
    "base/result.hpp": "#pragma once\n",
    "base/test_support.hpp": '#include "base/result.hpp"\n',
    "layered/value.hpp": '#include "base/result.hpp"\n',
    "http/message.hpp": '#include "base/result.hpp"\n#include "layered/value.hpp"\n#include <string>\n',
    "agent/routes.cpp": '#include "http/message.hpp"\n#include "agent/routes.hpp"\n#include "layered/value.hpp"\n',
    "agent/startup.cpp": '#include "platform/event_loop.hpp"\n',
    "agent/routes.hpp": "#pragma once\n",
    "agent/test_support.hpp": '#include "base/test_support.hpp"\n',
    "agent/routes_test.cpp": '#include "agent/test_support.hpp"\n#include "base/test_support.hpp"\n',
    "platform/event_loop_macos.mm": '#import "base/result.hpp"\n',
}


def test_a_tree_that_keeps_the_rules_passes(tmp_path):
    plant(tmp_path, SOUND)
    done = check(tmp_path)
    assert done.returncode == 0, done.stdout
    assert done.stdout == ""


@pytest.mark.parametrize(
    "name, text, expected",
    [
        # Upwards, from every layer that has one above it.
        ("base/text.cpp", '#include "layered/value.hpp"\n', 'base/text.cpp:1: "layered/value.hpp" is in layered, above base'),
        ("http/server.cpp", '#include "agent/config.hpp"\n', 'http/server.cpp:1: "agent/config.hpp" is in agent, above http'),
        ("platform/loop_macos.mm", '#import "agent/startup.hpp"\n', "above platform"),
        # Across the two branches: neither is above the other, and the graph has no such edge.
        (
            "platform/runtime.cpp",
            '\n#include "http/server.hpp"\n',
            'platform/runtime.cpp:2: "http/server.hpp" is in http, which platform does not include',
        ),
        (
            "layered/files.cpp",
            '  #  include "platform/opener.hpp"\n',
            'layered/files.cpp:1: "platform/opener.hpp" is in platform, which layered does not include',
        ),
        ("http/server.cpp", '#include "platform/runtime.hpp"\n', "which http does not include"),
        # A test may not reach upwards either.
        ("http/server_test.cpp", '#include "agent/test_support.hpp"\n', "is in agent, above http"),
        # A name without its layer hides the direction.
        ("agent/service.cpp", '#include "routes.hpp"\n', '"routes.hpp" names no layer folder'),
        # Test support in production code.
        ("agent/service.cpp", '#include "base/test_support.hpp"\n', "is unit-test support; only tests include it"),
        ("layered/merged.cpp", '#include "base/log_test_support.hpp"\n', "is unit-test support"),
        # A source file outside every layer.
        ("main.cpp", "int main() {}\n", "main.cpp: lies outside the layer folders"),
    ],
)
def test_a_planted_violation_fails_and_is_named(tmp_path, name, text, expected):
    plant(tmp_path, SOUND)
    plant(tmp_path, {name: text})
    done = check(tmp_path)
    assert done.returncode == 1
    assert expected in done.stdout
    assert len(done.stdout.splitlines()) == 1, done.stdout


def test_an_edge_the_graph_allows_but_no_file_uses_fails(tmp_path):
    sound = dict(SOUND)
    sound["agent/startup.cpp"] = '#include "agent/routes.hpp"\n'
    plant(tmp_path, sound)
    done = check(tmp_path)
    assert done.returncode == 1
    assert done.stdout == "MAY_INCLUDE lets agent include platform, which no file under agent/ does: remove the edge\n"


def test_the_repository_keeps_the_rules():
    done = check(SCRIPT.parent.parent / "src")
    assert done.returncode == 0, done.stdout
