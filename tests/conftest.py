"""Harness for the black-box tests: every test drives the real agent binary over real sockets.

Each sandbox is a fresh temporary folder holding fake `xdg-open`, `open` and `osascript` programs,
the only folder on the agent's PATH (so a real helper is never found, even with a fake removed),
its own HOME and XDG_CONFIG_HOME, and the agent's logs and desktop state file. Nothing here reads
or writes the real home.

The agent binary is $OSTREL_BINARY, by default the debug build's: build/debug/ostrel, or on macOS
the executable inside the application bundle.
"""

import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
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

# The sanitizer build starts slowly on a loaded machine; these bound waits, they are not timings.
START_DEADLINE = 30.0
EXIT_DEADLINE = 30.0
IO_TIMEOUT = 20.0

LINE_RE = re.compile(
    r"^\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\]\[([^\]]+)\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] (.*)$"
)

SANITIZER_MARKERS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "WARNING: ThreadSanitizer",
    "runtime error:",
)

# A fake helper program: records its arguments as one JSON line (and the sockets it inherited in
# <name>.calls.sockets), then behaves as the files beside
# it say (<name>.hang: sleep for good; <name>.stdout: print it; <name>.status: exit with it).
# /dev/fd lists the open descriptors on Linux and macOS alike.
FAKE_SCRIPT = r"""#!/bin/bash
export PATH=/usr/bin:/bin
here="$(cd "$(dirname "$0")" && pwd)"
name="$(basename "$0")"
/usr/bin/python3 -c '
import json, os, stat, sys
sockets = []
for fd in os.listdir("/dev/fd"):
    try:
        if stat.S_ISSOCK(os.fstat(int(fd)).st_mode):
            sockets.append(int(fd))
    except OSError:
        pass
with open(sys.argv[1] + ".sockets", "a") as f:
    f.write(json.dumps(sorted(sockets)) + "\n")
with open(sys.argv[1], "a", encoding="utf-8", errors="surrogateescape") as f:
    f.write(json.dumps(sys.argv[2:]) + "\n")
' "$here/$name.calls" "$@"
if [ -e "$here/$name.hang" ]; then
    echo $$ >> "$here/hung.pids"
    exec sleep 1000
fi
if [ -e "$here/$name.stdout" ]; then cat "$here/$name.stdout"; fi
if [ -e "$here/$name.kill" ]; then kill -"$(cat "$here/$name.kill")" $$; fi
exit "$(cat "$here/$name.status" 2>/dev/null || echo 0)"
"""


