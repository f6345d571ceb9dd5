"""A start that ends without serving is also told where the desktop shows such things (a
notification through notify-send on Linux, osascript on macOS) when standard error is not a
terminal: once per failure, never for a start that serves, never changing the exit status. A start
that finds the user's own agent serving says so and is no failure. Port 0 is a bad setting."""

import errno
import os
import socket
import time

import pytest

from harness.build import IS_MACOS, VERSION
from harness.sandbox import LINE_RE

FAILED = "ostrel could not start"
RUNNING = "ostrel is already running"


def bad_setting(sandbox):
    return {"env": {"OSTREL_LOG_LEVEL": "loud"}}


def port_zero(sandbox):
    return {"env": {"OSTREL_SERVER_PORT": "0"}}


def http_port_zero(sandbox):
    return {"env": {"OSTREL_HTTP_PORT": "0"}}


def port_of_another_program(sandbox):
    holder = socket.create_server(("127.0.0.1", sandbox.port))
    sandbox.holders = [holder]
    return {}


FAILURES = [
    # (id, preparation -> spawn arguments, exit status, the notification's message)
    (
        "a bad setting",
        bad_setting,
        2,
        'error while parsing log level: unknown log level "loud"',
    ),
    (
        "port 0",
        port_zero,
        2,
        "error while getting configs: server_port: expected a whole number from 1 to 65535, found 0 "
        "(environment variables OSTREL_*)",
    ),
    (
        "port 0 through the HTTP layer",
        http_port_zero,
        1,
        "failed to extract configuration: port: expected a whole number from 1 to 65535, found 0 "
        "(environment variables OSTREL_HTTP_*)",
    ),
    (
        "the port taken by another program",
        port_of_another_program,
        1,
        f"binding failed: {os.strerror(errno.EADDRINUSE)} (os error {errno.EADDRINUSE}). Port "
        "{port} on 127.0.0.1 is taken by another program",
    ),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_a_failed_start_shows_exactly_one_notification(sandbox, case):
    _, prepare, status, message = case
    sandbox.add_notifier()
    try:
        agent = sandbox.run_to_exit(**prepare(sandbox))
    finally:
        for holder in getattr(sandbox, "holders", []):
            holder.close()
    assert agent.proc.returncode == status, agent.stderr()
    shown = sandbox.notifications()
    assert len(shown) == 1, shown
    title, text = shown[0]
    assert title == FAILED
    assert text.startswith(message.format(port=sandbox.port)), text


def test_port_zero_is_refused_with_the_usual_settings_error(sandbox):
    (sandbox.root / "App.toml").write_text("server_port = 0\n")
    agent = sandbox.run_to_exit(env={"OSTREL_SERVER_PORT": None})
    assert agent.proc.returncode == 2
    assert agent.stderr() == (
        "error while getting configs: server_port: expected a whole number from 1 to 65535, found "
        f"0 (TOML file {sandbox.root / 'App.toml'})\n"
    )
    # Nothing was opened: no log, no socket.
    assert not (sandbox.root / "logs").exists()


def test_port_zero_from_the_http_layer_is_refused_before_anything_listens(sandbox):
    agent = sandbox.run_to_exit(env={"OSTREL_HTTP_PORT": "0"})
    assert agent.proc.returncode == 1
    records = [m.group(9) for m in map(LINE_RE.match, agent.log().splitlines()) if m]
    assert "Configuration: port: expected a whole number from 1 to 65535, found 0 (environment variables OSTREL_HTTP_*)" in records
    assert "Err: failed to extract configuration" in records
    assert not any(r.startswith("Listening on") for r in records)


def test_a_start_that_serves_shows_no_notification(sandbox):
    sandbox.add_notifier()
    agent = sandbox.start()
    assert agent.get_json("/health-check")["healthy"] is True
    assert agent.shutdown()[1] == 0
    assert sandbox.notifications() == []


def test_no_notification_when_standard_error_is_a_terminal(sandbox):
    sandbox.add_notifier()
    leader, terminal = os.openpty()
    try:
        agent = sandbox.spawn(env={"OSTREL_LOG_LEVEL": "loud"}, stderr=terminal)
        assert agent.wait_exit() == 2
        os.close(terminal)
        terminal = None
        said = os.read(leader, 4096).decode()
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(leader)
    assert 'unknown log level "loud"' in said
    assert sandbox.notifications() == []


@pytest.mark.parametrize(
    "behaviour",
    [{"status": 1}, {"hang": True}, None],
    ids=["notifier fails", "notifier hangs", "no notifier"],
)
def test_a_notifier_that_fails_changes_nothing(sandbox, behaviour):
    if behaviour is not None:
        sandbox.add_notifier(**behaviour)
    began = time.monotonic()
    agent = sandbox.run_to_exit(env={"OSTREL_LOG_LEVEL": "loud"})
    assert agent.proc.returncode == 2
    # A hung notifier is given a few seconds, not the start's whole life.
    assert time.monotonic() - began < 25
    assert agent.stderr().startswith('error while parsing log level: unknown log level "loud"')
    assert agent.stderr().count("\n") == 1
    if behaviour and behaviour.get("hang"):
        for line in (sandbox.fakebin / "hung.pids").read_text().split():
            with pytest.raises(ProcessLookupError):
                os.kill(int(line), 0)


def test_second_start_of_the_same_user_says_so(sandbox):
    sandbox.add_notifier()
    first = sandbox.start()
    second = sandbox.run_to_exit(env={"OSTREL_LOGS_DIR_LOCATION": "logs2"})
    if IS_MACOS:
        # macOS does not tell whose program holds a port: the agent there may be another user's.
        assert second.proc.returncode == 1
        assert [title for title, _ in sandbox.notifications()] == [FAILED]
    else:
        assert second.proc.returncode == 0
        shown = sandbox.notifications()
        assert len(shown) == 1, shown
        assert shown[0][0] == RUNNING
        assert shown[0][1].startswith(f"ostrel (version {VERSION}) is already running for this user, ")
    # The running agent goes on as it was.
    assert first.get_json("/health-check")["healthy"] is True
    assert first.shutdown()[1] == 0
    assert len(sandbox.notifications()) == 1


def test_a_failed_start_after_the_log_is_open_is_in_the_log_too(sandbox):
    sandbox.add_notifier()
    with socket.create_server(("127.0.0.1", sandbox.port)):
        agent = sandbox.run_to_exit()
    assert agent.proc.returncode == 1
    assert "Err: binding failed: " in agent.log()
    assert [title for title, _ in sandbox.notifications()] == [FAILED]
    # The notifier's output is not the agent's: nothing of it shows there.
    assert "notify-send" not in agent.stderr()
