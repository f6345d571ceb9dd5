"""The desktop bridge: /can-open and /open-url decisions, the opener's arguments, the debug lines."""

import errno
import json
import os
import shutil
import subprocess
import sys
import urllib.parse
from pathlib import Path

import pytest

from harness.build import opens_urls
from harness.fakes import FAKE_SCRIPT, SYSTEM_EVENTS_SCRIPT
from harness.sandbox import LINE_RE, debug_lines, os_error_text, shared_agent
from harness.waiting import in_background, wait_until

SCOPE_FAILURE = (
    "shell error: failed to open: Scoped command argument at position 0 was found, "
    "but failed regex validation ^torvane-eu://"
)
IO_FAILURE = "shell error: failed to open: Scoped shell IO error: "


class Bridge:
    """One agent at debug level shared by a module; each case rewrites the desktop state file."""

    def __init__(self, box, agent):
        self.box = box
        self.agent = agent
        root = self.box.root
        apps = root / "apps"
        self.paths = {
            "@exe": self.box.make_executable("DesktopApp", 0o755),
            "@noexec": self.box.make_executable("NoExec", 0o644),
            "@othersexec": self.box.make_executable("OthersExec", 0o645),
            "@folder": apps / "folder",
            "@link": apps / "link",
            "@dangling": apps / "dangling",
            "@missing": apps / "missing",
        }
        self.paths["@folder"].mkdir()
        os.symlink(self.paths["@exe"], self.paths["@link"])
        os.symlink(apps / "gone", self.paths["@dangling"])
        self.paths = {k: str(v) for k, v in self.paths.items()}

    def resolve(self, value):
        if isinstance(value, str):
            for token, path in sorted(self.paths.items(), key=lambda kv: -len(kv[0])):
                value = value.replace(token, path)
            return value
        if isinstance(value, list):
            return [self.resolve(v) for v in value]
        if isinstance(value, dict):
            return {k: self.resolve(v) for k, v in value.items()}
        return value

    def set_state(self, state):
        if state is None:
            self.box.desktop_path.unlink(missing_ok=True)
        else:
            self.box.write_desktop_state(self.resolve(state))

    def ask(self, route, query):
        """Requests route?query; returns the JSON answer and the app DEBUG lines it produced."""
        mark = self.agent.log_mark()
        target = f"{route}?{query}" if query else route
        body = self.agent.get_json(target)
        return body, debug_lines(self.agent.log_since(mark))


@pytest.fixture(scope="module")
def bridge():
    with shared_agent(env={"OSTREL_LOG_LEVEL": "debug"}) as (box, agent):
        yield Bridge(box, agent)


@pytest.fixture
def fresh(bridge):
    bridge.box.clear_helper_calls()
    bridge.box.set_helper()
    yield bridge
    bridge.box.set_helper()


def assert_lines(actual, expected, bridge):
    expected = [bridge.resolve(line) for line in expected]
    assert len(actual) == len(expected), (actual, expected)
    for got, want in zip(actual, expected, strict=True):
        if want.endswith(": "):
            assert got.startswith(want), (got, want)
        else:
            assert got == want


V = {"executablePath": "@exe", "authedUserIDs": ["u1"]}
PARSE = "error while parsing desktop_state: "

