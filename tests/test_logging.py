"""Log output: line format in UTC, the stdout copy, the threshold and filter, the 40000-byte rule."""

import datetime
import os

import pytest

from harness.build import LOG_NAME, linux_only
from harness.http_client import raw_exchange
from harness.sandbox import LINE_RE, debug_lines, mode_of
from harness.waiting import in_background


def parse_lines(text):
    lines = text.splitlines()
    for line in lines:
        assert LINE_RE.match(line), f"not a log line: {line!r}"
    return [LINE_RE.match(line) for line in lines]


def test_lines_are_formatted_in_utc(sandbox):
    # A zone far from UTC, with a non-whole-hour offset, shows local time being used.
    agent = sandbox.start(env={"TZ": "KTM-5:45"})
    agent.wait_for_log("App Ready!")
    now = datetime.datetime.now(datetime.timezone.utc)
    ready = [m for m in parse_lines(agent.log()) if m.group(9) == "App Ready!"]
    assert len(ready) == 1
    m = ready[0]
    assert (m.group(7), m.group(8)) == ("app", "INFO")
    stamp = datetime.datetime(*(int(m.group(i)) for i in range(1, 7)), tzinfo=datetime.timezone.utc)
    assert abs((now - stamp).total_seconds()) < 30 * 60, (stamp, now)


def test_stdout_holds_the_same_lines_as_the_file(sandbox):
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "debug"})
    agent.get("/can-open")
    raw_exchange(agent.port, b"NOT HTTP\r\n\r\n")
    agent.shutdown()
    log = agent.log()
    assert log.endswith("\n")
    assert agent.stdout() == log
    messages = [m.group(9) for m in parse_lines(log)]
    assert "App Ready!" in messages and "OK ....." in messages and "user_id not found" in messages


LEVELS = [
    # (configured level, App Ready! and OK ..... written, DEBUG records written)
    ("info", True, False),
    ("Info", True, False),
    ("INFO", True, False),
    ("warn", False, False),
    ("error", False, False),
    ("debug", True, True),
    ("Debug", True, True),
    ("trace", True, True),
    ("TRACE", True, True),
]


@pytest.mark.parametrize("level,info,debug", LEVELS)
def test_threshold_decides_what_is_written(sandbox, level, info, debug):
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": level})
    agent.get("/can-open")
    resp, status = agent.shutdown()
    assert status == 0
    log = agent.log()
    parse_lines(log)
    assert ("[app][INFO] App Ready!" in log) == info
    assert ("[app][INFO] OK ....." in log) == info
    assert ("[app][DEBUG] user_id not found" in log) == debug
    assert ("[app][DEBUG] app_location: " in log) == debug


def test_off_writes_nothing_but_creates_the_file(sandbox):
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "off"})
    raw_exchange(agent.port, b"NOT HTTP\r\n\r\n")
    agent.get("/can-open")
    agent.shutdown()
    assert sandbox.log_path.exists()
    assert sandbox.log_path.read_text() == ""
    assert agent.stdout() == ""


def test_only_app_records_and_errors_pass_even_at_trace(sandbox):
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "trace"})
    for target in ("/health-check", "/nothing", "/can-open?user_id=x", "/open-url?path=x"):
        agent.get(target)
    raw_exchange(agent.port, b"GET / XTTP/1.1\r\n\r\n")
    agent.shutdown()
    lines = parse_lines(agent.log())
    others = [m.group(0) for m in lines if m.group(7) != "app" and m.group(8) != "ERROR"]
    assert others == []
    assert any(m.group(7) == "ostrel::http" and m.group(8) == "ERROR" for m in lines)


@pytest.mark.parametrize("size,kept", [(40001, False), (40000, True), (100, True)])
def test_oversized_log_is_deleted_at_start(sandbox, size, kept):
    sandbox.log_path.parent.mkdir()
    old = "x" * (size - 1) + "\n"
    sandbox.log_path.write_text(old)
    agent = sandbox.start()
    agent.wait_for_log("App Ready!")
    agent.shutdown()
    log = agent.log()
    if kept:
        assert log.startswith(old)
        parse_lines(log[len(old):])
    else:
        assert "x" * 99 not in log  # longer than any temporary folder's name
        parse_lines(log)


def test_log_growing_past_the_limit_is_kept_until_the_next_start(sandbox):
    exe = sandbox.make_executable()
    sandbox.write_desktop_state({"executablePath": str(exe), "authedUserIDs": []})
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "debug"})
    for _ in range(200):
        agent.get("/can-open?user_id=" + "y" * 300)
    agent.shutdown()
    assert sandbox.log_path.stat().st_size > 40000
    assert agent.log().count("is not authed") == 200

    agent = sandbox.start()
    agent.wait_for_log("App Ready!")
    agent.shutdown()
    assert "y" * 300 not in agent.log()  # a short run could be in the temporary folder's name


def test_concurrent_records_never_interleave(sandbox):
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "debug"})
    holders = [in_background(agent.get, f"/can-open?user_id=user-{i}-" + "z" * 200) for i in range(60)]
    for h in holders:
        h.thread.join(60)
        assert h.error is None
    agent.shutdown()
    for text in (agent.log(), agent.stdout()):
        lines = parse_lines(text)
        messages = [m.group(9) for m in lines]
        assert sum(m == "desktop_state.executable_path not exists" for m in messages) == 60


