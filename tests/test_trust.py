"""Trust on a shared machine: settings files that another user could have written are not obeyed,
connections from another local user's programs are refused, and with `allowed_origins` set, pages
of other origins act on nothing."""

import errno
import os
import pwd
import re
import signal
import socket

import pytest

from harness import confine
from harness.build import BINARY, IS_MACOS, opens_urls
from harness.confine import needs_confinement
from harness.http_client import free_port, parse_response
from harness.sandbox import LINE_RE, os_error_text
from harness.users import (
    NOBODY,
    SYSTEM_PYTHON,
    can_switch_user,
    exchange_as,
    hand_over,
    idle_connections_closed_as,
    needs_other_user,
    needs_system_python,
    open_to_others,
    reachable_by_others,
    refused_answer,
)


def records(text, level):
    return [m.group(9) for m in map(LINE_RE.match, text.splitlines()) if m and m.group(8) == level]


def user_text(uid):
    try:
        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except KeyError:
        return f"uid {uid}"


# ---------------------------------------------------------------------------------------------
# Settings files found by the upward search.

UNTRUSTED = {
    # how a file is made one the agent must not obey -> (owner, mode); None: the tester
    "another user's": (NOBODY, 0o644),
    "writable by others": (None, 0o646),
    "writable by its group": (None, 0o664),
}


def make_untrusted(path, how):
    owner, mode = UNTRUSTED[how]
    path.chmod(mode)
    if owner is not None:
        os.chown(path, owner, owner)
    return path.stat().st_uid, mode


def expected_warning(path, owner, mode):
    own = owner in (os.geteuid(), 0)
    fix = (
        f"to use it, let only its owner write it: chmod go-w '{path}'"
        if own
        else "to use its settings, copy them into a file of your own"
    )
    return (
        f"settings file {path} is not used: it belongs to {user_text(owner)} and has mode "
        f"{mode:04o}, and a settings file is obeyed only when it belongs to the user running the "
        f"agent, {user_text(os.geteuid())}, or to root, and no one else may write it; {fix}"
    )


def skip_unless_possible(how):
    if UNTRUSTED[how][0] is not None and not (not IS_MACOS and os.geteuid() == 0):
        pytest.skip("needs root on Linux to give a file to uid 65534 (nobody)")


@pytest.mark.parametrize("how", list(UNTRUSTED))
def test_app_toml_others_could_write_is_named_and_the_search_goes_on(sandbox, how):
    skip_unless_possible(how)
    work = sandbox.root / "shared" / "project"
    work.mkdir(parents=True)
    # The user's own file further up, and one left in a shared folder nearer the working folder
    # that would hide every record and move the log.
    (sandbox.root / "App.toml").write_text('logs_dir_location = "own-logs"\n')
    planted = sandbox.root / "shared" / "App.toml"
    planted.write_text('log_level = "off"\nlogs_dir_location = "planted-logs"\n')
    owner, mode = make_untrusted(planted, how)

    agent = sandbox.start(cwd=work, env={"OSTREL_LOGS_DIR_LOCATION": None})
    log_file = sandbox.root / "own-logs" / "TorvaneEuropeOstrel.log"
    agent.wait_for_log("Listening on", path=log_file)
    assert agent.shutdown()[1] == 0
    warning = expected_warning(planted, owner, mode)
    assert records(log_file.read_text(), "WARN") == [warning]
    assert agent.stderr().splitlines() == [f"ostrel: warning: {warning}"]
    assert not (sandbox.root / "planted-logs").exists()


