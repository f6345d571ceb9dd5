"""Pages in a real browser: Debian's Chromium, driven by playwright-core. The example page
(examples/web/index.html) is clicked through, and the web client module (clients/web/index.js) is
called, from other origins than the agent's, against an agent that runs, one that refuses the page,
a port where nothing listens, one that accepts and never answers, and programs that answer in the
agent's place."""

import contextlib
import functools
import http.server
import json
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from harness.build import IS_MACOS, REPO, VERSION
from harness.http_client import free_port
from harness.sandbox import sandboxed

CHROMIUM = "/usr/bin/chromium"
DRIVERS = REPO / "tests" / "browser"
# Screenshots and the example page's words land here so that a developer finds the last run's.
OUTPUT = REPO / "build" / "test-output"
BROWSER_DEADLINE = 240.0

pytestmark = pytest.mark.skipif(
    IS_MACOS, reason="drives Debian's Chromium with the npm packages, which only Debian installs"
)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@contextlib.contextmanager
def serving(server):
    """Runs `server` on a thread; yields its port, then stops it."""
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


@contextlib.contextmanager
def site_servers():
    """Two static servers of the source tree on loopback ports, laid out as the installed
    documentation is (examples/web/ beside clients/web/): a local and a public site's."""
    handler = functools.partial(QuietHandler, directory=str(REPO))
    with contextlib.ExitStack() as stack:
        yield [stack.enter_context(serving(http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)))
               for _ in range(2)]


