"""The sandbox and the running agent.

Each sandbox is a fresh temporary folder holding fake `xdg-open`, `open` and `osascript` programs,
the only folder on the agent's PATH (so a real helper is never found, even with a fake removed),
its own HOME and XDG_CONFIG_HOME, and the agent's logs and desktop state file. Nothing here reads
or writes the real home.
"""

import contextlib
import json
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

from harness.build import BINARY, IS_MACOS, LOG_NAME, PRODUCT
from harness.fakes import FAKE_SCRIPT, SYSTEM_EVENTS_SCRIPT
from harness.http_client import IO_TIMEOUT, Connection, free_port, port_accepts
from harness.users import become
from harness.waiting import wait_until

# The sanitizer build starts slowly on a loaded machine; these bound waits, they are not timings.
START_DEADLINE = 30.0
EXIT_DEADLINE = 30.0

LINE_RE = re.compile(
    r"^\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\]\[([^\]]+)\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] (.*)$"
)

# osascript's script for one notification, as the agent writes it on macOS.
NOTIFICATION_SCRIPT = re.compile(r'display notification "((?:[^"\\]|\\.)*)" with title "((?:[^"\\]|\\.)*)"')


def unquote_apple_script(quoted):
    return re.sub(r"\\(.)", r"\1", quoted)


SANITIZER_MARKERS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "WARNING: ThreadSanitizer",
    "runtime error:",
)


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
    def user_log_path(self):
        """Where the agent logs when its logs folder cannot be written: the per-user folder under
        this sandbox's HOME (XDG_STATE_HOME is unset here)."""
        if IS_MACOS:
            return self.home / "Library" / "Logs" / PRODUCT / LOG_NAME
        return self.home / ".local" / "state" / "ostrel" / LOG_NAME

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

    def add_notifier(self, status=0, hang=False):
        """Puts the desktop's notifier on PATH: a fake notify-send on Linux that records each call
        and then behaves as `set_helper` says. On macOS notifications go through osascript, whose
        fake (the stand-in for System Events) records them and fails every script but its own."""
        if not IS_MACOS:
            script = self.fakebin / "notify-send"
            script.write_text(FAKE_SCRIPT)
            script.chmod(0o755)
            self.set_helper("notify-send", status=status, hang=hang)

    def notifications(self):
        """The notifications the agents asked the desktop to show, as (title, message) pairs."""
        if not IS_MACOS:
            calls = self.helper_calls("notify-send")
            assert all(call[:2] == ["--app-name=ostrel", "--"] and len(call) == 4 for call in calls), calls
            return [(call[2], call[3]) for call in calls]
        shown = []
        for call in self.helper_calls("osascript"):
            m = NOTIFICATION_SCRIPT.fullmatch(call[-1])
            if m:
                shown.append((unquote_apple_script(m[2]), unquote_apple_script(m[1])))
        return shown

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
              nofile=None, user=None, preexec=None, new_session=False, stdin=None, stderr=None):
        """Starts the agent without waiting; `stdout` may name a file to write standard output to
        (say /dev/full), be a descriptor (the write end of a pipe the test holds), or be
        "closed-pipe" for a pipe whose reader is gone; `args` follow the program name on its
        command line. `closed` names standard descriptors the agent starts without; `nofile` is its
        soft limit of open descriptors; `user` a (uid, gid) to run it as (see harness.users).
        `preexec` runs in the child last before the agent starts, after `new_session` made it a
        session of its own; `stdin` is a descriptor for its standard input (default /dev/null), and
        `stderr` one for its standard error (default a file of the sandbox, `Agent.stderr`)."""
        full_env = dict(self.env)
        full_env.update(env or {})
        for name in unset:
            full_env.pop(name, None)
        for name in [k for k, v in full_env.items() if v is None]:
            del full_env[name]  # a None value in `env` unsets the variable too
        agent = Agent(
            self, binary or BINARY, full_env, Path(cwd) if cwd else self.root, stdout, args, closed,
            nofile, user, preexec, new_session, stdin, stderr,
        )
        self.agents.append(agent)
        return agent

    def start(self, env=None, cwd=None, binary=None, unset=(), port=None, stdout=None, args=(),
              closed=(), nofile=None, user=None):
        """Starts the agent and waits until its port accepts connections."""
        agent = self.spawn(env, cwd, binary, unset, stdout, args, closed, nofile, user)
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
    def __init__(self, sandbox, binary, env, cwd, stdout=None, args=(), closed=(), nofile=None,
                 user=None, preexec=None, new_session=False, stdin=None, stderr=None):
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
        elif isinstance(stdout, int):
            out = os.fdopen(os.dup(stdout), "wb")
        else:
            out = open(stdout or self.stdout_path, "wb")

        def prepare_child():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
            for fd in closed:
                os.close(fd)
            if user is not None:
                become(*user)()
            if preexec is not None:
                preexec()

        err = os.fdopen(os.dup(stderr), "wb") if stderr is not None else open(self.stderr_path, "wb")
        with out, err:
            self.proc = subprocess.Popen(
                [str(binary), *args],
                env=env,
                cwd=str(cwd),
                stdin=subprocess.DEVNULL if stdin is None else stdin,
                stdout=out,
                stderr=err,
                start_new_session=new_session,
                preexec_fn=prepare_child
                if closed or nofile is not None or user or preexec is not None
                else None,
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
        """One request on a new connection; returns its RawResponse."""
        with Connection(self.port, timeout) as conn:
            return conn.request(method, target, headers)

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



def os_error_text(number):
    """How the agent writes a system error: this system's own text for `number` and the number, as
    "No such file or directory (os error 2)" on Linux. Tests compute it from the errno constant,
    since numbers and texts differ between systems (EADDRINUSE is 98 on Linux, 48 on macOS)."""
    return f"{os.strerror(number)} (os error {number})"


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@contextlib.contextmanager
def sandboxed():
    """A fresh sandbox, removed afterwards: its agents are stopped, and a sanitizer report from any
    of them fails the test."""
    box = Sandbox()
    try:
        yield box
    finally:
        for agent in box.agents:
            agent.stop()
        reports = box.sanitizer_reports()
        box.cleanup()
    assert not reports, "sanitizer report:\n" + "\n".join(reports)


@contextlib.contextmanager
def shared_agent(env=None, prepare=None):
    """One agent that the cases of a module share, in a sandbox of its own that `prepare(box)` may
    fill first. It must end with status 0 on /shutdown (a clean exit also lets LeakSanitizer look)."""
    with sandboxed() as box:
        if prepare:
            prepare(box)
        agent = box.start(env=env)
        yield box, agent
        status = agent.shutdown()[1] if agent.alive() else None
        assert status == 0