@pytest.mark.parametrize("how", list(UNTRUSTED))
def test_http_toml_others_could_write_is_named_and_the_search_goes_on(sandbox, how):
    skip_unless_possible(how)
    work = sandbox.root / "shared" / "project"
    work.mkdir(parents=True)
    own_port = free_port()
    (sandbox.root / "Http.toml").write_text(f"[global]\nport = {own_port}\n")
    # Would put the agent on every interface of the machine, on a port of its own.
    planted = sandbox.root / "shared" / "Http.toml"
    planted.write_text(f'[global]\naddress = "0.0.0.0"\nport = {free_port()}\n')
    owner, mode = make_untrusted(planted, how)

    agent = sandbox.start(cwd=work, port=own_port)
    agent.wait_for_log("Listening on")
    assert agent.shutdown()[1] == 0
    warning = expected_warning(planted, owner, mode)
    assert records(agent.log(), "WARN") == [warning]
    assert f"Listening on http://127.0.0.1:{own_port} " in agent.log()
    assert f"ostrel: warning: {warning}" in agent.stderr().splitlines()


@needs_other_user
def test_http_config_variable_naming_another_users_file_is_not_obeyed(sandbox):
    custom = sandbox.root / "elsewhere" / "server-settings.toml"
    custom.parent.mkdir()
    custom.write_text(f"[global]\nport = {free_port()}\n")
    owner, mode = make_untrusted(custom, "another user's")
    agent = sandbox.start(env={"OSTREL_HTTP_CONFIG": str(custom)})
    assert agent.get("/health-check").status == 200
    assert agent.shutdown()[1] == 0
    assert records(agent.log(), "WARN") == [expected_warning(custom, owner, mode)]


def protected_symlinks():
    try:
        return open("/proc/sys/fs/protected_symlinks").read().strip() == "1"
    except OSError:
        return False


@needs_other_user
@pytest.mark.skipif(not protected_symlinks(), reason="fs.protected_symlinks is off on this machine")
def test_another_users_link_in_a_sticky_folder_is_passed_over(sandbox):
    # The system will not follow it: the open fails, and the link, not its target, is judged.
    shared = sandbox.root / "shared"
    shared.mkdir(mode=0o1777)
    shared.chmod(0o1777)
    work = shared / "project"
    work.mkdir()
    target = sandbox.root / "own.toml"
    target.write_text('log_level = "off"\n')
    link = shared / "App.toml"
    link.symlink_to(target)
    os.chown(link, NOBODY, NOBODY, follow_symlinks=False)
    agent = sandbox.start(cwd=work)
    assert agent.shutdown()[1] == 0
    assert records(agent.log(), "WARN") == [expected_warning(link, NOBODY, 0o777)]


# Root's file that is no settings file: obeyed through another user's link, it stopped every start
# (App.toml: status 2; Http.toml: status 1 and nothing on standard error).
SYSTEM_FILE = "root:x:0:0:root:/root:/bin/bash\n"


@needs_other_user
@pytest.mark.parametrize("name", ["App.toml", "Http.toml"])
def test_another_users_link_to_roots_file_is_passed_over_and_the_search_goes_on(sandbox, name):
    work = sandbox.root / "shared" / "project"
    work.mkdir(parents=True)
    system_file = sandbox.root / "system" / "passwd"
    system_file.parent.mkdir()
    system_file.write_text(SYSTEM_FILE)
    own_port = free_port()
    # The user's own file further up, which the link would hide.
    own = {
        "App.toml": 'allowed_origins = ["https://app.example"]\n',
        "Http.toml": f"[global]\nport = {own_port}\n",
    }[name]
    (sandbox.root / name).write_text(own)
    link = sandbox.root / "shared" / name
    link.symlink_to(system_file)
    os.chown(link, NOBODY, NOBODY, follow_symlinks=False)

    agent = sandbox.start(cwd=work, port=own_port if name == "Http.toml" else None)
    warning = expected_warning(link, NOBODY, 0o777)
    assert agent.stderr().splitlines() == [f"ostrel: warning: {warning}"]
    if name == "App.toml":
        assert agent.get("/health-check", headers={"Origin": "https://evil.example"}).status == 403
    else:
        assert agent.get("/health-check").status == 200
    assert agent.shutdown()[1] == 0
    assert [r for r in records(agent.log(), "WARN") if r.startswith("settings file ")] == [warning]