CAN_OPEN = [
    # (id, desktop state (None: no file), query, answer, app DEBUG lines of the request)
    ("no query", V, "", False, ["user_id not found"]),
    ("authorised", V, "user_id=u1", True, []),
    ("later entry matches", {**V, "authedUserIDs": ["a", "b", "u1"]}, "user_id=u1", True, []),
    ("repeated id", V, "user_id=u1&user_id=u1", False, ["user_id not found"]),
    ("empty id listed", {**V, "authedUserIDs": [""]}, "user_id=", True, []),
    ("empty id not listed", V, "user_id=", False, ["user () is not authed"]),
    ("piece without equals", {**V, "authedUserIDs": [""]}, "user_id", True, []),
    ("plus is a space", {**V, "authedUserIDs": ["John Doe"]}, "user_id=John+Doe", True, []),
    ("percent space", {**V, "authedUserIDs": ["John Doe"]}, "user_id=John%20Doe", True, []),
    ("letter case matters", {**V, "authedUserIDs": ["user1"]}, "user_id=User1", False, ["user (User1) is not authed"]),
    ("no trimming", V, "user_id=u1%20", False, ["user (u1 ) is not authed"]),
    ("value holds equals", {**V, "authedUserIDs": ["a=b"]}, "user_id=a=b", True, []),
    ("encoded plus stays a plus", {**V, "authedUserIDs": ["a+b"]}, "user_id=a%2Bb", True, []),
    ("nul inside the id", {**V, "authedUserIDs": ["a\u0000b"]}, "user_id=a%00b", True, []),
    ("nul inside, shorter entry", {**V, "authedUserIDs": ["a"]}, "user_id=a%00b", False, ["user (a\\0b) is not authed"]),
    ("line break in the id is escaped", V, "user_id=a%0D%0Ab", False, ["user (a\\r\\nb) is not authed"]),
    ("utf-8 id", {**V, "authedUserIDs": ["Zoë"]}, "user_id=Zo%C3%AB", True, []),
    ("invalid utf-8 replaced", {**V, "authedUserIDs": ["\ufffd"]}, "user_id=%FF", True, []),
    ("key before a dot", V, "user_id.x=u1", True, []),
    ("key before a bracket", V, "user_id%5B%5D=u1", True, []),
    ("encoded key", V, "us%65r_id=u%31", True, []),
    ("key case matters", V, "USER_ID=u1", False, ["user_id not found"]),
    ("other keys ignored", V, "_method=POST&user_id=u1&ref=mail", True, []),
    ("empty pieces skipped", V, "&&user_id=u1&", True, []),
    ("no file", None, "user_id=u1", False, ["desktop_state file not found", "desktop_state.executable_path not exists"]),
    ("empty object", {}, "user_id=u1", False, ["desktop_state.executable_path not exists"]),
    ("null executable", {**V, "executablePath": None}, "user_id=u1", False, ["desktop_state.executable_path not exists"]),
    ("executable key case", {"ExecutablePath": "@exe", "authedUserIDs": ["u1"]}, "user_id=u1", False, ["desktop_state.executable_path not exists"]),
    ("executable is a folder", {**V, "executablePath": "@folder"}, "user_id=u1", False, ["app not exists (@folder)"]),
    ("no execute bit", {**V, "executablePath": "@noexec"}, "user_id=u1", False, ["app not exists (@noexec)"]),
    ("execute bit for others", {**V, "executablePath": "@othersexec"}, "user_id=u1", True, []),
    ("link to an executable", {**V, "executablePath": "@link"}, "user_id=u1", True, []),
    ("dangling link", {**V, "executablePath": "@dangling"}, "user_id=u1", False, ["app not exists (@dangling)"]),
    ("missing executable", {**V, "executablePath": "@missing"}, "user_id=u1", False, ["app not exists (@missing)"]),
    ("empty executable path", {**V, "executablePath": ""}, "user_id=u1", False, ["app not exists ()"]),
    ("executable path cut by a nul", {**V, "executablePath": "@exe\u0000.txt"}, "user_id=u1", False, ["app not exists (@exe\\0.txt)"]),
    ("no id list", {"executablePath": "@exe"}, "user_id=u1", False, ["desktop_state.authed_user_ids not exists"]),
    ("null id list", {**V, "authedUserIDs": None}, "user_id=u1", False, ["desktop_state.authed_user_ids not exists"]),
    ("empty id list", {**V, "authedUserIDs": []}, "user_id=u1", False, ["user (u1) is not authed"]),
    ("id list is a string", {**V, "authedUserIDs": "u1"}, "user_id=u1", False, [PARSE]),
    ("id list holds a number", {**V, "authedUserIDs": ["u1", 2]}, "user_id=u1", False, [PARSE]),
    ("executable is a number", {**V, "executablePath": 5}, "user_id=u1", False, [PARSE]),
    ("origin is a boolean", {**V, "appOrigin": True}, "user_id=u1", False, [PARSE]),
    ("protocol is a list", {**V, "protocol": ["torvane-eu"]}, "user_id=u1", False, [PARSE]),
    ("extra key", {**V, "version": 3, "nested": {"a": [1]}}, "user_id=u1", True, []),
    ("null origin", {**V, "appOrigin": None}, "user_id=u1", True, []),
    ("top-level array", "[]", "user_id=u1", False, [PARSE]),
    ("top-level string", '"@exe"', "user_id=u1", False, [PARSE]),
    ("empty file", "", "user_id=u1", False, [PARSE]),
    ("torn file", '{"executablePath": "@exe", "authedUs', "user_id=u1", False, [PARSE]),
    ("trailing comma", '{"executablePath": "@exe", "authedUserIDs": ["u1"],}', "user_id=u1", False, [PARSE]),
    ("not utf-8", b'{"executablePath": "\xff\xfe", "authedUserIDs": ["u1"]}', "user_id=u1", False, [PARSE]),
    ("deep nesting", "[" * 100000, "user_id=u1", False, [PARSE]),
]


