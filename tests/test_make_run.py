"""`make run` on a fresh clone: it installs what building and running need and nothing more, and
the development agent it starts keeps its autostart entry and per-user folders under build/run,
away from the user's own (here a HOME in a temporary folder).

The clone is a copy of the tracked files as they are in the working tree. Package installation is
faked (dpkg-query says nothing is installed, apt-get and npm record what they were asked for);
the build itself is real, through ccache where it is installed."""

import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from harness.build import REPO, linux_only
from harness.http_client import free_port, port_accepts

pytestmark = linux_only("apt and XDG autostart")

RECORDER = """#!/bin/sh
printf '%s\\n' "$(basename "$0") $*" >> "{calls}"
exit {status}
"""

# A fresh clone builds the release preset from scratch: minutes on a loaded machine.
BUILD_DEADLINE = 900


def list_names(path):
    return [line.strip() for line in path.read_text().splitlines() if line.strip() and not line.startswith("#")]


def copy_tracked_files(target):
    files = subprocess.run(["git", "ls-files", "-z"], cwd=REPO, check=True, capture_output=True).stdout
    for name in files.decode().split("\0"):
        if name and (REPO / name).exists():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(REPO / name, target / name, follow_symlinks=False)


@pytest.fixture
def fresh_clone():
    root = Path(tempfile.mkdtemp(prefix="ostrel-make-run-"))
    try:
        clone, home, fakes = root / "clone", root / "home", root / "fakes"
        for folder in (clone, home, fakes):
            folder.mkdir()
        copy_tracked_files(clone)
        calls = root / "calls"
        for name, status in (("dpkg-query", 1), ("apt-get", 0), ("npm", 1)):
            (fakes / name).write_text(RECORDER.format(calls=calls, status=status))
            (fakes / name).chmod(0o755)
        (fakes / "sudo").write_text('#!/bin/sh\nexec "$@"\n')
        (fakes / "sudo").chmod(0o755)
        yield clone, home, fakes, calls
    finally:
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.timeout(BUILD_DEADLINE + 120)
def test_make_run_leaves_the_users_autostart_and_folders_alone(fresh_clone):
    clone, home, fakes, calls = fresh_clone
    port = free_port()
    env = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith(("XDG_", "OSTREL_", "MAKE", "MFLAGS"))
    }
    env.update(
        HOME=str(home),
        PATH=f"{fakes}:{os.environ['PATH']}",
        OSTREL_SERVER_PORT=str(port),
    )
    # The objects of other clones, as ccache keeps them for the user running the tests.
    ccache = shutil.which("ccache")
    if ccache:
        env["CCACHE_DIR"] = subprocess.run(
            [ccache, "-k", "cache_dir"], check=True, capture_output=True, text=True
        ).stdout.strip()
    with open(clone / "make.log", "wb") as log:
        make = subprocess.Popen(
            ["make", "--no-print-directory", "run"], cwd=clone, env=env, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True,
        )
    try:
        deadline = time.monotonic() + BUILD_DEADLINE
        while not port_accepts(port):
            assert make.poll() is None, (clone / "make.log").read_text()[-3000:]
            assert time.monotonic() < deadline, "make run did not start the agent in time"
            time.sleep(0.5)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request("GET", "/health-check")
        health = json.loads(connection.getresponse().read())
        connection.request("GET", "/shutdown")
        assert connection.getresponse().status == 200
        assert make.wait(timeout=60) == 0, (clone / "make.log").read_text()[-3000:]
    finally:
        if make.poll() is None:
            os.killpg(make.pid, signal.SIGKILL)
            make.wait()

    # The development agent registered itself, in build/run, pointing at the build tree.
    assert health["autostartEnabled"] is True
    entry = clone / "build" / "run" / "config" / "autostart" / "ostrel.desktop"
    assert f"\nTryExec={clone / 'build' / 'release' / 'ostrel'}\n" in entry.read_text()
    # Nothing of it in the user's home: no autostart entry, no settings or log folder.
    assert not (home / ".config" / "autostart").exists()
    assert sorted(p.relative_to(home) for p in home.rglob("*")) == []

    # What it installed: the build list, nothing of the test list, no npm packages.
    asked = calls.read_text().splitlines()
    installs = [line.split()[5:] for line in asked if line.startswith("apt-get install")]
    assert installs == [list_names(REPO / "debian-packages.txt")], asked
    assert not any(line.startswith("npm") for line in asked), asked


STAND_IN = REPO / "tools" / "dev-run" / "osascript"


@pytest.mark.parametrize(
    "script",
    [
        'tell application "System Events" to get the path of every login item whose name is "TorvaneEuropeOstrel"',
        'tell application "System Events" to make login item at end with properties {name:"x",path:"/y",hidden:false}',
        'tell application "System Events" to delete every login item whose name is "TorvaneEuropeOstrel"',
    ],
    ids=["list", "make", "delete"],
)
def test_macos_stand_in_answers_login_item_scripts_without_system_events(script):
    run = subprocess.run([str(STAND_IN), "-e", script], capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


def test_macos_stand_in_hands_other_scripts_to_the_system():
    # No /usr/bin/osascript here: the stand-in's attempt to run it is what shows.
    assert not Path("/usr/bin/osascript").exists()
    run = subprocess.run(
        [str(STAND_IN), "-e", 'display notification "m" with title "t"'], capture_output=True, text=True,
        env={"PATH": "/usr/bin:/bin"},
    )
    assert run.returncode == 127 and "/usr/bin/osascript" in run.stderr, run
