"""Harness for the black-box tests: every test drives the real agent binary over real sockets.

Each sandbox is a fresh temporary folder holding a fake `xdg-open` and `osascript` on PATH (beside
only the few tools they use), its own HOME and XDG_CONFIG_HOME, and the agent's logs and desktop
state file. Nothing here reads or writes the real home or runs a real opener.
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
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
BINARY = Path(os.environ.get("OSTREL_BINARY", "build/debug/ostrel"))
if not BINARY.is_absolute():
    BINARY = REPO / BINARY

LOG_NAME = "TorvaneEuropeOstrel.log"
PRODUCT = "TorvaneEuropeOstrel"
VERSION = "0.0.9"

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
FAKE_SCRIPT = r"""#!/bin/bash
here="$(cd "$(dirname "$0")" && pwd)"
name="$(basename "$0")"
/usr/bin/python3 -c '
import json, os, sys
sockets = []
for fd in os.listdir("/proc/self/fd"):
    try:
        if os.readlink("/proc/self/fd/" + fd).startswith("socket:"):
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


# What the fake helpers run besides shell built-ins. PATH holds only the fakes and these, so that no
# real xdg-open or osascript on the machine is ever reached, even while a test hides a fake.
HELPER_TOOLS = ("dirname", "basename", "cat", "sleep")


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
        self.tools = self.root / "tools"
        for folder in (self.fakebin, self.home, self.config, self.tools):
            folder.mkdir()
        for name in HELPER_TOOLS:
            os.symlink(shutil.which(name, path="/usr/bin:/bin"), self.tools / name)
        for name in ("xdg-open", "osascript"):
            script = self.fakebin / name
            script.write_text(FAKE_SCRIPT)
            script.chmod(0o755)
        self.port = free_port()
        self.env = {
            "PATH": f"{self.fakebin}:{self.tools}",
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

    def spawn(self, env=None, cwd=None, binary=None, unset=(), stdout=None, closed=(), nofile=None):
        """Starts the agent without waiting; `stdout` may name a file to write standard output to
        (say /dev/full) or be "closed-pipe" for a pipe whose reader is gone. `closed` names standard
        descriptors the agent starts without; `nofile` is its soft limit of open descriptors."""
        full_env = dict(self.env)
        full_env.update(env or {})
        for name in unset:
            full_env.pop(name, None)
        for name in [k for k, v in full_env.items() if v is None]:
            del full_env[name]  # a None value in `env` unsets the variable too
        agent = Agent(
            self, binary or BINARY, full_env, Path(cwd) if cwd else self.root, stdout, closed, nofile
        )
        self.agents.append(agent)
        return agent

    def start(self, env=None, cwd=None, binary=None, unset=(), port=None, stdout=None, closed=(), nofile=None):
        """Starts the agent and waits until its port accepts connections."""
        agent = self.spawn(env, cwd, binary, unset, stdout, closed, nofile)
        agent.wait_ready(port)
        return agent

    def run_to_exit(self, env=None, cwd=None, binary=None, unset=()):
        """Runs an agent that is expected to stop on its own; returns it once it has exited."""
        agent = self.spawn(env, cwd, binary, unset)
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
    def __init__(self, sandbox, binary, env, cwd, stdout=None, closed=(), nofile=None):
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
                [str(binary)],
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
