"""The HTTP service seen from a client: headers, routing, keep-alive, bad requests, lifecycle."""

import os
import signal
import socket
import time

import pytest

from harness.build import IS_MACOS, PRODUCT, VERSION
from harness.http_client import Connection, free_port, port_accepts, raw_exchange
from harness.sandbox import shared_agent
from harness.waiting import in_background, wait_until

SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "SAMEORIGIN",
    "Permissions-Policy": "interest-cohort=()",
    "Server": "Ostrel",
}


def assert_common_headers(resp):
    for name, value in SECURITY_HEADERS.items():
        assert resp.header_values(name) == [value], (name, resp.headers)
    assert resp.header_values("Access-Control-Allow-Origin") == ["*"], resp.headers
    assert resp.header_values("Vary") == ["Origin"], resp.headers
    # Nothing else of a preflight answer is sent.
    for name in (
        "Access-Control-Allow-Methods",
        "Access-Control-Allow-Headers",
        "Access-Control-Allow-Credentials",
        "Access-Control-Max-Age",
    ):
        assert resp.header_values(name) == [], (name, resp.headers)


# One shared agent serves the read-only cases of this module.
@pytest.fixture(scope="module")
def served():
    with shared_agent() as (box, agent):
        yield agent


ANSWER_KINDS = [
    # (label, raw request, expected status, expected body or None to skip)
    ("health", b"GET /health-check HTTP/1.1\r\nHost: x\r\n\r\n", 200, None),
    ("can-open", b"GET /can-open?user_id=u HTTP/1.1\r\nHost: x\r\n\r\n", 200, b'{"canOpen":false}'),
    (
        "open-url",
        b"GET /open-url?path=p&user_id=u HTTP/1.1\r\nHost: x\r\n\r\n",
        200,
        b'{"opened":false}',
    ),
    (
        "with origin",
        b"GET /can-open HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n\r\n",
        200,
        b'{"canOpen":false}',
    ),
    ("unknown path", b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", 404, b"404 Not Found (/favicon.ico)"),
    (
        "post to a route",
        b"POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
        404,
        b"404 Not Found (/health-check)",
    ),
    (
        "preflight",
        b"OPTIONS /can-open HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\n"
        b"Access-Control-Request-Method: GET\r\n\r\n",
        404,
        b"404 Not Found (/can-open)",
    ),
    ("put", b"PUT /shutdown HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404, b"404 Not Found (/shutdown)"),
    ("delete", b"DELETE /enable-autostart HTTP/1.1\r\nHost: x\r\n\r\n", 404, b"404 Not Found (/enable-autostart)"),
    ("malformed", b"THIS IS NOT HTTP\r\n\r\n", 400, b"400 Bad Request (/)"),
    (
        "origin echoed nowhere",
        b"GET /nope HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\n\r\n",
        404,
        b"404 Not Found (/nope)",
    ),
]


@pytest.mark.parametrize("label,request_bytes,status,body", ANSWER_KINDS, ids=[c[0] for c in ANSWER_KINDS])
def test_every_kind_of_answer_carries_the_common_headers(served, label, request_bytes, status, body):
    resp = raw_exchange(served.port, request_bytes)
    assert resp.status == status, resp
    if body is not None:
        assert resp.body == body
    assert_common_headers(resp)
    expected_type = "application/json" if status == 200 else "text/plain; charset=utf-8"
    assert resp.header_values("Content-Type") == [expected_type]


def test_a_request_that_already_names_an_origin_header_gets_one_value(served):
    # A client-sent Vary or CORS header must not be reflected next to ours.
    resp = raw_exchange(
        served.port,
        b"GET /health-check HTTP/1.1\r\nHost: x\r\nVary: Cookie\r\n"
        b"Access-Control-Allow-Origin: https://x.example\r\n\r\n",
    )
    assert resp.status == 200
    assert_common_headers(resp)


CATCHER_TARGETS = [
    "/favicon.ico",
    "/nothing?a=b",
    "/x%20y?q=%41+b&r=%2F",
    "/health-check/",
    "/Health-Check",
    "/",
    "/can-open/extra?user_id=u",
    "/%2e%2e/etc/passwd",
]


@pytest.mark.parametrize("target", CATCHER_TARGETS)
def test_catcher_names_the_target_exactly_as_sent(served, target):
    with served.connect() as conn:
        resp = conn.request("GET", target)
    assert resp.status == 404
    assert resp.text == f"404 Not Found ({target})"
    assert resp.header("Content-Type") == "text/plain; charset=utf-8"


def test_json_answers_are_compact(served):
    resp = served.get("/health-check")
    assert resp.status == 200
    assert resp.header("Content-Type") == "application/json"
    assert resp.body == b'{"healthy":true,"currentVersion":"%s","autostartEnabled":true}' % VERSION.encode()


def test_keep_alive_serves_several_requests_on_one_connection(served):
    with served.connect() as conn:
        targets = ["/health-check", "/nothing", "/can-open?user_id=a", "/health-check"]
        statuses = [conn.request("GET", t).status for t in targets]
        assert statuses == [200, 404, 200, 200]


def test_pipelined_requests_are_answered_in_order(served):
    with served.connect() as conn:
        conn.send(
            b"GET /nothing-1 HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /health-check HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /nothing-2 HTTP/1.1\r\nHost: x\r\n\r\n"
        )
        first, second, third = (conn.read_response() for _ in range(3))
    assert first.text == "404 Not Found (/nothing-1)"
    assert second.status == 200 and second.json()["healthy"] is True
    assert third.text == "404 Not Found (/nothing-2)"


def test_connection_close_is_honoured(served):
    with served.connect() as conn:
        resp = conn.request("GET", "/health-check", headers={"Connection": "close"})
        assert resp.status == 200
        assert wait_until(conn.at_eof, 10, what="server to close the connection")


@pytest.mark.parametrize("target,status", [("/health-check", 200), ("/nothing", 404), ("/can-open", 200)])
def test_head_is_answered_without_a_body(served, target, status):
    get = served.get(target)
    with served.connect() as conn:
        head = conn.request("HEAD", target)
        assert head.status == status
        assert_common_headers(head)
        assert head.header_values("Content-Type") == get.header_values("Content-Type")
        # A body after the HEAD answer would be read as the start of the next answer.
        follow = conn.request("GET", "/nothing-after-head")
        assert follow.status == 404
        assert follow.text == "404 Not Found (/nothing-after-head)"


MALFORMED = [
    b"THIS IS NOT HTTP\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nheader line without colon\r\n\r\n",
    b"GET / XTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /\x01bad HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\n",
]


@pytest.mark.parametrize("data", MALFORMED)
def test_malformed_request_gets_400_and_an_error_record(served, data):
    mark = served.log_mark()
    resp = raw_exchange(served.port, data)
    assert resp.status == 400
    assert resp.text == "400 Bad Request (/)"
    assert resp.header("Content-Type") == "text/plain; charset=utf-8"
    assert_common_headers(resp)
    wait_until(
        lambda: "[ostrel::http][ERROR] Bad incoming request: " in served.log_since(mark),
        10,
        what="the bad-request record",
    )
    assert served.get("/health-check").status == 200


def test_oversized_requests_do_not_stop_the_service(served):
    huge_header = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (2 * 1024 * 1024) + b"\r\n\r\n"
    huge_target = b"GET /" + b"b" * (2 * 1024 * 1024) + b" HTTP/1.1\r\nHost: x\r\n\r\n"
    many_headers = b"GET / HTTP/1.1\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(20000)) + b"\r\n"
    for data in (huge_header, huge_target, many_headers):
        try:
            with Connection(served.port) as conn:
                conn.send(data)
                resp = conn.read_response()
                assert 400 <= resp.status < 500, resp
                assert_common_headers(resp)
        except (ConnectionError, BrokenPipeError):
            pass  # refusing by closing is fine; what matters is that others are still served
        assert served.get("/health-check").status == 200


def test_announced_body_that_never_comes_does_not_block_others(served):
    with Connection(served.port) as stalled:
        stalled.send(b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\npartial")
        assert served.get("/health-check").status == 200


def test_slow_and_idle_connections_do_not_block_others(served):
    idle = [Connection(served.port) for _ in range(40)]
    slow = [Connection(served.port) for _ in range(10)]
    try:
        for conn in slow:
            conn.send(b"GET /health-check HTTP/1.1\r\nHo")
        for _ in range(5):
            assert served.get("/health-check").status == 200
        # A slow sender that finally completes its request is still answered.
        slow[0].send(b"st: x\r\n\r\n")
        assert slow[0].read_response().status == 200
    finally:
        for conn in idle + slow:
            conn.close()


def test_many_concurrent_requests_are_all_answered(served):
    holders = [in_background(served.get, f"/missing-{i}") for i in range(40)]
    for i, h in enumerate(holders):
        h.thread.join(60)
        assert h.error is None, h.error
        assert h.result.text == f"404 Not Found (/missing-{i})"


def test_listens_on_ipv4_loopback_only(served):
    assert port_accepts(served.port, "127.0.0.1")
    assert not port_accepts(served.port, "127.0.0.2")
    try:
        with socket.create_connection(("::1", served.port), timeout=2):
            connected = True
    except OSError:
        connected = False
    assert not connected


# ---------------------------------------------------------------------------------------------
# Lifecycle: each case needs its own agent.


@pytest.mark.parametrize("target", ["/shutdown", "/shutdown?x=1"])
def test_shutdown_answers_then_exits_zero(sandbox, target):
    agent = sandbox.start()
    resp = agent.get(target)
    assert resp.status == 200
    assert resp.body == b'{"success":true}'
    assert resp.header("Content-Type") == "application/json"
    assert_common_headers(resp)
    assert agent.wait_exit() == 0
    assert "[app][INFO] OK ....." in agent.log()
    assert "[app][INFO] OK ....." in agent.stdout()
    assert not port_accepts(agent.port)


def test_post_to_shutdown_does_not_stop_the_agent(sandbox):
    agent = sandbox.start()
    resp = raw_exchange(agent.port, b"POST /shutdown HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
    assert resp.status == 404
    assert resp.text == "404 Not Found (/shutdown)"
    assert agent.get("/health-check").status == 200
    assert agent.alive()


def test_concurrent_shutdowns_all_succeed_or_find_the_server_gone(sandbox):
    agent = sandbox.start()
    holders = [in_background(agent.get, "/shutdown") for _ in range(4)]
    for h in holders:
        h.thread.join(60)
        if h.error is None:
            assert h.result.body == b'{"success":true}'
    assert any(h.error is None for h in holders)
    assert agent.wait_exit() == 0
    assert agent.log().count("OK .....") == 1


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_termination_signals_stop_gracefully(sandbox, signum):
    agent = sandbox.start()
    agent.signal(signum)
    assert agent.wait_exit() == 0
    assert "[app][INFO] OK ....." in agent.log()


HANGUP_RECORD = (
    "[app][INFO] SIGHUP: the terminal the agent was started from has closed (or the signal was "
    "sent); shutting down"
)


def hangup_by_default():
    # As a shell in a terminal starts its commands, whatever the test run was started with: under
    # nohup the runner ignores SIGHUP, and the agent would inherit that.
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


def test_hangup_stops_like_sigterm_with_its_record(sandbox):
    agent = sandbox.spawn(preexec=hangup_by_default)
    agent.wait_ready()
    agent.signal(signal.SIGHUP)
    assert agent.wait_exit() == 0
    log = agent.log()
    assert log.count(HANGUP_RECORD) == 1
    assert log.index(HANGUP_RECORD) < log.index("[app][INFO] OK .....")


def test_hangup_ignored_by_the_launcher_stays_ignored(sandbox):
    # As nohup starts a program: SIGHUP ignored, which the agent inherits and keeps.
    agent = sandbox.spawn(preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    agent.wait_ready()
    agent.signal(signal.SIGHUP)
    assert agent.get_json("/health-check")["healthy"] is True
    agent.signal(signal.SIGTERM)
    assert agent.wait_exit() == 0
    assert HANGUP_RECORD not in agent.log()


@pytest.mark.skipif(not hasattr(os, "openpty"), reason="needs pseudo-terminals")
def test_closing_the_terminal_stops_the_agent_with_status_zero(sandbox):
    import fcntl
    import termios

    controller, terminal = os.openpty()

    def take_terminal():
        # A session of its own whose controlling terminal is the pseudo-terminal, as a shell in
        # a terminal window gives its commands one.
        fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
        hangup_by_default()

    agent = sandbox.spawn(preexec=take_terminal, new_session=True, stdin=terminal)
    os.close(terminal)
    try:
        agent.wait_ready()
    finally:
        os.close(controller)  # the window closes
    assert agent.wait_exit() == 0
    assert agent.log().count(HANGUP_RECORD) == 1
    assert "[app][INFO] OK ....." in agent.log()


def test_signal_during_shutdown_changes_nothing(sandbox):
    agent = sandbox.start()
    assert agent.get("/shutdown").status == 200
    try:
        agent.signal(signal.SIGTERM)
    except ProcessLookupError:
        pass
    assert agent.wait_exit() == 0
    assert agent.log().count("OK .....") == 1


# One agent after another, each stopped by its first trigger while a second signal keeps arriving
# as fast as it can be sent, until the process has gone: every moment of the stop, up to the
# exit itself, sees a signal.
STOP_ROUNDS = 40
FIRST_TRIGGERS = {
    "/shutdown": None,
    "SIGTERM": signal.SIGTERM,
    "SIGINT": signal.SIGINT,
    "SIGHUP": signal.SIGHUP,
}


@pytest.mark.parametrize("first", FIRST_TRIGGERS.values(), ids=FIRST_TRIGGERS.keys())
def test_signals_until_the_process_ends_change_nothing(sandbox, first):
    for round_number in range(STOP_ROUNDS):
        agent = sandbox.start()
        mark = agent.log_mark()
        if first is None:
            assert agent.get("/shutdown").status == 200
        else:
            agent.signal(first)
        deadline = time.monotonic() + 30
        while agent.proc.poll() is None and time.monotonic() < deadline:
            try:
                os.kill(agent.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass  # ended, not yet reaped
        status = agent.wait_exit()
        assert status == 0, f"round {round_number}: status {status}\n{agent.stderr()}"
        assert agent.log_since(mark).count("OK .....") == 1, round_number


def autostart_registered(sandbox):
    if IS_MACOS:
        return any(item["name"] == PRODUCT for item in sandbox.login_items())
    return sandbox.autostart_entry().exists()


def test_nothing_sent_after_shutdown_on_its_connection_runs(sandbox):
    # The request after /shutdown would register the agent to start at login again. The trigger
    # and the drain meet on two threads, so a few rounds give a race that was lost a chance to show.
    for _ in range(3):
        agent = sandbox.start()
        assert agent.get_json("/disable-autostart") == {"success": True}
        assert not autostart_registered(sandbox)
        with agent.connect() as conn:
            conn.send(
                b"GET /shutdown HTTP/1.1\r\nHost: x\r\n\r\n"
                b"GET /enable-autostart HTTP/1.1\r\nHost: x\r\n\r\n"
            )
            resp = conn.read_response()
            assert resp.body == b'{"success":true}'
            assert resp.header("Connection") == "close"
            assert conn.at_eof()
        assert agent.wait_exit() == 0
        assert not autostart_registered(sandbox)


def test_request_in_progress_during_shutdown_is_answered(sandbox):
    agent = sandbox.start()
    with agent.connect() as conn:
        conn.send(b"GET /health-check HTTP/1.1\r\nHo")
        assert agent.get("/shutdown").status == 200
        conn.send(b"st: x\r\n\r\n")
        try:
            resp = conn.read_response()
            assert resp.status == 200
        except (ConnectionError, socket.timeout):
            pass  # a connection cut after the grace period is allowed too
    assert agent.wait_exit() == 0


def test_port_in_use_logs_binding_failure_and_exits_one(sandbox):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        agent = sandbox.run_to_exit(env={"OSTREL_SERVER_PORT": str(port)})
        assert agent.proc.returncode == 1
    log = agent.log()
    assert "[app][ERROR] Err: binding failed: " in log
    reason = log.split("Err: binding failed: ", 1)[1].splitlines()[0]
    assert reason.strip(), "the system's reason follows the prefix"
    assert "[app][ERROR] Err: binding failed: " in agent.stdout()
    assert "OK ....." not in log


def test_http_port_variable_overrides_the_server_port(sandbox):
    other = free_port()
    agent = sandbox.start(env={"OSTREL_HTTP_PORT": str(other)}, port=other)
    assert agent.get("/health-check").status == 200
    assert not port_accepts(sandbox.port)


def test_http_variable_prefix_is_case_insensitive(sandbox):
    other = free_port()
    agent = sandbox.start(env={"ostrel_http_port": str(other)}, port=other)
    assert agent.get("/health-check").status == 200


BAD_HTTP_SETTINGS = [
    {"OSTREL_HTTP_PORT": "abc"},
    {"OSTREL_HTTP_PORT": "70000"},
    {"OSTREL_HTTP_PORT": "-1"},
    {"OSTREL_HTTP_KEEP_ALIVE": "soon"},
    {"OSTREL_HTTP_ADDRESS": "not-an-address"},
    {"OSTREL_HTTP_IDENT": "5"},
    {"OSTREL_HTTP_WORKERS": "many"},
    {"OSTREL_HTTP_SHUTDOWN": "{grace=\"long\"}"},
]


@pytest.mark.parametrize("env", BAD_HTTP_SETTINGS, ids=lambda e: ",".join(f"{k}={v}" for k, v in e.items()))
def test_bad_http_setting_fails_the_launch(sandbox, env):
    agent = sandbox.run_to_exit(env=env)
    assert agent.proc.returncode == 1
    assert "[app][ERROR] Err: failed to extract configuration" in agent.log()


def test_unreadable_http_toml_fails_the_launch(sandbox):
    (sandbox.root / "Http.toml").write_text("[default\nport = ")
    agent = sandbox.run_to_exit()
    assert agent.proc.returncode == 1
    assert "Err: failed to extract configuration" in agent.log()
    # Said on standard error as well, with the reason: nobody may read the log or the output.
    message = agent.stderr()
    assert message.startswith(
        f"ostrel: error: failed to extract configuration: could not parse TOML file {sandbox.root / 'Http.toml'}: "
    ), message
    assert message.count("\n") == 1


def test_http_toml_tables_layer_over_the_server_port(sandbox):
    ignored, release, glob = free_port(), free_port(), free_port()
    (sandbox.root / "Http.toml").write_text(
        f"[default]\nport = {ignored}\n\n[release]\nport = {release}\n\n[debug]\nport = {ignored}\n"
    )
    agent = sandbox.start(port=release)
    assert agent.get("/health-check").status == 200
    agent.shutdown()

    (sandbox.root / "Http.toml").write_text(
        f"[release]\nport = {release}\n\n[global]\nport = {glob}\n"
    )
    agent = sandbox.start(port=glob)
    assert agent.get("/health-check").status == 200


def test_default_table_of_http_toml_does_not_move_the_port(sandbox):
    (sandbox.root / "Http.toml").write_text(f"[default]\nport = {free_port()}\n")
    agent = sandbox.start()
    assert agent.get("/health-check").status == 200


def test_default_table_of_http_toml_cannot_reach_past_the_task_settings(sandbox):
    (sandbox.root / "Http.toml").write_text(
        '[default]\nident = "Other"\nkeep_alive = 0\nshutdown = { grace = 0, mercy = 0, sigint = false }\n'
    )
    agent = sandbox.start()
    with agent.connect() as conn:
        first = conn.request("GET", "/health-check")
        assert first.header_values("Server") == ["Ostrel"]
        # Still a persistent connection: keep_alive stays at its release default.
        assert conn.request("GET", "/health-check").status == 200
    agent.signal(signal.SIGINT)
    assert agent.wait_exit() == 0
    assert "[app][INFO] OK ....." in agent.log()


def test_http_config_variable_names_the_file(sandbox):
    other = free_port()
    custom = sandbox.root / "elsewhere" / "server-settings.toml"
    custom.parent.mkdir()
    custom.write_text(f"[global]\nport = {other}\n")
    agent = sandbox.start(env={"OSTREL_HTTP_CONFIG": str(custom)}, port=other)
    assert agent.get("/health-check").status == 200


def test_http_profile_variable_has_no_effect(sandbox):
    other = free_port()
    (sandbox.root / "Http.toml").write_text(f"[debug]\nport = {other}\n\n[custom]\nport = {other}\n")
    agent = sandbox.start(env={"OSTREL_HTTP_PROFILE": "custom"})
    assert agent.get("/health-check").status == 200
    assert not port_accepts(other)


def test_ident_false_drops_the_server_header(sandbox):
    agent = sandbox.start(env={"OSTREL_HTTP_IDENT": "false"})
    resp = agent.get("/health-check")
    assert resp.header_values("Server") == []
    assert resp.header_values("Access-Control-Allow-Origin") == ["*"]


def test_keep_alive_zero_closes_after_each_answer(sandbox):
    agent = sandbox.start(env={"OSTREL_HTTP_KEEP_ALIVE": "0"})
    with agent.connect() as conn:
        assert conn.request("GET", "/health-check").status == 200
        assert wait_until(conn.at_eof, 10, what="the server to close the connection")


def test_http_1_0_request_is_answered_and_closed(served):
    with served.connect() as conn:
        conn.send(b"GET /health-check?ignored=1 HTTP/1.0\r\n\r\n")
        resp = conn.read_response()
        assert resp.status == 200
        assert resp.json()["healthy"] is True
        assert wait_until(conn.at_eof, 10, what="the server to close the connection")


def test_idle_and_unfinished_connections_do_not_hold_the_shutdown(sandbox):
    agent = sandbox.start()
    idle = [agent.connect() for _ in range(3)]
    kept = agent.connect()
    unfinished = agent.connect()
    try:
        assert kept.request("GET", "/health-check").status == 200  # now idle in keep-alive
        unfinished.send(b"GET /health-check HTTP/1.1\r\nHost")
        assert agent.get("/shutdown").body == b'{"success":true}'
        assert agent.wait_exit() == 0
    finally:
        for conn in idle + [kept, unfinished]:
            conn.close()
    assert "[app][INFO] OK ....." in agent.log()
    assert "Err:" not in agent.log()


# The fixed time a started request has to arrive whole (docs/limits.md).
TRANSFER_TIMEOUT = 10.0
# A busy machine may run a timer late, never early.
LATE_BY_AT_MOST = 8.0


def seconds_until_closed(conn, trickle=b""):
    """Waits until the agent closes `conn`, sending it the next byte of `trickle` every second
    meanwhile (nothing once `trickle` runs out); returns the seconds waited."""
    started = time.monotonic()
    conn.sock.settimeout(1.0)
    while time.monotonic() - started < 60:
        try:
            if conn.sock.recv(1) == b"":
                break
        except socket.timeout:
            if trickle:
                try:
                    conn.send(trickle[:1])
                except (BrokenPipeError, ConnectionResetError):
                    break
                trickle = trickle[1:]
        except ConnectionResetError:
            break
    return time.monotonic() - started


def test_idle_and_started_requests_are_cut_at_their_timeouts(sandbox):
    keep_alive = 2
    agent = sandbox.start(env={"OSTREL_HTTP_KEEP_ALIVE": str(keep_alive)})
    with agent.connect() as idle, agent.connect() as started:
        # A request that has begun is no longer idle: keeping it trickling in does not extend
        # its time, and the idle timeout no longer cuts it.
        started.send(b"GET /health-check HTTP/1.1\r\n")
        idle_wait = in_background(seconds_until_closed, idle)
        started_wait = seconds_until_closed(started, trickle=b"Host: x\r\nX-Slow: " + b"s" * 60)
        idle_wait.thread.join(30)
    assert keep_alive - 0.5 <= idle_wait.result < keep_alive + LATE_BY_AT_MOST
    assert TRANSFER_TIMEOUT - 0.5 <= started_wait < TRANSFER_TIMEOUT + LATE_BY_AT_MOST
    assert agent.get("/health-check").status == 200
