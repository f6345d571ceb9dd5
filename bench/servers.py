"""The servers side by side: the sandbox they run in, the tools, starting, waiting for and
stopping the agent and the Go reference server (nginx has its own module), and pinning them to
cores apart from the load generator."""

import json
import os
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from answers import connect, fetch, read_answer, request_bytes
from errors import BenchError
from procfs import descendants

REPO = Path(__file__).resolve().parent.parent

# Bounds on waits: they stop a stuck run, they are not measurements.
START_DEADLINE = 10.0
EXIT_DEADLINE = 15.0  # shutdown grants 2 s + 3 s to requests and connections

# wrk shares the machine with the server it loads: one wrk thread pinned to the last core, the
# servers pinned to the others. Unpinned, the two compete for cores and the figures measure the
# scheduler (p99 swinging between 2 and 80 ms from run to run on a two-core machine).
CORES = os.cpu_count() or 1
LOAD_CORE = str(CORES - 1)
SERVER_CORES = f"0-{CORES - 2}" if CORES > 2 else "0"

SERVER_NAMES = ("agent", "nginx", "nginx files", "Go")


def environment(box):
    """Lays out what the agent reads in `box` (a harness Sandbox: home, config folder, fake helpers,
    location base) and returns the environment every program here runs in."""
    desktop_app = box.make_executable("Desktop")
    box.write_desktop_state(
        {"authedUserIDs": ["u1"], "executablePath": str(desktop_app), "protocol": "torvane-eu"}
    )
    # Settings from the caller's environment must not steer the agent under test, nor Go's build.
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith(("OSTREL_", "GO"))}
    env.update(
        HOME=str(box.home),
        XDG_CONFIG_HOME=str(box.config),
        XDG_CACHE_HOME=str(box.home / ".cache"),
        XDG_DATA_HOME=str(box.home / ".local" / "share"),
        OSTREL_LOCATION_BASE_PATH=str(box.root),
        # The fakes first; the tools after them, for Go's build.
        PATH=f"{box.fakebin}:{env.get('PATH', '/usr/bin:/bin')}",
        GOCACHE=str(box.root / "go-cache"),
        GOPATH=str(box.root / "go-path"),
        GOPROXY="off",
        GOTOOLCHAIN="local",
    )
    return env


def find_tool(name, fallback):
    found = shutil.which(name) or (fallback if os.access(fallback, os.X_OK) else None)
    if not found:
        raise BenchError(f"{name} not found: install bench/debian-packages.txt (make bench does)")
    return found


@dataclass
class Tools:
    wrk: str
    nginx: str
    go: str
    strip: str
    taskset: str

    @staticmethod
    def find():
        return Tools(
            wrk=find_tool("wrk", "/usr/bin/wrk"),
            nginx=find_tool("nginx", "/usr/sbin/nginx"),
            go=find_tool("go", "/usr/lib/go/bin/go"),
            strip=find_tool("strip", "/usr/bin/strip"),
            taskset=find_tool("taskset", "/usr/bin/taskset"),
        )

    def pin(self, cores):
        return [self.taskset, "-c", cores] if CORES > 1 else []


def tail(path, lines=20):
    try:
        text = "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        text = ""
    return text or "(no output)"


@dataclass
class Server:
    name: str  # one of SERVER_NAMES
    port: int
    proc: subprocess.Popen
    log: Path  # where its own output or error log goes

    @property
    def serving_pid(self):
        """The process that answers: nginx's worker, the process itself otherwise."""
        tree = descendants(self.proc.pid)
        return tree[1] if self.name.startswith("nginx") and len(tree) > 1 else self.proc.pid

    def check_alive(self, when):
        if self.proc.poll() is not None:
            raise BenchError(
                f"{self.name} exited with status {self.proc.returncode} {when}\n"
                f"--- {self.name} output ---\n{tail(self.log)}"
            )


def stop(proc, what):
    """Ends a process this script started, politely first; never raises."""
    if proc.poll() is not None:
        return
    try:
        proc.terminate()
        proc.wait(timeout=EXIT_DEADLINE)
    except subprocess.TimeoutExpired:
        print(f"{what} ignored SIGTERM; killing it", file=sys.stderr)
        proc.kill()
        proc.wait()


def spawn(stack, name, cmd, port, log, **kwargs):
    with open(log, "ab") as out:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=out, **kwargs)
    stack.callback(stop, proc, name)
    return Server(name, port, proc, log)


def wait_answering(server, started=None):
    """Polls GET /health-check (connect, send, read; 1 ms between tries) until one is answered.

    Returns the seconds since `started` (a time.monotonic() value) when the answer was complete.
    """
    started = time.monotonic() if started is None else started
    deadline = started + START_DEADLINE
    request = request_bytes("/health-check")
    while True:
        try:
            with connect(server.port) as conn:
                conn.send(request)
                read_answer(conn)
            return time.monotonic() - started
        except (ConnectionRefusedError, ConnectionResetError):
            pass  # not listening yet
        except (OSError, BenchError) as e:
            raise BenchError(f"{server.name} accepted a connection but did not answer: {e}") from e
        server.check_alive("before answering")
        if time.monotonic() > deadline:
            raise BenchError(f"{server.name} did not answer on port {server.port} in {START_DEADLINE:g} s")
        time.sleep(0.001)


def build_reference_server(tools, env, root):
    out = root / "reference_server"
    source = REPO / "bench" / "reference_server.go"
    done = subprocess.run(
        [tools.go, "build", "-o", str(out), str(source)], cwd=root, env=env, capture_output=True, text=True
    )
    if done.returncode != 0:
        raise BenchError(f"go build {source} failed (status {done.returncode}):\n{done.stderr}{done.stdout}")
    return out


def start_agent(stack, tools, binary, env, root, port, pin=True, log_name="agent.out"):
    agent_env = dict(env, OSTREL_SERVER_PORT=str(port))
    cmd = [*(tools.pin(SERVER_CORES) if pin else []), str(binary)]
    return spawn(stack, "agent", cmd, port, root / log_name, cwd=root, env=agent_env)


def start_go(stack, tools, program, root, port, env, answers):
    cmd = [
        *tools.pin(SERVER_CORES),
        str(program),
        "-listen",
        f"127.0.0.1:{port}",
        "-health-check",
        answers.by_target["/health-check"].body.decode(),
        "-can-open",
        answers.by_target["/can-open?user_id=u1"].body.decode(),
    ]
    for name, value in answers.extra_headers:
        cmd += ["-header", f"{name}: {value}"]
    return spawn(stack, "Go", cmd, port, root / "go.out", cwd=root, env=env)


def shut_down(agent):
    """Asks the agent to stop; the reason it did not exit 0, or None."""
    try:
        answer = fetch(agent.port, "/shutdown")
        if answer.status != 200:
            return f"/shutdown answered {answer.status}"
    except BenchError as e:
        return str(e)
    try:
        code = agent.proc.wait(timeout=EXIT_DEADLINE)
    except subprocess.TimeoutExpired:
        return f"the agent was still running {EXIT_DEADLINE:g} s after /shutdown"
    return None if code == 0 else f"the agent exited with status {code} after /shutdown"


def healthy(agent):
    """Why the agent's /health-check answer is not a healthy one, or None."""
    try:
        answer = fetch(agent.port, "/health-check")
        value = json.loads(answer.body)
    except (BenchError, ValueError) as e:
        return f"/health-check after the load: {e}"
    if answer.status != 200 or not isinstance(value, dict) or value.get("healthy") is not True:
        return f"/health-check after the load: {answer.status} {answer.body[:200]!r}"
    return None