@needs_other_user
def test_a_link_on_the_way_decides_like_the_first(sandbox):
    # The user's own link, leading through another user's link to root's file.
    work = sandbox.root / "project"
    work.mkdir()
    system_file = sandbox.root / "system" / "passwd"
    system_file.parent.mkdir()
    system_file.write_text(SYSTEM_FILE)
    hop = sandbox.root / "shared" / "hop"
    hop.parent.mkdir()
    hop.symlink_to(system_file)
    os.chown(hop, NOBODY, NOBODY, follow_symlinks=False)
    (work / "App.toml").symlink_to(hop)
    agent = sandbox.start(cwd=work)
    assert agent.shutdown()[1] == 0
    assert records(agent.log(), "WARN") == [expected_warning(hop, NOBODY, 0o777)]


def test_a_users_own_link_is_followed(sandbox):
    port = free_port()
    target = sandbox.root / "kept" / "settings.toml"
    target.parent.mkdir()
    target.write_text(f"server_port = {port}\n")
    (sandbox.root / "App.toml").symlink_to(target)
    agent = sandbox.start(unset=("OSTREL_SERVER_PORT",), port=port)
    assert agent.shutdown()[1] == 0
    assert agent.stderr() == ""


def test_a_file_only_its_owner_may_write_is_obeyed_without_a_word(sandbox):
    port = free_port()
    (sandbox.root / "App.toml").write_text(f"server_port = {port}\n")
    (sandbox.root / "App.toml").chmod(0o600)
    agent = sandbox.start(unset=("OSTREL_SERVER_PORT",), port=port)
    assert agent.shutdown()[1] == 0
    assert records(agent.log(), "WARN") == []
    assert agent.stderr() == ""


@needs_other_user
def test_an_ordinary_user_obeys_roots_file_and_passes_over_one_it_cannot_read(sandbox):
    if not reachable_by_others(BINARY):
        pytest.skip(f"other users cannot run {BINARY}")
    work = sandbox.root / "shared" / "project"
    work.mkdir(parents=True)
    open_to_others(sandbox.root, sandbox.root / "shared", work)
    hand_over(sandbox.home, sandbox.config)
    port = free_port()
    (sandbox.root / "App.toml").write_text(f"server_port = {port}\n")  # root's: obeyed
    # Another user's file that the agent's user cannot even read: passed over, not an error.
    planted = sandbox.root / "shared" / "App.toml"
    planted.write_text("server_port = 1\n")
    planted.chmod(0o600)
    os.chown(planted, 1, 1)

    agent = sandbox.start(unset=("OSTREL_SERVER_PORT",), cwd=work, port=port, user=(NOBODY, NOBODY))
    assert agent.get("/health-check").status == 200
    assert agent.shutdown()[1] == 0
    warning = (
        f"settings file {planted} is not used: it belongs to {user_text(1)} and has mode 0600, and "
        "a settings file is obeyed only when it belongs to the user running the agent, "
        f"{user_text(NOBODY)}, or to root, and no one else may write it; to use its settings, "
        "copy them into a file of your own"
    )
    assert f"ostrel: warning: {warning}" in agent.stderr().splitlines()
    assert warning in records(agent.stdout(), "WARN")


# ---------------------------------------------------------------------------------------------
# allowed_origins: pages of other origins act on nothing.

LISTED = "http://listed.example:8000"


def origins_agent(sandbox):
    exe = sandbox.make_executable()
    sandbox.write_desktop_state({"authedUserIDs": ["u1"], "executablePath": str(exe), "protocol": "torvane-eu"})
    sandbox.set_helper()
    return sandbox.start(env={"OSTREL_ALLOWED_ORIGINS": f'["{LISTED}"]'})