# A fake osascript standing in for System Events on macOS: keeps the login items in
# login-items.json beside it, answers the four scripts the agent sends as System Events would
# (lists joined by ", "), records each call in osascript.calls and fails any other script.
SYSTEM_EVENTS_SCRIPT = r"""#!/usr/bin/python3
import json, os, re, sys
here = os.path.dirname(os.path.abspath(__file__))
store = os.path.join(here, "login-items.json")
items = json.load(open(store)) if os.path.exists(store) else []
with open(os.path.join(here, "osascript.calls"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
STRING = r'"((?:[^"\\]|\\.)*)"'
def text(quoted):
    return re.sub(r"\\(.)", r"\1", quoted)
prefix = 'tell application "System Events" to '
if len(sys.argv) != 3 or sys.argv[1] != "-e" or not sys.argv[2].startswith(prefix):
    sys.exit(1)
command = sys.argv[2][len(prefix):]
paths = re.fullmatch("get the path of every login item whose name is " + STRING, command)
delete_all = re.fullmatch("delete every login item whose name is " + STRING, command)
delete_one = re.fullmatch("delete login item " + STRING, command)
make = re.fullmatch(
    r"make login item at end with properties \{name:" + STRING + ",path:" + STRING + r",hidden:(true|false)\}",
    command,
)
if paths:
    print(", ".join(i["path"] for i in items if i["name"] == text(paths[1])))
elif command == "get the name of every login item":
    print(", ".join(i["name"] for i in items))
elif delete_all:
    items = [i for i in items if i["name"] != text(delete_all[1])]
elif delete_one:
    names = [i["name"] for i in items]
    if text(delete_one[1]) not in names:
        sys.exit(1)  # System Events cannot get the item
    del items[names.index(text(delete_one[1]))]
elif make:
    items.append({"name": text(make[1]), "path": text(make[2]), "hidden": make[3] == "true"})
else:
    sys.exit(1)
json.dump(items, open(store, "w"))
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def port_accepts(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1.0):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# HTTP over a raw socket: exact bytes out, the whole answer in, headers kept as a list.


@dataclass
class RawResponse:
    version: str
    status: int
    reason: str
    headers: list = field(default_factory=list)  # [(name, value)] as received
    body: bytes = b""

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def header(self, name):
        values = self.header_values(name)
        assert len(values) == 1, f"expected one {name} header, got {values}"
        return values[0]

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    @property
    def text(self):
        return self.body.decode("utf-8")


class Connection:
    """One client socket that can send raw bytes and read any number of answers from it."""

    def __init__(self, port, timeout=IO_TIMEOUT, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        self.buf += chunk
        return True

    def _read_until(self, marker):
        while marker not in self.buf:
            if not self._fill():
                raise ConnectionError(f"connection closed before {marker!r}; got {self.buf!r}")
        head, _, self.buf = self.buf.partition(marker)
        return head

    def _read_exact(self, n):
        while len(self.buf) < n:
            if not self._fill():
                raise ConnectionError(f"connection closed with {len(self.buf)} of {n} bytes")
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def at_eof(self):
        """True when the peer closed the connection and nothing is left unread."""
        if self.buf:
            return False
        try:
            return not self._fill()
        except (ConnectionResetError, socket.timeout):
            return False

    def read_response(self, head_request=False):
        head = self._read_until(b"\r\n\r\n").decode("latin-1")
        lines = head.split("\r\n")
        version, status, *reason = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
        resp = RawResponse(version, int(status), reason[0] if reason else "", headers)
        if head_request or resp.status in (204, 304) or 100 <= resp.status < 200:
            return resp
        lengths = resp.header_values("Content-Length")
        encodings = [v.lower() for v in resp.header_values("Transfer-Encoding")]
        if "chunked" in encodings:
            body = b""
            while True:
                size = int(self._read_until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    self._read_until(b"\r\n")
                    break
                body += self._read_exact(size)
                self._read_until(b"\r\n")
            resp.body = body
        elif lengths:
            resp.body = self._read_exact(int(lengths[0]))
        else:
            while self._fill():
                pass
            resp.body, self.buf = self.buf, b""
        return resp

    def request(self, method, target, headers=None, body=b""):
        lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"]
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        if body:
            lines.append(f"Content-Length: {len(body)}")
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        return self.read_response(head_request=(method == "HEAD"))


def raw_exchange(port, data, head_request=False):
    """Sends exact bytes on a new connection and reads one answer."""
    with Connection(port) as conn:
        conn.send(data)
        return conn.read_response(head_request=head_request)


# ---------------------------------------------------------------------------------------------
# The sandbox and the running agent.


class Sandbox:
    """A temporary folder with everything one agent run needs; removed by `cleanup`."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="ostrel-bb-"))
        self.fakebin = self.root / "fakebin"
        self.home = self.root / "home"
        self.config = self.root / "config"
        for folder in (self.fakebin, self.home, self.config):
            folder.mkdir()
        # osascript is the stand-in for System Events, so the macOS agent finds its login item.
        for name, text in (("xdg-open", FAKE_SCRIPT), ("open", FAKE_SCRIPT), ("osascript", SYSTEM_EVENTS_SCRIPT)):
            script = self.fakebin / name
            script.write_text(text)
            script.chmod(0o755)
        self.set_login_items([])
        self.port = free_port()
        self.env = {
            "PATH": str(self.fakebin),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config),
            "LANG": "C.UTF-8",
            "OSTREL_LOCATION_BASE_PATH": str(self.root),
            "OSTREL_SERVER_PORT": str(self.port),
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.agents = []

    # -- locations ---------------------------------------------------------------------------

    @property
    def log_path(self):
        return self.root / "logs" / LOG_NAME

    @property
    def desktop_path(self):
        return self.root / "desktop.json"

    def autostart_entry(self, item="ostrel"):
        return self.config / "autostart" / f"{item}.desktop"

    def install_binary(self, relative):
        """Places the agent binary at root/<relative> (hard link, or a copy across devices)."""
        target = self.root / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        try:
            os.link(BINARY, target)
        except OSError:
            shutil.copy2(BINARY, target)
        target.chmod(0o755)
        return target

    # -- fake helper programs ----------------------------------------------------------------

    def set_helper(self, name="xdg-open", status=0, stdout=None, hang=False, kill=None):
        for suffix in ("status", "stdout", "hang", "kill"):
            (self.fakebin / f"{name}.{suffix}").unlink(missing_ok=True)
        if status:
            (self.fakebin / f"{name}.status").write_text(str(status))
        if stdout is not None:
            (self.fakebin / f"{name}.stdout").write_bytes(
                stdout if isinstance(stdout, bytes) else stdout.encode()
            )
        if hang:
            (self.fakebin / f"{name}.hang").write_text("")
        if kill:
            (self.fakebin / f"{name}.kill").write_text(str(kill))

    def set_login_items(self, items):
        """The login items ({"name", "path", "hidden"} each) that the fake System Events holds."""
        (self.fakebin / "login-items.json").write_text(json.dumps(list(items)))

    def login_items(self):
        return json.loads((self.fakebin / "login-items.json").read_text())

    def remove_helper(self, name="xdg-open"):
        (self.fakebin / name).unlink()

    def helper_calls(self, name="xdg-open"):
        path = self.fakebin / f"{name}.calls"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(errors="surrogateescape").splitlines()]

    def clear_helper_calls(self, name="xdg-open"):
        (self.fakebin / f"{name}.calls").unlink(missing_ok=True)
        (self.fakebin / f"{name}.calls.sockets").unlink(missing_ok=True)

    def helper_inherited_sockets(self, name="xdg-open"):
        path = self.fakebin / f"{name}.calls.sockets"
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

    # -- desktop state -----------------------------------------------------------------------

    def write_desktop_state(self, content, path=None):
        path = Path(path) if path else self.desktop_path
        if isinstance(content, (dict, list)):
            content = json.dumps(content)
        if isinstance(content, str):
            content = content.encode("utf-8")
        tmp = path.with_name(path.name + ".tmp")
        tmp.write_bytes(content)
        os.replace(tmp, path)  # the agent never sees a half-written file unless a test wants it

    def make_executable(self, name="DesktopApp", mode=0o755):
        path = self.root / "apps" / name
        path.parent.mkdir(exist_ok=True)
        path.write_text("#!/bin/sh\nexit 0\n")
        path.chmod(mode)
        return path

    # -- running -----------------------------------------------------------------------------

    def spawn(self, env=None, cwd=None, binary=None, unset=(), stdout=None, args=(), closed=(),
              nofile=None):
        """Starts the agent without waiting; `stdout` may name a file to write standard output to
        (say /dev/full) or be "closed-pipe" for a pipe whose reader is gone; `args` follow the
        program name on its command line. `closed` names standard descriptors the agent starts
        without; `nofile` is its soft limit of open descriptors."""
        full_env = dict(self.env)
        full_env.update(env or {})
        for name in unset:
            full_env.pop(name, None)
        for name in [k for k, v in full_env.items() if v is None]:
            del full_env[name]  # a None value in `env` unsets the variable too
        agent = Agent(
            self, binary or BINARY, full_env, Path(cwd) if cwd else self.root, stdout, args, closed,
            nofile,
        )
        self.agents.append(agent)
        return agent

    def start(self, env=None, cwd=None, binary=None, unset=(), port=None, stdout=None, args=(),
              closed=(), nofile=None):
        """Starts the agent and waits until its port accepts connections."""
        agent = self.spawn(env, cwd, binary, unset, stdout, args, closed, nofile)
        agent.wait_ready(port)
        return agent

    def run_to_exit(self, env=None, cwd=None, binary=None, unset=(), stdout=None, args=()):
        """Runs an agent that is expected to stop on its own; returns it once it has exited."""
        agent = self.spawn(env, cwd, binary, unset, stdout, args)
        agent.wait_exit()
        return agent

    def sanitizer_reports(self):
        """Sanitizer findings any agent of this sandbox wrote to standard error."""
        found = []
        for agent in self.agents:
            err = agent.stderr() if agent.stderr_path.exists() else ""
            if any(marker in err for marker in SANITIZER_MARKERS):
                found.append(err)
        return found

    def cleanup(self):
        for agent in self.agents:
            agent.kill()
        pids = self.fakebin / "hung.pids"
        if pids.exists():
            for line in pids.read_text().split():
                try:
                    os.kill(int(line), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        shutil.rmtree(self.root, ignore_errors=True)


class Agent:
    def __init__(self, sandbox, binary, env, cwd, stdout=None, args=(), closed=(), nofile=None):
        self.sandbox = sandbox
        self.env = env
        self.cwd = cwd
        port = env.get("OSTREL_SERVER_PORT", "42950")
        self.port = int(port) if port.isdigit() and int(port) < 65536 else sandbox.port
        n = len(sandbox.agents)
        self.stdout_path = sandbox.root / f"agent{n}.stdout"
        self.stderr_path = sandbox.root / f"agent{n}.stderr"
        if stdout == "closed-pipe":
            reader, out = os.pipe()
            out = os.fdopen(out, "wb")
            os.close(reader)
        else:
            out = open(stdout or self.stdout_path, "wb")

        def prepare_child():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
            for fd in closed:
                os.close(fd)

        with out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [str(binary), *args],
                env=env,
                cwd=str(cwd),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                preexec_fn=prepare_child if closed or nofile is not None else None,
            )

    # -- lifecycle ---------------------------------------------------------------------------

    def alive(self):
        return self.proc.poll() is None

    def wait_ready(self, port=None):
        if port is not None:
            self.port = port
        deadline = time.monotonic() + START_DEADLINE
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(
                    f"agent exited with {self.proc.returncode} before serving\n"
                    f"stdout: {self.stdout()}\nstderr: {self.stderr()}"
                )
            if port_accepts(self.port):
                return
            time.sleep(0.05)
        raise AssertionError(f"agent did not accept connections on {self.port}: {self.stderr()}")

    def wait_exit(self, timeout=EXIT_DEADLINE):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"agent still running after {timeout} s") from None

    def signal(self, signum):
        self.proc.send_signal(signum)

    def shutdown(self):
        """GET /shutdown, then waits for the exit; returns the answer and the exit status."""
        resp = self.get("/shutdown")
        return resp, self.wait_exit()

    def stop(self):
        """SIGTERM and a bounded wait, so the sanitizers get to report at exit; SIGKILL after."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=EXIT_DEADLINE)
            except subprocess.TimeoutExpired:
                pass
        self.kill()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    # -- output ------------------------------------------------------------------------------

    def stdout(self):
        if not self.stdout_path.exists():
            return ""
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def log_path(self):
        """Where the log file should be by the agent's settings; the base defaults to the sandbox
        root here (tests that run a copied binary without a base pass the path explicitly)."""
        base = Path(self.env.get("OSTREL_LOCATION_BASE_PATH", self.sandbox.root))
        base = self.cwd / base  # an empty or relative base is relative to the working folder
        return base / self.env.get("OSTREL_LOGS_DIR_LOCATION", "logs") / LOG_NAME

    def log(self, path=None):
        path = Path(path) if path else self.log_path()
        return path.read_text(errors="replace") if path.exists() else ""

    def log_mark(self):
        path = self.log_path()
        return path.stat().st_size if path.exists() else 0

    def log_since(self, mark):
        path = self.log_path()
        if not path.exists():
            return ""
        with open(path, "rb") as f:
            f.seek(mark)
            return f.read().decode("utf-8", errors="replace")

    def wait_for_log(self, text, timeout=EXIT_DEADLINE, path=None):
        return wait_until(lambda: text in self.log(path), timeout, what=f"log text {text!r}")

    # -- HTTP --------------------------------------------------------------------------------

    def get(self, target, method="GET", headers=None, timeout=IO_TIMEOUT):
        """A simple request through http.client; returns a RawResponse."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, target, headers=headers or {})
            r = conn.getresponse()
            body = r.read()
            return RawResponse(
                f"HTTP/{r.version / 10:.1f}", r.status, r.reason, list(r.getheaders()), body
            )
        finally:
            conn.close()

    def get_json(self, target):
        resp = self.get(target)
        assert resp.status == 200, resp
        assert resp.header("Content-Type") == "application/json"
        return resp.json()

    def connect(self):
        return Connection(self.port)


