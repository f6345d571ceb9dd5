"""What a person sees when the agent starts: the address, version, log file and settings files
once it listens; and, when the port is taken, what holds it."""

import errno
import json
import os
import pwd
import socket
import subprocess
import threading
import time

import pytest

from harness.build import BINARY, IS_MACOS, LOG_NAME, VERSION
from harness.http_client import free_port
from harness.sandbox import LINE_RE, os_error_text
from harness.users import (
    NOBODY,
    become,
    can_switch_user,
    hand_over,
    needs_other_user,
    open_to_others,
    reachable_by_others,
)


def app_messages(text, level):
    return [
        m.group(9)
        for m in map(LINE_RE.match, text.splitlines())
        if m and m.group(7) == "app" and m.group(8) == level
    ]


LISTENING_CASES = [
    # (id, environment, working folder, binary placed at, log folder; {root} is the sandbox root)
    ("defaults", {}, ".", None, "{root}/logs"),
    ("port from the HTTP layer's variable", {"OSTREL_HTTP_PORT": "{port}"}, ".", None, "{root}/logs"),
    (
        "relative base shown absolute",
        {"OSTREL_LOCATION_BASE_PATH": "rel"},
        "w",
        None,
        "{root}/w/rel/logs",
    ),
    (
        "bundle folder shown without ..",
        {"OSTREL_LOCATION_BASE_PATH": None},
        ".",
        "apps/TorvaneEuropeOstrel.app/Contents/MacOS/TorvaneEuropeOstrel",
        "{root}/apps/logs",
    ),
]


@pytest.mark.parametrize("case", LISTENING_CASES, ids=[c[0] for c in LISTENING_CASES])
def test_listening_line_gives_address_version_and_log_file(sandbox, case):
    _, env, cwd, binary, logs = case
    port = free_port() if "OSTREL_HTTP_PORT" in env else sandbox.port
    root = os.path.realpath(sandbox.root)
    env = {k: (v.format(port=port) if v else v) for k, v in env.items()}
    (sandbox.root / cwd).mkdir(exist_ok=True)
    agent = sandbox.start(
        env=env,
        cwd=sandbox.root / cwd,
        binary=sandbox.install_binary(binary) if binary else None,
        port=port,
    )
    log_file = logs.format(root=root) + "/" + LOG_NAME
    agent.wait_for_log("Listening on", path=log_file)
    expected = f"Listening on http://127.0.0.1:{port} (version {VERSION}, log {log_file}, no settings file)"
    with open(log_file) as f:
        assert app_messages(f.read(), "INFO").count(expected) == 1
    assert agent.shutdown()[1] == 0
    assert expected in agent.stdout()


def test_listening_line_follows_the_log_level(sandbox):
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "error"})
    assert agent.shutdown()[1] == 0
    assert "Listening on" not in agent.log()


# ---------------------------------------------------------------------------------------------
# The port is taken.


class PortHolder:
    """Listens on `port` and answers each connection with `behaviour`:
    "silent" (reads, never answers), "no-accept" (never accepts), "endless" (sends without end)
    or a bytes object sent as the whole answer before closing. "outgoing" listens nowhere: the
    port is the local port of a connection to another listener, as the system may give it to
    any outgoing connection."""

    def __init__(self, port, behaviour):
        self.behaviour = behaviour
        self.stop = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", port))
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.peer = None
        if behaviour == "outgoing":
            self.peer = socket.create_server(("127.0.0.1", 0))
            self.sock.connect(self.peer.getsockname())
            return
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        if behaviour != "no-accept":
            self.thread.start()

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.settimeout(0.2)
            try:
                conn.recv(4096)
            except OSError:
                pass
            try:
                if self.behaviour == "silent":
                    self.stop.wait(30)
                elif self.behaviour == "endless":
                    chunk = b"HTTP/1.1 200 OK\r\n" + b"x" * 4096
                    deadline = time.monotonic() + 30
                    while not self.stop.is_set() and time.monotonic() < deadline:
                        conn.sendall(chunk)
                else:
                    conn.sendall(self.behaviour)
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.sock.close()
        if self.peer:
            self.peer.close()
        if self.thread.is_alive():
            self.thread.join(timeout=5)


def health_answer(body):
    data = json.dumps(body).encode() if not isinstance(body, bytes) else body
    return (
        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        + str(len(data)).encode()
        + b"\r\n\r\n"
        + data
    )