FOREIGN = [
    # (id, headers a browser sends for a page of another origin)
    ("fetch from another origin", {"Origin": "https://evil.example"}),
    ("another port of the listed host", {"Origin": "http://listed.example:8001"}),
    ("a sandboxed page", {"Origin": "null"}),
    ("an image or link of another site", {"Sec-Fetch-Site": "cross-site"}),
    ("a page of another port on this machine", {"Sec-Fetch-Site": "same-site"}),
    # A page reached under a name that leads to this machine: its requests are same-origin.
    ("a page under a rebound name", {"Host": "rebind.evil.example:42950", "Sec-Fetch-Site": "same-origin"}),
    ("an image to 0.0.0.0", {"Host": "0.0.0.0:42950"}),
]


@opens_urls
@pytest.mark.parametrize("headers", [c[1] for c in FOREIGN], ids=[c[0] for c in FOREIGN])
def test_with_allowed_origins_a_foreign_page_acts_on_nothing(sandbox, headers):
    agent = origins_agent(sandbox)
    entry_before = autostart_state(sandbox)
    for target in ("/open-url?user_id=u1&path=x", "/disable-autostart", "/enable-autostart",
                   "/can-open?user_id=u1", "/health-check", "/shutdown"):
        for method in ("GET", "HEAD"):
            resp = agent.get(target, method=method, headers=headers)
            assert resp.status == 403, (target, method)
            # The page can read the refusal: the origin headers are there as on every answer.
            assert resp.header("Access-Control-Allow-Origin") == "*"
            assert resp.header("Vary") == "Origin"
            if method == "GET":
                assert resp.header("Content-Type") == "text/plain; charset=utf-8"
                assert resp.text == f"403 Forbidden ({target})"
    assert sandbox.helper_calls() == []
    assert autostart_state(sandbox) == entry_before
    assert agent.alive()
    # The user's own programs, which send neither header, are served as before.
    assert agent.get_json("/open-url?user_id=u1&path=x") == {"opened": True}
    refusals = [r for r in records(agent.log(), "WARN") if r.startswith("Refused ")]
    assert refusals and refusals[0].startswith("Refused /open-url: it comes from ")
    assert agent.shutdown()[1] == 0


@opens_urls
def test_with_allowed_origins_a_listed_page_acts(sandbox):
    agent = origins_agent(sandbox)
    listed = {"Origin": LISTED, "Sec-Fetch-Site": "cross-site"}
    resp = agent.get("/open-url?user_id=u1&path=project%2F7", headers=listed)
    assert resp.status == 200 and resp.json() == {"opened": True}
    assert resp.header("Access-Control-Allow-Origin") == "*"
    assert sandbox.helper_calls() == [["torvane-eu://project/7"]]
    # Typed into the address bar: no Origin, Sec-Fetch-Site none.
    assert agent.get("/health-check", headers={"Sec-Fetch-Site": "none"}).status == 200
    # Every loopback name reaches it, with or without the port.
    for host in ("localhost", f"LOCALHOST:{agent.port}", "127.0.0.1", f"127.4.5.6:{agent.port}", "[::1]"):
        resp = agent.get("/health-check", headers={"Host": host, "Sec-Fetch-Site": "same-origin"})
        assert resp.status == 200, host
    resp = agent.get("/shutdown", headers=listed)
    assert resp.status == 200 and resp.json() == {"success": True}
    assert agent.wait_exit() == 0


@opens_urls
def test_without_allowed_origins_every_page_acts_as_before(sandbox):
    exe = sandbox.make_executable()
    sandbox.write_desktop_state({"authedUserIDs": ["u1"], "executablePath": str(exe), "protocol": "torvane-eu"})
    sandbox.set_helper()
    agent = sandbox.start()
    for headers in ({"Origin": "https://evil.example"}, {"Sec-Fetch-Site": "cross-site"},
                    {"Host": "rebind.evil.example", "Sec-Fetch-Site": "same-origin"}):
        assert agent.get("/open-url?user_id=u1&path=x", headers=headers).json() == {"opened": True}
    assert agent.get("/shutdown", headers={"Origin": "null"}).status == 200
    assert agent.wait_exit() == 0