@pytest.mark.parametrize("case", CAN_OPEN, ids=[c[0] for c in CAN_OPEN])
def test_can_open_decision(fresh, case):
    _, state, query, answer, lines = case
    fresh.set_state(state)
    body, logged = fresh.ask("/can-open", query)
    assert body == {"canOpen": answer}
    assert_lines(logged, lines, fresh)


@pytest.mark.parametrize("kind", ["folder", "fifo"])
def test_state_path_that_is_not_a_regular_file_reads_as_defaults(fresh, kind):
    path = fresh.box.desktop_path
    path.unlink(missing_ok=True)
    if kind == "folder":
        path.mkdir()
    else:
        os.mkfifo(path)  # opening it for reading would block for good
    try:
        body, logged = fresh.ask("/can-open", "user_id=u1")
    finally:
        path.rmdir() if kind == "folder" else path.unlink()
    assert body == {"canOpen": False}
    assert logged == ["desktop_state.executable_path not exists"]


# Puts a regular file and a FIFO in turn at the state file's path, as fast as it can, until told to
# stop; each swap is one atomic rename, so the path always names one or the other.
SWAPPER = r"""
import os, sys
folder, stop = sys.argv[1], sys.argv[2]
target, tmp = os.path.join(folder, "desktop.json"), os.path.join(folder, "swap.tmp")
sources = [os.path.join(folder, "regular.json"), os.path.join(folder, "fifo.json")]
while not os.path.exists(stop):
    for source in sources:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        os.link(source, tmp)
        os.replace(tmp, target)
"""


def test_state_file_swapped_for_a_fifo_never_holds_a_request(sandbox):
    exe = sandbox.make_executable()
    regular = sandbox.root / "regular.json"
    regular.write_text(json.dumps({"executablePath": str(exe), "authedUserIDs": ["u1"]}))
    fifo = sandbox.root / "fifo.json"
    os.mkfifo(fifo)
    # A writer that never writes: a reader that opened the FIFO would wait for good.
    writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    os.link(regular, sandbox.desktop_path)
    agent = sandbox.start()
    stop = sandbox.root / "stop"
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(sandbox.root), str(stop)])
    try:
        answers = set()
        for _ in range(300):
            answers.add(agent.get("/can-open?user_id=u1", timeout=10).json()["canOpen"])
        assert agent.get_json("/health-check")["healthy"] is True
    finally:
        stop.touch()
        swapper.wait(30)
        os.close(writer)
    # The regular file gives true; the FIFO, opened as it is, the defaults and so false.
    assert answers <= {True, False}
    resp, status = agent.shutdown()
    assert status == 0


def test_enormous_state_file_is_survived(fresh):
    # 32 MiB of a valid list with the user at the very end.
    ids = ["x" * 30] * (1024 * 1024) + ["u1"]
    fresh.set_state({"executablePath": "@exe", "authedUserIDs": ids})
    body, _ = fresh.ask("/can-open", "user_id=u1")
    assert body in ({"canOpen": True}, {"canOpen": False})
    fresh.set_state(V)
    assert fresh.ask("/can-open", "user_id=u1")[0] == {"canOpen": True}


def test_state_file_is_read_again_for_every_request(fresh):
    steps = [
        (V, True),
        ({**V, "authedUserIDs": ["u2"]}, False),
        (None, False),
        ("{", False),
        (V, True),
        ({**V, "executablePath": "@noexec"}, False),
        (V, True),
    ]
    for state, answer in steps:
        fresh.set_state(state)
        assert fresh.ask("/can-open", "user_id=u1")[0] == {"canOpen": answer}, state