def debug_lines(text, target="app"):
    """Messages of the DEBUG lines of `target` in a chunk of log text."""
    out = []
    for line in text.splitlines():
        m = LINE_RE.match(line)
        if m and m.group(7) == target and m.group(8) == "DEBUG":
            out.append(m.group(9))
    return out


def in_background(fn, *args):
    """Runs fn in a daemon thread; the returned holder gets .result or .error when it ends."""

    class Holder:
        result = None
        error = None

    holder = Holder()

    def body():
        try:
            holder.result = fn(*args)
        except BaseException as e:  # noqa: BLE001 - reported to the test
            holder.error = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    holder.thread = t
    return holder


# ---------------------------------------------------------------------------------------------
# Fixtures


@pytest.fixture(scope="session", autouse=True)
def agent_binary():
    if not BINARY.exists():
        pytest.exit(f"agent binary not found at {BINARY} (set OSTREL_BINARY or run make debug)", 2)
    return BINARY


@pytest.fixture
def sandbox():
    box = Sandbox()
    yield box
    for agent in box.agents:
        agent.stop()
    reports = box.sanitizer_reports()
    box.cleanup()
    assert not reports, "sanitizer report:\n" + "\n".join(reports)


@pytest.fixture
def agent(sandbox):
    """An agent with default settings, already serving."""
    return sandbox.start()


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)