@contextlib.contextmanager
def silent_listener():
    """A port that accepts connections and never answers them: an agent that hangs."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        held = []
        stop = threading.Event()

        def accept():
            listener.settimeout(0.1)
            while not stop.is_set():
                with contextlib.suppress(OSError):
                    held.append(listener.accept()[0])

        thread = threading.Thread(target=accept, daemon=True)
        thread.start()
        try:
            yield listener.getsockname()[1]
        finally:
            stop.set()
            thread.join()
            for connection in held:
                connection.close()


HEALTH = {"healthy": True, "currentVersion": "9.9.9", "autostartEnabled": False}
# What another program on the agent's port answers, by the first part of the path: (status, type,
# body, readable by other origins). Under "/" it answers as a web server would.
OTHER_PROGRAM_ANSWERS = {
    "": (200, "text/html", b"<!doctype html><title>Welcome</title>", True),
    "html": (200, "text/html", b"<!doctype html><title>Welcome</title>", True),
    "wrong-kinds": (200, "application/json", b'{"healthy":"yes","currentVersion":9,"canOpen":"true"}', True),
    "array": (200, "application/json", b"[true]", True),
    "not-json": (200, "application/json", b'{"healthy":tru', True),
    "more-keys": (200, "application/json", json.dumps({**HEALTH, "canOpen": True, "later": [1]}).encode(), True),
    "forbidden-page": (403, "text/html", b"<h1>Forbidden</h1>", True),
    "server-error": (500, "text/plain", b"500 Internal Server Error", True),
    "no-cors": (200, "application/json", json.dumps(HEALTH).encode(), False),
}
HUGE_BYTES = 16 * 1024 * 1024


class OtherProgramHandler(http.server.BaseHTTPRequestHandler):
    stalled = threading.Event()  # set at the end: the stalled answers give up

    def log_message(self, *args):
        pass

    def do_GET(self):
        prefix = self.path.split("/")[1] if self.path.count("/") > 1 else ""
        with contextlib.suppress(OSError):
            if prefix == "huge":
                self.answer_head(200, "application/json", HUGE_BYTES)
                chunk = b" " * 65536
                for _ in range(HUGE_BYTES // len(chunk)):
                    self.wfile.write(chunk)
            elif prefix == "stall-body":
                self.answer_head(200, "application/json", 100)
                self.wfile.write(b'{"healthy":')
                self.wfile.flush()
                self.stalled.wait(60)
            else:
                status, kind, body, readable = OTHER_PROGRAM_ANSWERS[prefix]
                self.answer_head(status, kind, len(body), readable)
                self.wfile.write(body)

    def answer_head(self, status, kind, length, readable=True):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(length))
        if readable:
            self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()


@contextlib.contextmanager
def other_program():
    """A program that is not the agent, answering on a port of its own (OTHER_PROGRAM_ANSWERS)."""
    OtherProgramHandler.stalled.clear()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OtherProgramHandler)
    try:
        with serving(server) as port:
            yield port
    finally:
        OtherProgramHandler.stalled.set()


def run_driver(driver, config, sandbox):
    """Runs a driver of tests/browser with node; returns the finished process."""
    node = shutil.which("node")
    assert node, "node is not installed (make deps installs it)"
    assert os.access(CHROMIUM, os.X_OK), "chromium is not installed (make deps installs it)"
    assert (REPO / "node_modules" / "playwright-core").is_dir(), "run make deps (npm ci)"
    # The browser gets a home of its own, and the fake opener first on its PATH: should it ever
    # try to hand something to the desktop, the fake records it instead.
    # (Inside the sandbox: Chromium's socket paths must stay short.)
    browser_home = sandbox.root / f"browser-home-{driver}"
    browser_tmp = sandbox.root / f"browser-tmp-{driver}"
    browser_home.mkdir()
    browser_tmp.mkdir()
    env = {
        "PATH": f"{sandbox.fakebin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        "HOME": str(browser_home),
        "XDG_CONFIG_HOME": str(browser_home / ".config"),
        "XDG_CACHE_HOME": str(browser_home / ".cache"),
        "TMPDIR": str(browser_tmp),
        "LANG": "C.UTF-8",
        "NODE_PATH": str(REPO / "node_modules"),
    }
    return subprocess.run(
        [node, str(DRIVERS / f"{driver}.mjs"), json.dumps(config)],
        cwd=REPO,
        env=env,
        capture_output=True,
        text=True,
        timeout=BROWSER_DEADLINE,
    )


def start_guarded(sandbox, listed_origin):
    """A second agent of the sandbox whose allowed_origins lists `listed_origin` alone."""
    port = free_port()
    return sandbox.start(
        env={
            "OSTREL_SERVER_PORT": str(port),
            "OSTREL_ALLOWED_ORIGINS": json.dumps([listed_origin]),
            "OSTREL_LOGS_DIR_LOCATION": "logs-guarded",
        },
        port=port,
    )


def refusals(agent, path):
    return [line for line in agent.log().splitlines() if f"[WARN] Refused {path}: " in line]


# -- the example page ------------------------------------------------------------------------------

def expected_words(public_origin):
    """What the example page shows in each state: the state word, and the hint below it."""
    return {
        "blocked": {
            "state": "blocked by the browser",
            "hint": "This browser does not let this site reach programs on your computer. Allow "
            "\u201clocal network access\u201d for this site in the site settings, then check again.",
        },
        "running": {"state": "running", "hint": ""},
        "refused": {
            "state": "refuses this site",
            "hint": f"ostrel is running on this computer but does not accept requests from this site "
            f"({public_origin}). If it is your ostrel, add {public_origin} to allowed_origins in its "
            "settings and restart it. If someone else is signed in on this computer, the ostrel that "
            "answered may be theirs.",
        },
        "stopped": {"state": "stopped", "hint": "ostrel has stopped. Start it again to use it."},
        "not-running": {"state": "not running", "hint": "Start ostrel, then check again."},
        "timed-out": {
            "state": "not answering",
            "hint": "A program on port {slow} accepted the connection but did not answer within 3 "
            "seconds. If ostrel is starting or busy, check again in a moment; on a Mac, first look for "
            "a question from macOS about controlling System Events.",
        },
        "unexpected-answer": {
            "state": "another program answers",
            "hint": "The program on port {other} is not ostrel (it answered with status 200). Quit it, "
            "or start ostrel on another port and open this page with ?port=<that port>.",
        },
    }


def test_example_page_drives_the_agent_in_chromium(sandbox):
    desktop_app = sandbox.make_executable()
    sandbox.write_desktop_state(
        {"executablePath": str(desktop_app), "authedUserIDs": ["u1"], "protocol": "torvane-eu"}
    )
    agent = sandbox.start()
    with contextlib.ExitStack() as stack:
        local_port, public_port = stack.enter_context(site_servers())
        slow_port = stack.enter_context(silent_listener())
        other_port = stack.enter_context(other_program())
        local_origin, public_origin = f"http://localhost:{local_port}", f"http://127.0.0.1:{public_port}"
        guarded = start_guarded(sandbox, local_origin)
        OUTPUT.mkdir(parents=True, exist_ok=True)
        for old in OUTPUT.glob("example-page*"):
            old.unlink()
        config = {
            "agentPort": agent.port,
            "version": VERSION,
            "localOrigin": local_origin,
            "publicOrigin": public_origin,
            "publicPort": public_port,
            "autostartEntry": str(sandbox.autostart_entry()),
            "outputDir": str(OUTPUT),
            "guardedPort": guarded.port,
            "slowPort": slow_port,
            "otherProgramPort": other_port,
        }
        run = run_driver("example_page", config, sandbox)
    assert run.returncode == 0, f"{run.stdout}\n{run.stderr}\nagent log:\n{agent.log()}"

    # The page's words for each state, as Chromium rendered them.
    words = json.loads((OUTPUT / "example-page-words.json").read_text())
    expected = expected_words(public_origin)
    for state in ("timed-out", "unexpected-answer"):
        expected[state]["hint"] = expected[state]["hint"].format(slow=slow_port, other=other_port)
    assert words == expected

    # "Stop agent" ended the agent normally; the opener ran once, with the page's URL, and
    # nothing else (the browser itself) ever reached an opener.
    assert agent.wait_exit() == 0
    assert "OK ....." in agent.log()
    assert sandbox.helper_calls() == [["torvane-eu://project/7?tab=api"]]
    assert sandbox.autostart_entry().exists()
    for picture in ["example-page.png", *(f"example-page-{state}.png" for state in expected)]:
        assert (OUTPUT / picture).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", picture
    # The foreign page's fetch and image, and the page under a rebound name, stopped nothing;
    # each was refused and logged, and so was the example page's check from that site.
    assert guarded.alive()
    assert len(refusals(guarded, "/shutdown")) == 3, guarded.log()
    assert len(refusals(guarded, "/health-check")) >= 1, guarded.log()
    rebound = [line for line in refusals(guarded, "/open-url") if "reached as rebound.test:" in line]
    assert len(rebound) == 1, guarded.log()


# -- the web client module -------------------------------------------------------------------------

def running(base, version=VERSION, autostart=True):
    return {
        "state": "running",
        "baseUrl": base,
        "version": version,
        "healthy": True,
        "autostartEnabled": autostart,
    }


def failure(kind, url, status=None, body=None, mixed=False):
    return {"error": {"name": "AgentError", "kind": kind, "url": url, "status": status, "body": body,
                      "mixedContent": mixed}}


def value(v):
    return {"value": v}


def client_cases(ports):
    """(name, page, options, calls, expected results, expected baseUrl at the end): `ports` holds
    agent, guarded, stopped, slow, ipv6 and other (the program that is not the agent)."""
    agent = f"http://127.0.0.1:{ports['agent']}"
    guarded = f"http://127.0.0.1:{ports['guarded']}"
    stopped = f"http://127.0.0.1:{ports['stopped']}"
    slow = f"http://127.0.0.1:{ports['slow']}"
    ipv6 = f"http://localhost:{ports['ipv6']}"
    other = f"http://127.0.0.1:{ports['other']}"
    health = {"healthy": True, "currentVersion": VERSION, "autostartEnabled": True}

    def unexpected(prefix, status, body, call="/health-check"):
        return failure("unexpected-answer", f"{other}/{prefix}{call}", status, body)

    return [
        ("running", "local", {"port": ports["agent"]},
         [["detect"], ["healthCheck"], ["canOpen", "u1"], ["canOpen", "stranger"], ["canOpen", ""],
          ["openUrl", "stranger", "project/7"]],
         [value(running(agent)), value(health), value(True), value(False), value(False), value(False)],
         agent),
        ("an exact base address", "local", {"baseUrl": f"{agent}/"},
         [["detect"]], [value(running(agent))], agent),
        ("refused by allowed_origins", "public", {"port": ports["guarded"]},
         [["detect"], ["canOpen", "u1"], ["shutdown"]],
         [value({"state": "refused", "baseUrl": guarded, "reason": "403 Forbidden (/health-check)"}),
          failure("refused", f"{guarded}/can-open?user_id=u1", 403, "403 Forbidden (/can-open?user_id=u1)"),
          failure("refused", f"{guarded}/shutdown", 403, "403 Forbidden (/shutdown)")],
         guarded),
        ("the listed origin", "local", {"port": ports["guarded"]},
         [["detect"]], [value(running(guarded))], guarded),
        ("not running", "local", {"port": ports["stopped"]},
         [["detect"], ["canOpen", "u1"], ["setAutostart", True]],
         [value({"state": "not-running", "baseUrl": stopped, "mixedContent": False}),
          failure("not-running", f"{stopped}/can-open?user_id=u1"),
          failure("not-running", f"{stopped}/enable-autostart")],
         stopped),
        ("blocked by the browser", "public-not-allowed", {"port": ports["agent"]},
         [["detect"], ["canOpen", "u1"]],
         [value({"state": "blocked", "baseUrl": agent}), failure("blocked", f"{agent}/can-open?user_id=u1")],
         agent),
        ("accepts and never answers", "local", {"port": ports["slow"], "timeoutMs": 1000},
         [["detect"], ["canOpen", "u1"]],
         [value({"state": "timed-out", "baseUrl": slow}), failure("timed-out", f"{slow}/can-open?user_id=u1")],
         slow),
        ("only localhost reaches it", "local", {"port": ports["ipv6"]},
         [["detect"], ["canOpen", "u1"]], [value(running(ipv6)), value(True)], ipv6),
        ("another program: a web page", "local", {"baseUrl": f"{other}/html"},
         [["detect"]],
         [value({"state": "unexpected-answer", "baseUrl": f"{other}/html", "status": 200,
                 "body": "<!doctype html><title>Welcome</title>"})],
         f"{other}/html"),
        ("another program: values of other kinds", "local", {"baseUrl": f"{other}/wrong-kinds"},
         [["healthCheck"], ["canOpen", "u1"]],
         [unexpected("wrong-kinds", 200, '{"healthy":"yes","currentVersion":9,"canOpen":"true"}'),
          unexpected("wrong-kinds", 200, '{"healthy":"yes","currentVersion":9,"canOpen":"true"}',
                     "/can-open?user_id=u1")],
         f"{other}/wrong-kinds"),
        ("another program: an array", "local", {"baseUrl": f"{other}/array"},
         [["canOpen", "u1"]], [unexpected("array", 200, "[true]", "/can-open?user_id=u1")], f"{other}/array"),
        ("another program: broken JSON", "local", {"baseUrl": f"{other}/not-json"},
         [["healthCheck"]], [unexpected("not-json", 200, '{"healthy":tru')], f"{other}/not-json"),
        ("a later agent's answers with more keys", "local", {"baseUrl": f"{other}/more-keys"},
         [["detect"], ["canOpen", "u1"]],
         [value(running(f"{other}/more-keys", "9.9.9", False)), value(True)], f"{other}/more-keys"),
        ("another program's 403 is no refusal of the agent", "local", {"baseUrl": f"{other}/forbidden-page"},
         [["healthCheck"]], [unexpected("forbidden-page", 403, "<h1>Forbidden</h1>")], f"{other}/forbidden-page"),
        ("another program: a server error", "local", {"baseUrl": f"{other}/server-error"},
         [["healthCheck"]], [unexpected("server-error", 500, "500 Internal Server Error")],
         f"{other}/server-error"),
        ("another program: an answer larger than any of the agent's", "local", {"baseUrl": f"{other}/huge"},
         [["healthCheck"]], [unexpected("huge", 200, "(more than 65536 bytes)")], f"{other}/huge"),
        ("another program: a body that never ends", "local",
         {"baseUrl": f"{other}/stall-body", "timeoutMs": 1000},
         [["detect"]], [value({"state": "timed-out", "baseUrl": f"{other}/stall-body"})], f"{other}/stall-body"),
        ("another program: an answer other pages may not read", "local", {"baseUrl": f"{other}/no-cors"},
         [["detect"]], [value({"state": "not-running", "baseUrl": f"{other}/no-cors", "mixedContent": False})],
         f"{other}/no-cors"),
    ]


MISUSES = [
    ("port 0", {"port": 0}, [], "TypeError"),
    ("a port and a base address", {"port": 1, "baseUrl": "http://127.0.0.1:1"}, [], "TypeError"),
    ("a base address with a query", {"baseUrl": "http://127.0.0.1:1/?a=b"}, [], "TypeError"),
    ("a base address of another scheme", {"baseUrl": "ftp://127.0.0.1:1"}, [], "TypeError"),
    ("a timeout of 0", {"timeoutMs": 0}, [], "TypeError"),
    ("a user id that is no string", {"port": 1}, [["canOpen", 42]], "TypeError"),
    ("autostart switched by a string", {"port": 1}, [["setAutostart", "yes"]], "TypeError"),
]


@pytest.fixture(scope="module")
def client_outcomes():
    """Runs every case of the web client module in one Chromium; yields what each gave, the
    ports, and the agents' logs."""
    with sandboxed() as sandbox, contextlib.ExitStack() as stack:
        desktop_app = sandbox.make_executable()
        sandbox.write_desktop_state(
            {"executablePath": str(desktop_app), "authedUserIDs": ["u1"], "protocol": "torvane-eu"}
        )
        agent = sandbox.start()
        local_port, public_port = stack.enter_context(site_servers())
        guarded = start_guarded(sandbox, f"http://localhost:{local_port}")
        ipv6 = start_on_ipv6_loopback(sandbox)
        ports = {
            "agent": agent.port,
            "guarded": guarded.port,
            "stopped": free_port(),
            "slow": stack.enter_context(silent_listener()),
            "ipv6": ipv6.port,
            "other": stack.enter_context(other_program()),
        }
        cases = [
            {"name": name, "page": page, "options": options, "calls": calls}
            for name, page, options, calls, *_ in client_cases(ports)
        ] + [
            {"name": name, "page": "local", "options": options, "calls": calls}
            for name, options, calls, _ in MISUSES
        ]
        config = {
            "publicPort": public_port,
            "origins": {"local": f"http://localhost:{local_port}", "public": f"http://127.0.0.1:{public_port}"},
            "cases": cases,
        }
        run = run_driver("web_client", config, sandbox)
        assert run.returncode == 0, f"{run.stdout}\n{run.stderr}\nagent log:\n{agent.log()}"
        yield {
            "outcomes": json.loads(run.stdout),
            "ports": ports,
            "sandbox": sandbox,
            "agents": {"agent": agent, "guarded": guarded, "ipv6": ipv6},
        }