O = {"executablePath": "@exe", "authedUserIDs": ["u1"], "protocol": "torvane-eu"}

OPEN_URL = [
    # (id, desktop state, query, answer, app DEBUG lines, opener argument lists)
    ("opens", O, "path=project%2F7%3Ftab%3Dapi&user_id=u1", True, [], [["torvane-eu://project/7?tab=api"]]),
    ("extra key ignored", O, "ref=mail&path=x&user_id=u1", True, [], [["torvane-eu://x"]]),
    ("plus in the path", O, "path=a+b&user_id=u1", True, [], [["torvane-eu://a b"]]),
    ("empty path", O, "path=&user_id=u1", True, [], [["torvane-eu://"]]),
    ("no path", O, "user_id=u1", False, ["options.path not found"], []),
    ("repeated path", O, "path=a&path=b&user_id=u1", False, ["options.path not found"], []),
    ("no user, path not examined", O, "path=x", False, ["user_id not found"], []),
    (
        "nul in the path",
        O,
        "path=x%00y&user_id=u1",
        False,
        [f"error while opening app (torvane-eu://x\\0y): {IO_FAILURE}argument 1 holds a NUL character, which cannot be passed on intact"],
        [],
    ),
    ("no user and no path", O, "", False, ["user_id not found"], []),
    ("user not authed", O, "path=x&user_id=u2", False, ["user (u2) is not authed"], []),
    (
        "no file",
        None,
        "path=x&user_id=u1",
        False,
        ["desktop_state file not found", "desktop_state.executable_path not exists"],
        [],
    ),
    ("executable missing", {**O, "executablePath": "@missing"}, "path=x&user_id=u1", False, ["app not exists (@missing)"], []),
    ("broken file", "{,", "path=x&user_id=u1", False, [PARSE], []),
    ("no protocol", V, "path=x&user_id=u1", False, ["desktop_state.protocol not exists"], []),
    ("null protocol", {**O, "protocol": None}, "path=x&user_id=u1", False, ["desktop_state.protocol not exists"], []),
    (
        "protocol outside the scope",
        {**O, "protocol": "file"},
        "path=%2Fetc%2Fpasswd&user_id=u1",
        False,
        [f"error while opening app (file:///etc/passwd): {SCOPE_FAILURE}"],
        [],
    ),
    (
        "protocol in other letter case",
        {**O, "protocol": "Torvane-EU"},
        "path=x&user_id=u1",
        False,
        [f"error while opening app (Torvane-EU://x): {SCOPE_FAILURE}"],
        [],
    ),
    (
        "protocol with a prefix",
        {**O, "protocol": "xtorvane-eu"},
        "path=x&user_id=u1",
        False,
        [f"error while opening app (xtorvane-eu://x): {SCOPE_FAILURE}"],
        [],
    ),
    (
        "empty protocol",
        {**O, "protocol": ""},
        "path=torvane-eu://x&user_id=u1",
        False,
        [f"error while opening app (://torvane-eu://x): {SCOPE_FAILURE}"],
        [],
    ),
    (
        "protocol carrying its own separator",
        {**O, "protocol": "torvane-eu://evil"},
        "path=x&user_id=u1",
        True,
        [],
        [["torvane-eu://evil://x"]],
    ),
]


@opens_urls
@pytest.mark.parametrize("case", OPEN_URL, ids=[c[0] for c in OPEN_URL])
def test_open_url_decision(fresh, case):
    _, state, query, answer, lines, calls = case
    fresh.set_state(state)
    body, logged = fresh.ask("/open-url", query)
    assert body == {"opened": answer}
    assert_lines(logged, lines, fresh)
    assert fresh.box.helper_calls() == calls


OPENER_FAILURES = [
    # (id, fake opener behaviour, system text after the IO-error prefix)
    ("unsuccessful exit", {"status": 3}, "Launcher failed with exit status: 3"),
    ("killed by a signal", {"kill": 9}, "Launcher failed with signal: 9"),
    ("exit ignoring its output", {"status": 1, "stdout": "some noise\n"}, "Launcher failed with exit status: 1"),
]


