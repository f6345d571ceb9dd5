"""Running the agent as another, ordinary user: uid and gid 65534 ("nobody", present on Debian),
switched to in the child before the agent starts. The tests run as root; nothing here creates an
account. A test that needs this is marked `needs_other_user` and skips where it cannot work."""

import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

NOBODY = 65534


def can_switch_user():
    return sys.platform.startswith("linux") and os.geteuid() == 0


needs_other_user = pytest.mark.skipif(
    not can_switch_user(), reason="needs root on Linux to start the agent as uid 65534 (nobody)"
)


def become(uid=NOBODY, gid=NOBODY):
    """A `preexec_fn` that turns the child into `uid`/`gid`, without supplementary groups."""

    def switch():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)

    return switch


def hand_over(*paths, uid=NOBODY, gid=NOBODY):
    """Makes each path, and everything below a folder, owned by `uid`/`gid`."""
    for path in map(Path, paths):
        os.chown(path, uid, gid)
        if path.is_dir():
            for folder, names, files in os.walk(path):
                for name in names + files:
                    os.chown(os.path.join(folder, name), uid, gid, follow_symlinks=False)


def open_to_others(*paths):
    """Lets other users read each path and pass through it (a folder: r-x for group and others),
    without giving them the right to write."""
    for path in map(Path, paths):
        mode = stat.S_IMODE(path.stat().st_mode)
        extra = stat.S_IRGRP | stat.S_IROTH
        if path.is_dir() or mode & stat.S_IXUSR:
            extra |= stat.S_IXGRP | stat.S_IXOTH
        path.chmod(mode | extra)


def reachable_by_others(path):
    """Whether every folder above `path` lets others pass and `path` itself lets them read and run
    it (for the agent binary, which the other user has to start)."""
    path = Path(path).resolve()
    for folder in path.parents:
        if not folder.stat().st_mode & stat.S_IXOTH:
            return False
    return path.stat().st_mode & (stat.S_IROTH | stat.S_IXOTH) == stat.S_IROTH | stat.S_IXOTH


# An interpreter that any user can run (a Python of root's own, say under /root, may not be).
SYSTEM_PYTHON = "/usr/bin/python3"

needs_system_python = pytest.mark.skipif(
    not os.access(SYSTEM_PYTHON, os.X_OK), reason=f"{SYSTEM_PYTHON} is needed to run a client as another user"
)

_CLIENT = """
import socket, sys
answer = b""
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as s:
    try:
        s.sendall(sys.stdin.buffer.read())
        while chunk := s.recv(65536):
            answer += chunk
    except (BrokenPipeError, ConnectionResetError):
        pass  # closed by the agent: what came before is the answer
sys.stdout.buffer.write(answer)
"""


def exchange_as(uid, port, data):
    """Sends `data` on a new connection from a program running as `uid` (gid the same) and returns
    every byte that came back until the agent closed the connection (nothing, when it closed it
    without a word)."""
    run = subprocess.run(
        [SYSTEM_PYTHON, "-c", _CLIENT, str(port)],
        input=data,
        preexec_fn=become(uid, uid),
        capture_output=True,
        timeout=30,
        cwd="/",
    )
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    return run.stdout


def refused_answer(exchange, attempts=50):
    """The answer to a request on a connection that the agent refuses, from `exchange()` (the bytes
    that came back on one new connection). The agent answers such a connection only when the whole
    request had arrived by the time it looked, and closes it without a word otherwise: this tries
    again until an answer comes. Returns the bytes and the number of connections it took."""
    for attempt in range(1, attempts + 1):
        if raw := exchange():
            return raw, attempt
    raise AssertionError(f"no answer on {attempts} connections")


_IDLE_CLIENT = """
import select, socket, sys, time
conns = [socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) for _ in range(int(sys.argv[2]))]
deadline = time.monotonic() + float(sys.argv[3])
open_ones = set(conns)
while open_ones and (left := deadline - time.monotonic()) > 0:
    ready, _, _ = select.select(list(open_ones), [], [], left)
    for conn in ready:
        try:
            ended = conn.recv(1) == b""
        except ConnectionResetError:
            ended = True
        if ended:
            open_ones.discard(conn)
print(len(conns) - len(open_ones))
"""


def idle_connections_closed_as(uid, port, count, within):
    """Opens `count` connections from a program running as `uid` that send nothing, and returns how
    many of them the agent closed within `within` seconds."""
    run = subprocess.run(
        [SYSTEM_PYTHON, "-c", _IDLE_CLIENT, str(port), str(count), str(within)],
        preexec_fn=become(uid, uid),
        capture_output=True,
        timeout=within + 30,
        cwd="/",
    )
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    return int(run.stdout)