def start_on_ipv6_loopback(sandbox):
    """An agent listening on [::1] alone (the HTTP layer's address), at a port that nothing holds
    on 127.0.0.1: only the name localhost reaches it."""
    port = free_port()
    agent = sandbox.spawn(
        env={
            "OSTREL_SERVER_PORT": str(port),
            "OSTREL_HTTP_ADDRESS": "::1",
            "OSTREL_LOGS_DIR_LOCATION": "logs-ipv6",
        }
    )
    agent.port = port
    deadline = time.monotonic() + 30
    while True:
        assert agent.alive(), agent.stderr()
        with socket.socket(socket.AF_INET6) as probe:
            if probe.connect_ex(("::1", port)) == 0:
                return agent
        assert time.monotonic() < deadline, "the agent on [::1] did not accept connections"
        time.sleep(0.05)


@pytest.mark.parametrize(
    "name", [case[0] for case in client_cases(dict.fromkeys(("agent", "guarded", "stopped", "slow", "ipv6", "other"), 0))]
)
def test_web_client_tells_each_state_apart(client_outcomes, name):
    case = {c[0]: c for c in client_cases(client_outcomes["ports"])}[name]
    _, _, _, _, results, base = case
    assert client_outcomes["outcomes"][name] == {"results": results, "baseUrl": base}


@pytest.mark.parametrize("name,error", [(name, error) for name, _, _, error in MISUSES])
def test_web_client_refuses_misuse_with_a_type_error(client_outcomes, name, error):
    outcome = client_outcomes["outcomes"][name]
    errors = [outcome["created"]] if "created" in outcome else [r["error"] for r in outcome["results"]]
    assert [e["name"] for e in errors] == [error], outcome


def test_web_client_refusals_and_false_answers_change_nothing(client_outcomes):
    """The refused /shutdown left the guarded agent running and logged; no answer of `false`
    ran the opener."""
    agents = client_outcomes["agents"]
    assert agents["guarded"].alive()
    assert len(refusals(agents["guarded"], "/shutdown")) == 1, agents["guarded"].log()
    assert agents["agent"].alive()
    assert client_outcomes["sandbox"].helper_calls() == []