def autostart_state(sandbox):
    """What the login item looks like: the XDG entry's text on Linux, System Events' items on
    macOS."""
    if IS_MACOS:
        return sandbox.login_items()
    entry = sandbox.autostart_entry("ostrel")
    return entry.read_text() if entry.exists() else None


# ---------------------------------------------------------------------------------------------
# Programs of other local users.

def refused_as(uid, port, target, method="GET"):
    """The answer to one request from a program of `uid`, with Connection: close, on a connection
    the agent refuses (see `refused_answer`)."""
    data = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()
    raw, _ = refused_answer(lambda: exchange_as(uid, port, data))
    return parse_response(raw, head_request=(method == "HEAD"))


def refusal_records(agent):
    return [r for r in records(agent.log(), "WARN") if r.startswith("Refused a connection from ")]


def foreign_program(uid):
    """The end of a refusal's record for a program of `uid`: named by uid alone, so that a refusal
    costs no lookup in the user database."""
    return (
        f": a program of uid {uid} made it, and the agent serves only programs of its own user, "
        f"{user_text(os.geteuid())}, and of root"
    )


needs_peer_owners = pytest.mark.skipif(
    IS_MACOS, reason="macOS does not tell who holds a TCP socket: every connection is served there"
)


@needs_other_user
@needs_peer_owners
@needs_system_python
@opens_urls
def test_another_users_program_changes_nothing_while_the_user_is_served(sandbox):
    exe = sandbox.make_executable()
    sandbox.write_desktop_state({"authedUserIDs": ["u1"], "executablePath": str(exe), "protocol": "torvane-eu"})
    sandbox.set_helper()
    agent = sandbox.start()
    entry_before = autostart_state(sandbox)
    targets = ["/open-url?user_id=u1&path=bobs-choice", "/disable-autostart", "/shutdown"]
    for target in targets:
        for method in ("GET", "HEAD"):
            resp = refused_as(NOBODY, agent.port, target, method)
            assert resp.status == 403, (target, method)
            assert resp.header("Connection") == "close"
            assert resp.header("Access-Control-Allow-Origin") == "*"
            assert resp.body == (b"" if method == "HEAD" else f"403 Forbidden ({target})".encode())
    assert agent.alive()
    assert sandbox.helper_calls() == []
    assert autostart_state(sandbox) == entry_before
    refusals = refusal_records(agent)
    assert len(refusals) >= 2 * len(targets)
    assert all(r.endswith(foreign_program(NOBODY)) for r in refusals), refusals
    for target in targets:
        assert any(f" (GET {target.split('?')[0]}): " in r for r in refusals), target
    # The user's own programs are served as ever.
    assert agent.get_json("/open-url?user_id=u1&path=mine") == {"opened": True}
    assert sandbox.helper_calls() == [["torvane-eu://mine"]]
    assert agent.shutdown()[1] == 0


@needs_other_user
@needs_peer_owners
@needs_system_python
def test_an_ordinary_users_agent_serves_root_and_refuses_other_users(sandbox):
    if not reachable_by_others(BINARY):
        pytest.skip(f"other users cannot run {BINARY}")
    open_to_others(sandbox.root)
    hand_over(sandbox.home, sandbox.config)
    agent = sandbox.start(user=(NOBODY, NOBODY))
    # Root can act as any user anyway: its programs are served.
    assert agent.get_json("/health-check")["healthy"] is True
    resp = refused_as(1, agent.port, "/health-check")  # uid 1, another account
    assert (resp.status, resp.text) == (403, "403 Forbidden (/health-check)")
    assert agent.shutdown()[1] == 0