FORGERIES = [
    # (id, request, what the agent's log line holds for the request's text)
    ("line feed in a user id", "/can-open?user_id=a%0Ab", "[app][DEBUG] user (a\\nb) is not authed\n"),
    (
        "whole forged line",
        "/can-open?user_id=x%0D%0A%5B2024-01-01%5D%5B00%3A00%3A00%5D%5Bapp%5D%5BINFO%5D%20forged",
        "[app][DEBUG] user (x\\r\\n[2024-01-01][00:00:00][app][INFO] forged) is not authed\n",
    ),
    ("escape sequence", "/can-open?user_id=%1B%5B2J", "[app][DEBUG] user (\\u{1b}[2J) is not authed\n"),
    ("next line and line separator", "/can-open?user_id=a%C2%85b%E2%80%A8c", "[app][DEBUG] user (a\\u{85}b\\u{2028}c) is not authed\n"),
    # A literal backslash and n must read differently from an escaped line feed.
    ("backslash and n", "/can-open?user_id=a%5Cnb%0A", "[app][DEBUG] user (a\\\\nb\\n) is not authed\n"),
    (
        "line feed in an opened path",
        "/open-url?user_id=u1&path=p%0Aq",
        "[app][DEBUG] error while opening app (file://p\\nq): shell error: failed to open: ",
    ),
]


@pytest.mark.parametrize("target,expected", [c[1:] for c in FORGERIES], ids=[c[0] for c in FORGERIES])
def test_request_text_cannot_forge_a_log_line(sandbox, target, expected):
    exe = sandbox.make_executable()
    sandbox.write_desktop_state({"executablePath": str(exe), "authedUserIDs": ["u1"], "protocol": "file"})
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "debug"})
    agent.get(target)
    agent.shutdown()
    for text in (agent.log(), agent.stdout()):
        assert expected in text
        parse_lines(text)  # every line is a whole record of the agent's own


@linux_only("/proc/<pid>/fd")
@pytest.mark.parametrize("closed", [(1,), (0, 1, 2), (2,), (0,)], ids=lambda c: "closed " + ",".join(map(str, c)))
def test_closed_standard_descriptors_are_reopened_on_dev_null(sandbox, closed):
    agent = sandbox.start(closed=closed)
    agent.wait_for_log("App Ready!")
    for fd in closed:
        assert os.readlink(f"/proc/{agent.proc.pid}/fd/{fd}") == "/dev/null", fd
    assert agent.get_json("/health-check")["healthy"] is True
    raw_exchange(agent.port, b"NOT HTTP\r\n\r\n")
    resp, status = agent.shutdown()
    assert status == 0
    log = agent.log()
    parse_lines(log)
    for message in ("App Ready!", "Bad incoming request: ", "OK ....."):
        assert log.count(message) == 1, (message, log)


@pytest.mark.parametrize("stdout", [pytest.param("/dev/full", marks=linux_only("/dev/full")), "closed-pipe"])
def test_failed_console_writes_do_not_stop_the_agent(sandbox, stdout):
    agent = sandbox.start(stdout=stdout, env={"OSTREL_LOG_LEVEL": "debug"})
    agent.wait_for_log("App Ready!")
    assert agent.get_json("/can-open") == {"canOpen": False}
    assert agent.get("/health-check").status == 200
    assert agent.alive()
    assert "[app][DEBUG] user_id not found" in agent.log()
    err = agent.stderr()
    assert "Error performing logging.\n\tattempted to log: App Ready!\n\trecord: " in err
    assert "\n\tlogging error: " in err
    resp, status = agent.shutdown()
    assert status == 0
    assert "OK ....." in agent.log()


def test_absolute_logs_folder_ignores_the_base(sandbox):
    target = sandbox.root / "abs" / "place"
    agent = sandbox.start(env={"OSTREL_LOGS_DIR_LOCATION": str(target)})
    agent.wait_for_log("App Ready!", path=target / LOG_NAME)
    assert not (sandbox.root / "logs").exists()


def test_bad_request_record_names_the_reason(sandbox):
    agent = sandbox.start()
    raw_exchange(agent.port, b"NOT HTTP\r\n\r\n")
    agent.shutdown()
    errors = [m for m in parse_lines(agent.log()) if m.group(8) == "ERROR"]
    assert len(errors) == 1
    assert errors[0].group(7) == "ostrel::http"
    assert errors[0].group(9).startswith("Bad incoming request: ")
    assert len(errors[0].group(9)) > len("Bad incoming request: ")
    assert debug_lines(agent.log()) == []


def test_new_logs_folders_and_file_are_for_the_user_alone(sandbox):
    # The log names the user's files, ids and requests: others read none of it, whatever the umask.
    umask = os.umask(0o002)
    try:
        sandbox.start(env={"OSTREL_LOGS_DIR_LOCATION": "deep/er/logs"}).shutdown()
    finally:
        os.umask(umask)
    folder = sandbox.root / "deep" / "er" / "logs"
    assert mode_of(folder) == 0o700
    assert mode_of(folder.parent) == 0o700
    assert mode_of(folder / LOG_NAME) == 0o600