def user_text(uid):
    try:
        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except KeyError:
        return f"uid {uid}"


def other_program(port, holder=None):
    """`holder`: the uid whose program listens (by default this test's, on Linux, which tells)."""
    if holder is None and not IS_MACOS:
        holder = os.geteuid()
    run_by = f", run by {user_text(holder)}" if holder is not None else ""
    return (
        f"Port {port} on 127.0.0.1 is taken by another program{run_by} (no ostrel answers "
        "/health-check there); choose another server_port"
    )


def a_connection(port):
    return (
        f"Port {port} on 127.0.0.1 is taken, but no program accepts connections there: an "
        'outgoing connection may have been given it as its local port (see "Port taken" in the '
        "README to reserve it); try again once that connection has closed, or choose another "
        "server_port"
    )


def an_ostrel(port, version):
    """An ostrel whose user the system does not tell (macOS): it may be either user's."""
    return (
        f"Port {port} on 127.0.0.1 is taken by an ostrel that is already running (version "
        f"{version}): if it is yours, it serves already (to start it afresh, stop it first: curl "
        f"http://127.0.0.1:{port}/shutdown); if it is another user's, only one user's agent can "
        "serve the port at a time: start ostrel again once theirs has stopped"
    )


def already_running(port, version):
    """This user's own agent holds the port (Linux tells): the start ends, and that is no failure."""
    return (
        f"ostrel (version {version}) is already running for this user, {user_text(os.geteuid())}, "
        f"on port {port} of 127.0.0.1: it goes on serving, and this start ends. To start it afresh "
        f"(say after an upgrade), stop it first: curl http://127.0.0.1:{port}/shutdown"
    )


def another_users_ostrel(port, holder, version=None):
    running = f" (version {version})" if version else ""
    return (
        f"Port {port} on 127.0.0.1 is taken by an ostrel that is already running{running} for "
        f"another user, {user_text(holder)}: only one user's agent can serve the port at a time, "
        "and pages call this port. Yours can serve once theirs has stopped: start ostrel again "
        "then (it also starts at your next login). Theirs stops when "
        f"{user_text(holder)} calls /shutdown from their own session, or logs out where the "
        "desktop ends a session's programs at logout"
    )


def check_own_agent_found(agent, log_text, port, version):
    """What a start that finds an ostrel of this user's own says: on Linux, which tells whose it
    is, that it is already running (status 0); on macOS, both possibilities (status 1)."""
    if IS_MACOS:
        assert agent.proc.returncode == 1
        assert app_messages(log_text, "ERROR") == [
            f"Err: binding failed: {os_error_text(errno.EADDRINUSE)}",
            an_ostrel(port, version),
        ]
        return
    assert agent.proc.returncode == 0
    assert app_messages(log_text, "ERROR") == []
    assert app_messages(log_text, "INFO")[-1] == already_running(port, version)


