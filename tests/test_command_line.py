"""The command line: --help and --version answer and touch nothing; anything unknown is refused
before the agent does anything; the argument macOS adds to applications is ignored."""

import errno
import os

import pytest

from harness.build import VERSION, linux_only
from harness.http_client import port_accepts
from harness.sandbox import os_error_text


def files_under(root):
    """Every path below `root` except the agents' own captured output."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.relpath(os.path.join(folder, name), root)
            if not (path.startswith("agent") and path.endswith((".stdout", ".stderr"))):
                found.add(path)
    return found


@pytest.fixture
def untouched(sandbox):
    """Checks after the test that the agent created nothing and listens nowhere. A broken
    App.toml in the working folder shows that the options are answered before settings load."""
    (sandbox.root / "App.toml").write_text("server_port = [broken\n")
    before = files_under(sandbox.root)
    yield sandbox
    assert files_under(sandbox.root) == before
    assert not port_accepts(sandbox.port)


@pytest.mark.parametrize(
    "args",
    [["--help"], ["-h"], ["--help", "--version"], ["-psn_0_4711", "--help"]],
    ids=lambda a: " ".join(a),
)
def test_help_prints_usage_and_touches_nothing(untouched, args):
    agent = untouched.run_to_exit(args=args)
    assert agent.proc.returncode == 0, agent.stderr()
    assert agent.stderr() == ""
    help_text = agent.stdout()
    assert help_text.startswith("Usage: ostrel [-h | --help | --version]\n")
    # What a new user needs: settings with their defaults, files, the log, the endpoints.
    for expected in [
        "log_level                    info",
        "logs_dir_location            logs",
        "desktop_state_file_location  desktop.json",
        "location_base_path           (unset)",
        "server_port                  42950",
        "OSTREL_<NAME>",
        "App.toml",
        "Http.toml",
        "logs/TorvaneEuropeOstrel.log",
        "standard output",
        "/health-check",
        "/can-open?user_id=U",
        "/open-url?user_id=U&path=P",
        "/enable-autostart",
        "/disable-autostart",
        "/shutdown",
    ]:
        assert expected in help_text, expected
    assert all(len(line) <= 80 for line in help_text.splitlines())


@pytest.mark.parametrize("args", [["--version"], ["--version", "-h"]], ids=lambda a: " ".join(a))
def test_version_prints_the_builds_version_and_touches_nothing(untouched, args):
    agent = untouched.run_to_exit(args=args)
    assert agent.proc.returncode == 0, agent.stderr()
    assert agent.stdout() == f"ostrel {VERSION}\n"
    assert agent.stderr() == ""


REJECTED = [
    # (arguments, how the first line names the rejected one)
    (["bogus"], '"bogus"'),
    (["-h", "bogus"], '"bogus"'),
    (["bogus", "--help"], '"bogus"'),
    (["--versio"], '"--versio"'),
    (["--help=yes"], '"--help=yes"'),
    (["-v"], '"-v"'),
    (["-"], '"-"'),
    ([""], '""'),
    (["-psn"], '"-psn"'),
    # Nothing an argument holds can break the line or forge another.
    (["two\nlines"], '"two\\nlines"'),
    (["\x1b[31mred"], '"\\u{1b}[31mred"'),
    (["x" * 5000], '"' + "x" * 5000 + '"'),
]


@pytest.mark.parametrize("args,named", REJECTED, ids=[repr(c[0])[:40] for c in REJECTED])
def test_unknown_argument_is_refused_before_anything_happens(untouched, args, named):
    agent = untouched.run_to_exit(args=args)
    assert agent.proc.returncode == 2
    assert agent.stdout() == ""
    assert agent.stderr() == f"ostrel: unknown argument {named}\nTry 'ostrel --help'.\n"
    assert not (untouched.config / "autostart").exists()


@linux_only("/dev/full")
def test_help_that_cannot_be_written_is_an_error(untouched):
    agent = untouched.run_to_exit(args=["--help"], stdout="/dev/full")
    assert agent.proc.returncode == 2
    assert agent.stderr() == f"ostrel: write error: {os_error_text(errno.ENOSPC)}\n"


def test_process_serial_number_argument_is_ignored(sandbox):
    agent = sandbox.start(args=["-psn_0_1234567"])
    assert agent.get_json("/health-check")["currentVersion"] == VERSION
    assert sandbox.autostart_entry().exists()
    assert agent.shutdown()[1] == 0