@opens_urls
@pytest.mark.parametrize("case", OPENER_FAILURES, ids=[c[0] for c in OPENER_FAILURES])
def test_opener_failure_is_false_with_its_reason(fresh, case):
    _, behaviour, text = case
    fresh.set_state(O)
    fresh.box.set_helper(**behaviour)
    body, logged = fresh.ask("/open-url", "path=x&user_id=u1")
    assert body == {"opened": False}
    assert logged == [f"error while opening app (torvane-eu://x): {IO_FAILURE}{text}"]
    assert fresh.box.helper_calls() == [["torvane-eu://x"]]


@opens_urls
def test_missing_opener_is_a_start_failure(fresh):
    fresh.set_state(O)
    opener = fresh.box.fakebin / "xdg-open"
    hidden = fresh.box.fakebin / "xdg-open.hidden"
    opener.rename(hidden)
    try:
        assert shutil.which("xdg-open", path=fresh.agent.env["PATH"]) is None
        body, logged = fresh.ask("/open-url", "path=x&user_id=u1")
    finally:
        hidden.rename(opener)
    assert body == {"opened": False}
    assert logged == [
        f"error while opening app (torvane-eu://x): {IO_FAILURE}{os_error_text(errno.ENOENT)}"
    ]


def test_agent_path_holds_only_the_fakes(sandbox):
    # A real opener on the machine (xdg-utils comes with a browser) must stay out of the agent's
    # reach: every program it can find is one of the fakes.
    fakes = {"xdg-open": FAKE_SCRIPT, "open": FAKE_SCRIPT, "osascript": SYSTEM_EVENTS_SCRIPT}
    found = {}
    for folder in sandbox.env["PATH"].split(":"):
        for program in Path(folder).iterdir():
            if os.access(program, os.X_OK) and program.is_file():
                found[program.name] = program.read_text()
    assert found == fakes


HOSTILE_PATHS = [
    "a b",
    "\"double\" 'single'",
    "$(touch pwned)",
    "`touch pwned`",
    "x; touch pwned",
    "x && touch pwned || true",
    "x | tee pwned > pwned",
    "line1\nline2\r\n",
    "-rf",
    "--help",
    " leading and trailing ",
    "\ttab",
    "a&b=c",
    "100%",
    "back\\slash\\",
    "*?[a-z]",
    "~/x",
    "#fragment?q=1",
    "ünïcødé/路径",
    "$HOME ${PATH}",
    "'; exit 1; '",
]


@opens_urls
@pytest.mark.parametrize("path", HOSTILE_PATHS)
def test_path_reaches_the_opener_as_exactly_one_argument(fresh, path):
    fresh.set_state(O)
    query = "path=" + urllib.parse.quote(path, safe="") + "&user_id=u1"
    body, logged = fresh.ask("/open-url", query)
    assert body == {"opened": True}, logged
    assert fresh.box.helper_calls() == [["torvane-eu://" + path]]
    assert not (fresh.box.root / "pwned").exists()
    assert not (fresh.box.fakebin / "pwned").exists()


@opens_urls
def test_opener_gets_no_sockets_and_its_output_is_discarded(fresh):
    fresh.set_state(O)
    fresh.box.set_helper(stdout="OPENER-NOISE\n")
    with fresh.agent.connect():  # a client connection open while the opener runs
        assert fresh.ask("/open-url", "path=x&user_id=u1")[0] == {"opened": True}
    assert fresh.box.helper_inherited_sockets() == [[]]
    assert "OPENER-NOISE" not in fresh.agent.stdout()
    assert "OPENER-NOISE" not in fresh.agent.log()


@opens_urls
def test_invalid_utf8_in_the_path_is_replaced(fresh):
    fresh.set_state(O)
    body, _ = fresh.ask("/open-url", "path=a%FFb&user_id=u1")
    assert body == {"opened": True}
    assert fresh.box.helper_calls() == [["torvane-eu://a\ufffdb"]]


def test_reasons_are_not_written_at_info(sandbox):
    agent = sandbox.start()
    assert agent.get_json("/can-open") == {"canOpen": False}
    assert agent.get_json("/open-url?path=x") == {"opened": False}
    agent.shutdown()
    log = agent.log()
    assert "[DEBUG]" not in log
    assert "user_id not found" not in log