@needs_other_user
@needs_peer_owners
@needs_system_python
def test_another_users_idle_connections_are_closed_at_once(sandbox):
    # Kept open for a minute if they were the user's: only a refusal closes them sooner.
    agent = sandbox.start(env={"OSTREL_HTTP_KEEP_ALIVE": "60"})
    connections = 200
    assert idle_connections_closed_as(NOBODY, agent.port, connections, within=10) == connections
    assert agent.get_json("/health-check")["healthy"] is True
    # Each is recorded without a request (at most ten records a second, then a count).
    refusals = refusal_records(agent)
    assert refusals
    assert all(re.fullmatch(r"Refused a connection from 127\.0\.0\.1:\d+" + re.escape(foreign_program(NOBODY)), r)
               for r in refusals), refusals[:3]
    assert agent.shutdown()[1] == 0


# ---------------------------------------------------------------------------------------------
# Where the system will not say who made a connection.


def answer_as_root(port, data):
    """Every byte that came back on one new connection of the test's own (root's) with `data`."""
    answer = b""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
        try:
            conn.sendall(data)
            while chunk := conn.recv(65536):
                answer += chunk
        except (BrokenPipeError, ConnectionResetError):
            pass
    return answer


DIAGNOSTICS_DENIED = (
    "the kernel's socket diagnostics (NETLINK_SOCK_DIAG) cannot tell it (cannot ask the kernel "
    f"about sockets: {os_error_text(errno.EACCES)})"
)


@needs_peer_owners
@needs_confinement
def test_without_the_kernels_socket_diagnostics_the_socket_tables_tell(sandbox):
    agent = sandbox.spawn(preexec=confine.deny_socket_diagnostics)
    agent.wait_ready()
    # The user's own programs are served; the start says how.
    assert agent.get_json("/health-check")["healthy"] is True
    assert records(agent.log(), "WARN") == [
        "Telling which user's program made each connection from the socket tables /proc/net/tcp "
        f"and /proc/net/tcp6, since {DIAGNOSTICS_DENIED}"
    ]
    assert records(agent.log(), "ERROR") == []
    if can_switch_user() and os.access(SYSTEM_PYTHON, os.X_OK):
        resp = refused_as(NOBODY, agent.port, "/shutdown")
        assert (resp.status, resp.text) == (403, "403 Forbidden (/shutdown)")
        assert agent.alive()
        assert refusal_records(agent)[-1].endswith(foreign_program(NOBODY))
    assert agent.shutdown()[1] == 0


@needs_peer_owners
@needs_confinement
def test_where_nothing_tells_who_made_a_connection_the_start_says_that_every_request_is_refused(sandbox):
    agent = sandbox.spawn(preexec=confine.deny_every_way)
    agent.wait_ready()
    why = (
        "every request will be refused (403 Forbidden): nothing on this system tells which user's "
        "program made a connection, and the agent serves only its own user's programs and root's "
        f"({DIAGNOSTICS_DENIED}; the socket tables /proc/net/tcp and /proc/net/tcp6 cannot tell it "
        f"(cannot read /proc/net/tcp: {os_error_text(errno.ENOENT)}))"
    )
    log = agent.log()
    assert records(log, "ERROR") == [why]
    # Said before the agent says that it listens, and on standard error too.
    assert log.index(why) < log.index("Listening on")
    assert f"ostrel: error: {why}\n" in agent.stderr()
    # The user's own requests too.
    raw, _ = refused_answer(lambda: answer_as_root(agent.port, b"GET /shutdown HTTP/1.1\r\nHost: x\r\n\r\n"))
    resp = parse_response(raw)
    assert (resp.status, resp.text) == (403, "403 Forbidden (/shutdown)")
    assert agent.alive()
    assert re.fullmatch(
        r"Refused a connection from 127\.0\.0\.1:\d+ \(GET /shutdown\): cannot tell which user's "
        r"program made it \(nothing on this system tells it, as the agent found at start\)",
        refusal_records(agent)[-1],
    )
    agent.signal(signal.SIGTERM)
    assert agent.wait_exit() == 0