TAKEN_CASES = [
    # (id, what holds the port, expected line for the port)
    ("outgoing connection", "outgoing", a_connection),
    ("silent listener", "silent", other_program),
    ("listener that never accepts", "no-accept", other_program),
    ("endless answer", "endless", other_program),
    ("plain web server", b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", other_program),
    (
        "look-alike forging a log line",
        health_answer(
            {
                "healthy": True,
                "currentVersion": "1\n[2024-01-01][00:00:00][app][INFO] forged",
                "autostartEnabled": False,
            }
        ),
        other_program,
    ),
    (
        "look-alike with a huge version",
        health_answer({"healthy": True, "currentVersion": "9" * 100000, "autostartEnabled": True}),
        other_program,
    ),
]


@pytest.mark.parametrize("case", TAKEN_CASES, ids=[c[0] for c in TAKEN_CASES])
def test_taken_port_names_what_holds_it(sandbox, case):
    _, behaviour, line = case
    holder = PortHolder(sandbox.port, behaviour)
    try:
        # Errors pass any level but off: the explanation must too.
        agent = sandbox.run_to_exit(env={"OSTREL_LOG_LEVEL": "error"})
    finally:
        holder.close()
    assert agent.proc.returncode == 1
    errors = app_messages(agent.log(), "ERROR")
    assert errors == [
        f"Err: binding failed: {os_error_text(errno.EADDRINUSE)}",
        line(sandbox.port),
    ]
    assert "forged" not in agent.log()
    # A start that fails says why on standard error too, whatever the log level.
    in_use = f"binding failed: {os.strerror(errno.EADDRINUSE)} (os error {errno.EADDRINUSE})"
    assert agent.stderr().splitlines() == [f"ostrel: error: {in_use}", f"ostrel: error: {line(sandbox.port)}"]


def test_a_look_alike_of_this_users_own_counts_as_its_agent(sandbox):
    """A program of the user's own that answers the health check as an ostrel does is taken for
    the user's agent: nothing tells the two apart, and nothing of the user's is at stake."""
    look_alike = health_answer({"healthy": True, "currentVersion": "9.9.9", "autostartEnabled": False})
    holder = PortHolder(sandbox.port, look_alike)
    try:
        agent = sandbox.run_to_exit(env={"OSTREL_LOG_LEVEL": "info"})
    finally:
        holder.close()
    check_own_agent_found(agent, agent.log(), sandbox.port, "9.9.9")


def test_second_start_of_the_same_user_says_its_agent_runs(sandbox):
    first = sandbox.start()
    second = sandbox.run_to_exit(env={"OSTREL_LOGS_DIR_LOCATION": "logs2"})
    text = (sandbox.root / "logs2" / LOG_NAME).read_text()
    check_own_agent_found(second, text, sandbox.port, VERSION)
    assert "App Ready!" in text and "OK ....." not in text
    # The running agent was only asked for its health.
    assert first.get_json("/health-check")["currentVersion"] == VERSION
    assert first.shutdown()[1] == 0


HOLDER_SCRIPT = """
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
print("ready", flush=True)
sys.stdin.read()
"""


@needs_other_user
@pytest.mark.skipif(IS_MACOS, reason="macOS does not tell who holds a port")
def test_taken_port_names_the_user_whose_program_holds_it(sandbox):
    holder = subprocess.Popen(
        ["/usr/bin/python3", "-c", HOLDER_SCRIPT, str(sandbox.port)],
        preexec_fn=become(NOBODY, NOBODY),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline().strip() == "ready"
        agent = sandbox.run_to_exit(env={"OSTREL_LOG_LEVEL": "error"})
    finally:
        holder.communicate("", timeout=30)
    assert app_messages(agent.log(), "ERROR")[-1] == other_program(sandbox.port, NOBODY)


@needs_other_user
@pytest.mark.skipif(IS_MACOS, reason="macOS does not tell who holds a port")
def test_another_users_agent_is_named_and_shutdown_is_not_suggested(sandbox):
    if not reachable_by_others(BINARY):
        pytest.skip(f"other users cannot run {BINARY}")
    open_to_others(sandbox.root)
    hand_over(sandbox.home, sandbox.config)
    # Root's agent is served by nobody's (root can act as any user): it reads the version.
    theirs = sandbox.start(user=(NOBODY, NOBODY))
    mine = sandbox.run_to_exit(env={"OSTREL_LOGS_DIR_LOCATION": "root-logs"})
    assert mine.proc.returncode == 1
    text = (sandbox.root / "root-logs" / LOG_NAME).read_text()
    assert app_messages(text, "ERROR")[-1] == another_users_ostrel(sandbox.port, NOBODY, VERSION)
    assert theirs.shutdown()[1] == 0

    # The other way round, root's agent refuses nobody's probe, which tells an ostrel all the same.
    theirs = sandbox.start()
    mine = sandbox.spawn(user=(NOBODY, NOBODY))
    mine.wait_exit()
    assert mine.proc.returncode == 1
    assert app_messages(mine.stdout(), "ERROR")[-1] == another_users_ostrel(sandbox.port, 0)
    assert theirs.alive()


# ---------------------------------------------------------------------------------------------
# The port cannot be bound for another reason.


def nobody_can_start_the_agent():
    return can_switch_user() and reachable_by_others(BINARY)


BIND_CASES = [
    # (id, environment, as an ordinary user, explanation; {port} is the agent's port)
    (
        "privileged port as an ordinary user",
        {"OSTREL_SERVER_PORT": "80"},
        True,
        f"Err: binding failed: {os_error_text(errno.EACCES)}",
        "Port 80 on 127.0.0.1 is a privileged port (below 1024), on which only the administrator "
        "may listen; choose a server_port of 1024 or above (the default is 42950)",
    ),
    (
        "address this machine does not have",
        {"OSTREL_HTTP_ADDRESS": "192.0.2.7"},
        False,
        f"Err: binding failed: {os_error_text(errno.EADDRNOTAVAIL)}",
        "192.0.2.7 is not an address of this machine, so the agent cannot listen there (port "
        "{port}); set the HTTP layer's address (OSTREL_HTTP_ADDRESS, or address in Http.toml) to "
        "one of its addresses, or leave it out to listen on 127.0.0.1",
    ),
]


@pytest.mark.parametrize("case", BIND_CASES, ids=[c[0] for c in BIND_CASES])
def test_bind_failure_names_address_and_port_and_what_to_do(sandbox, case):
    _, env, ordinary, failure, explanation = case
    user = None
    if ordinary:
        if not nobody_can_start_the_agent():
            pytest.skip("needs root on Linux to start the agent as uid 65534 (nobody)")
        open_to_others(sandbox.root)
        hand_over(sandbox.home, sandbox.config)
        user = (NOBODY, NOBODY)
    agent = sandbox.spawn(env={"OSTREL_LOG_LEVEL": "error", **env}, user=user)
    agent.wait_exit()
    assert agent.proc.returncode == 1
    port = env.get("OSTREL_SERVER_PORT", str(sandbox.port))
    # (An ordinary user's agent first says that it logs to the user's own folder.)
    assert app_messages(agent.stdout(), "ERROR")[-2:] == [failure, explanation.format(port=port)]
    assert agent.stderr().splitlines()[-2:] == [
        f"ostrel: error: {failure.removeprefix('Err: ')}",
        f"ostrel: error: {explanation.format(port=port)}",
    ]


# ---------------------------------------------------------------------------------------------
# Settings nobody reads.


def test_unknown_settings_are_named_once_per_source_and_ignored(sandbox):
    port = free_port()
    (sandbox.root / "App.toml").write_text("server_prot = 1\n[server]\nport = 2\n")
    (sandbox.root / "Http.toml").write_text(
        "port = 3\n[globl]\nport = 4\n[release]\nprot = 5\n[global]\nshutdown.grase = 1\n"
    )
    env = {
        "OSTREL_SERVR_PORT": "1",
        "OSTREL_HTTP_PROT": "1",
        "OSTREL_HTTP_PORT": str(port),  # the HTTP layer's own: known
        "ostrel_log_level": "info",
    }
    agent = sandbox.start(env=env, port=port)
    assert agent.get("/health-check").status == 200
    assert agent.shutdown()[1] == 0
    app, http = sandbox.root / "App.toml", sandbox.root / "Http.toml"
    expected = [
        f'settings file {app}: unknown settings "server", "server_prot" are ignored (the '
        "settings: log_level, logs_dir_location, desktop_state_file_location, location_base_path, "
        "server_port, allowed_origins)",
        'environment: unknown variable "OSTREL_SERVR_PORT" is ignored (the agent\'s variables: '
        "OSTREL_ and a setting's name, such as OSTREL_SERVER_PORT, and OSTREL_HTTP_* for its HTTP "
        "layer)",
        f'configuration file {http}: unknown keys "[global] shutdown.grase", "[globl]", "port", '
        '"[release] prot" are ignored (the keys: address, port, keep_alive, ident, log_level, '
        "workers, shutdown.sigint, shutdown.signals, shutdown.grace, shutdown.mercy, each in a "
        "table [default], [release] or [global])",
        'environment: unknown variable "OSTREL_HTTP_PROT" is ignored (the HTTP layer\'s variables: '
        "OSTREL_HTTP_ and a key, such as OSTREL_HTTP_PORT or OSTREL_HTTP_SHUTDOWN.GRACE, and "
        "OSTREL_HTTP_CONFIG, OSTREL_HTTP_PROFILE)",
    ]
    assert app_messages(agent.log(), "WARN") == expected
    assert agent.stderr().splitlines() == [f"ostrel: warning: {w}" for w in expected]


def test_known_settings_give_no_warning(sandbox):
    (sandbox.root / "App.toml").write_text('log_level = "info"\nallowed_origins = []\n')
    (sandbox.root / "Http.toml").write_text(
        "[default]\nkeep_alive = 5\n[global]\nshutdown = { grace = 2, mercy = 3 }\n"
    )
    env = {"OSTREL_HTTP_SHUTDOWN.SIGINT": "true", "OSTREL_HTTP_PROFILE": "x"}
    agent = sandbox.start(env=env)
    assert agent.shutdown()[1] == 0
    assert app_messages(agent.log(), "WARN") == []
    assert agent.stderr() == ""