def info_records(text):
    return [m.group(9) for m in map(LINE_RE.match, text.splitlines()) if m and m.group(8) == "INFO"]


@pytest.mark.parametrize("location", [None, "sub/state.json"], ids=["absolute", "relative"])
def test_missing_state_file_is_said_once_at_info_naming_its_place(sandbox, location):
    env = {"OSTREL_DESKTOP_STATE_FILE_LOCATION": location, "OSTREL_LOCATION_BASE_PATH": ""} if location else {}
    agent = sandbox.start(env=env, cwd=sandbox.root)
    expected = sandbox.root / (location or "desktop.json")
    said = (
        f"The desktop state file {expected} does not exist: /can-open and /open-url answer false "
        "until the desktop application writes it"
    )
    for _ in range(5):
        assert agent.get_json("/can-open?user_id=u1") == {"canOpen": False}
        assert agent.get_json("/open-url?user_id=u1&path=x") == {"opened": False}
    wait_until(lambda: said in agent.log(), 30, what="the record of the missing file")
    assert info_records(agent.log()).count(said) == 1

    # Once it was there, its absence is news again: said once more.
    expected.parent.mkdir(parents=True, exist_ok=True)
    sandbox.write_desktop_state({}, path=expected)
    assert agent.get_json("/can-open?user_id=u1") == {"canOpen": False}
    expected.unlink()
    for _ in range(3):
        assert agent.get_json("/can-open?user_id=u1") == {"canOpen": False}
    assert agent.shutdown()[1] == 0
    assert info_records(agent.log()).count(said) == 2
    assert "[DEBUG]" not in agent.log()


STATE_LOCATIONS = [
    # (id, environment ({root} is the sandbox root), working folder, state file, answer, DEBUG lines)
    ("absolute location", {"OSTREL_DESKTOP_STATE_FILE_LOCATION": "{root}/elsewhere/state.json"}, ".", "elsewhere/state.json", True, []),
    ("relative location", {"OSTREL_DESKTOP_STATE_FILE_LOCATION": "sub/state.json"}, ".", "sub/state.json", True, []),
    ("empty base uses the working folder", {"OSTREL_LOCATION_BASE_PATH": ""}, "w", "w/desktop.json", True, []),
    (
        "empty base, file only in a parent",
        {"OSTREL_LOCATION_BASE_PATH": ""},
        "w",
        "desktop.json",
        False,
        ["desktop_state file not found", "desktop_state.executable_path not exists"],
    ),
    (
        "absolute location naming a folder",
        {"OSTREL_DESKTOP_STATE_FILE_LOCATION": "{root}/afolder"},
        ".",
        None,
        False,
        ["desktop_state.executable_path not exists"],
    ),
]


@pytest.mark.parametrize("case", STATE_LOCATIONS, ids=[c[0] for c in STATE_LOCATIONS])
def test_where_the_state_file_is_read(sandbox, case):
    _, env, cwd, state_file, answer, lines = case
    root = sandbox.root
    env = {k: v.format(root=root) for k, v in env.items()}
    env["OSTREL_LOG_LEVEL"] = "debug"
    (root / "afolder").mkdir()
    (root / cwd).mkdir(exist_ok=True)
    exe = sandbox.make_executable()
    if state_file:
        path = root / state_file
        path.parent.mkdir(parents=True, exist_ok=True)
        sandbox.write_desktop_state({"executablePath": str(exe), "authedUserIDs": ["u1"]}, path=path)
    # Keep the log in a fixed place whatever the base is.
    env["OSTREL_LOGS_DIR_LOCATION"] = str(root / "logs")
    agent = sandbox.start(env=env, cwd=root / cwd)
    mark = agent.log_mark()
    assert agent.get_json("/can-open?user_id=u1") == {"canOpen": answer}
    assert debug_lines(agent.log_since(mark)) == lines


# ---------------------------------------------------------------------------------------------
# A hung opener must not hold what other connections need.


@opens_urls
def test_hung_openers_do_not_stop_other_requests(sandbox):
    exe = sandbox.make_executable()
    sandbox.write_desktop_state(
        {"executablePath": str(exe), "authedUserIDs": ["u1"], "protocol": "torvane-eu"}
    )
    sandbox.set_helper(hang=True)
    agent = sandbox.start()
    # More hung opens than the machine has cores, so a design that parks worker threads shows.
    hung = [in_background(agent.get, f"/open-url?path=h{i}&user_id=u1", "GET", None, 600) for i in range(6)]
    wait_until(lambda: len(sandbox.helper_calls()) == 6, 60, what="six opener runs")

    assert agent.get_json("/can-open?user_id=u1") == {"canOpen": True}
    assert agent.get("/favicon.ico").text == "404 Not Found (/favicon.ico)"
    assert agent.get_json("/health-check")["healthy"] is True
    assert all(h.thread.is_alive() for h in hung)

    resp = agent.get("/shutdown")
    assert resp.body == b'{"success":true}'
    status = agent.wait_exit(timeout=60)
    # The opens never finish, so the graceful stop may give up after grace and mercy.
    log = agent.log()
    if status == 0:
        assert "[app][INFO] OK ....." in log
    else:
        assert status == 1 and "[app][ERROR] Err: shutdown failed" in log, (status, log)


MAX_RUNNING_HELPERS = 16


@opens_urls
def test_helper_programs_running_at_once_are_bounded(sandbox):
    exe = sandbox.make_executable()
    sandbox.write_desktop_state(
        {"executablePath": str(exe), "authedUserIDs": ["u1"], "protocol": "torvane-eu"}
    )
    sandbox.set_helper(hang=True)
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "debug"})
    # Callers that hang up: each request still runs its opener, which never ends. (They hang up
    # once their requests are in: a connection whose caller has already gone when the agent asks
    # who made it is refused, as no user can be told for it.)
    asked = 3 * MAX_RUNNING_HELPERS
    callers = []
    for i in range(asked):
        conn = agent.connect()
        conn.send(b"GET /open-url?user_id=u1&path=h%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
        callers.append(conn)
    refusal = (
        "shell error: failed to open: Scoped shell IO error: "
        f"{MAX_RUNNING_HELPERS} helper programs are running, the most at once"
    )

    def refused():
        return [line for line in debug_lines(agent.log()) if line.endswith(refusal)]

    wait_until(lambda: len(refused()) == asked - MAX_RUNNING_HELPERS, 60, what="the refused opens")
    wait_until(lambda: len(sandbox.helper_calls()) == MAX_RUNNING_HELPERS, 60, what="the running openers")
    for conn in callers:
        conn.close()
    assert "[ostrel::platform][ERROR] Helper program not started: xdg-open" in agent.log()
    assert agent.get_json("/open-url?user_id=u1&path=more") == {"opened": False}
    assert len(sandbox.helper_calls()) == MAX_RUNNING_HELPERS

    # Once the openers end, the next open runs.
    pids = sandbox.fakebin / "hung.pids"
    wait_until(
        lambda: pids.exists() and len(pids.read_text().split()) == MAX_RUNNING_HELPERS, 60, what="the openers' pids"
    )
    sandbox.set_helper()
    for pid in pids.read_text().split():
        os.kill(int(pid), 9)
    wait_until(lambda: agent.get_json("/open-url?user_id=u1&path=after") == {"opened": True}, 60, what="an open")
    assert sandbox.helper_calls()[-1] == ["torvane-eu://after"]


@opens_urls
def test_open_url_waits_for_the_opener_and_reports_its_end(sandbox):
    exe = sandbox.make_executable()
    sandbox.write_desktop_state(
        {"executablePath": str(exe), "authedUserIDs": ["u1"], "protocol": "torvane-eu"}
    )
    sandbox.set_helper(hang=True)
    agent = sandbox.start()
    waiting = in_background(agent.get_json, "/open-url?path=later&user_id=u1")
    wait_until(lambda: sandbox.helper_calls(), 60, what="the opener to start")
    assert waiting.thread.is_alive()
    # End the hung opener with a success: the answer follows. It records its pid just after its
    # call, so wait for that too.
    pids = sandbox.fakebin / "hung.pids"
    wait_until(lambda: pids.exists() and pids.read_text().split(), 60, what="the opener's pid")
    pid = int(pids.read_text().split()[0])
    os.kill(pid, 15)
    waiting.thread.join(60)
    assert waiting.error is None
    # sleep killed by SIGTERM is a failure, and it must be reported as one.
    assert waiting.result == {"opened": False}
