"""The log never stops the agent, never stalls it and keeps whole records: a logs folder that cannot
be written moves the log to the user's own folder (or to standard output alone); a standard output
nobody reads never holds a request or the stop; one agent at a time looks after a log file; the
file is bounded while running; a record is written whole or not at all; text from settings and the
environment cannot split a record."""

import contextlib
import errno
import os
import pwd
import re
import resource
import signal
import threading

import pytest

from harness.build import BINARY, IS_MACOS, LOG_NAME, PRODUCT, VERSION, linux_only
from harness.http_client import free_port, raw_exchange
from harness.sandbox import LINE_RE, mode_of, os_error_text
from harness.users import NOBODY, hand_over, needs_other_user, open_to_others, reachable_by_others
from harness.waiting import wait_until

# The most the log file may hold while the agent runs.
RUNNING_BOUND = 4 * 1024 * 1024


def whole_records(text):
    """The records of a log text, each a whole line of the agent's; nothing reaches a terminal."""
    assert "\x1b" not in text
    assert text == "" or text.endswith("\n"), text[-200:]
    records = [LINE_RE.match(line) for line in text.splitlines()]
    bad = [line for line, m in zip(text.splitlines(), records, strict=True) if m is None]
    assert bad == [], bad[:3]
    return records


def messages(text, level=None):
    return [m.group(9) for m in whole_records(text) if level is None or m.group(8) == level]


def user_logs_folder_text(home):
    """The per-user logs folder as the agent names it for HOME `home` (XDG_STATE_HOME unset)."""
    if IS_MACOS:
        return f"{home}/Library/Logs/{PRODUCT}"
    return f"{home}/.local/state/ostrel"


def refuse_every_user(sandbox):
    """Desktop state that makes /can-open write one DEBUG record per request, naming the user."""
    exe = sandbox.make_executable()
    sandbox.write_desktop_state({"executablePath": str(exe), "authedUserIDs": []})


def ask_can_open(conn, user_id):
    resp = conn.request("GET", f"/can-open?user_id={user_id}")
    assert resp.status == 200 and resp.json() == {"canOpen": False}, resp


# ---------------------------------------------------------------------------------------------
# A logs folder that cannot be written.


def prepare_for_nobody(sandbox):
    """The sandbox as an ordinary user meets it: the location base stays root's and read-only, the
    home and the settings folder are the user's own."""
    if not reachable_by_others(BINARY):
        pytest.skip(f"other users cannot run {BINARY}")
    open_to_others(sandbox.root)
    hand_over(sandbox.home, sandbox.config)


USER_FOLDERS = [
    # (id, XDG_STATE_HOME ({home} is the sandbox's HOME), folder of the log below HOME)
    ("state folder by default", None, ".local/state/ostrel"),
    ("XDG_STATE_HOME", "{home}/xdg-state", "xdg-state/ostrel"),
    ("relative XDG_STATE_HOME is ignored", "xdg-state", ".local/state/ostrel"),
]


@needs_other_user
@pytest.mark.parametrize("state_home,folder", [c[1:] for c in USER_FOLDERS], ids=[c[0] for c in USER_FOLDERS])
def test_read_only_base_moves_the_log_to_the_users_folder(sandbox, state_home, folder):
    prepare_for_nobody(sandbox)
    env = {"XDG_STATE_HOME": state_home.format(home=sandbox.home)} if state_home else {}
    agent = sandbox.start(env=env, user=(NOBODY, NOBODY))
    assert agent.get_json("/health-check")["healthy"] is True
    log_file = sandbox.home / folder / LOG_NAME
    agent.wait_for_log("Listening on", path=log_file)
    assert agent.shutdown()[1] == 0

    assert not (sandbox.root / "logs").exists()
    text = agent.log(path=log_file)
    first = whole_records(text)[0]
    assert (first.group(7), first.group(8)) == ("app", "ERROR")
    assert first.group(9) == (
        f"cannot create logs folder {sandbox.root}/logs: {os_error_text(errno.EACCES)}; "
        f"logging to {log_file} instead"
    )
    assert f"(version {VERSION}, log {os.path.realpath(log_file)}, no settings file)" in text
    assert "OK ....." in text
    assert agent.stdout() == text
    # The folder the agent made holds the user's requests: for the user alone.
    assert mode_of(log_file.parent) == 0o700
    assert os.stat(log_file).st_uid == NOBODY


def opens_with_a_reader(path):
    os.mkfifo(path)
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)


def file_in_place_of_the_folder(sandbox):
    (sandbox.root / "logs").write_text("not a folder")


WRONG_KINDS = [
    # (id, makes the obstacle and returns a descriptor to close or None, the reason named)
    ("file where the logs folder should be", file_in_place_of_the_folder, os_error_text(errno.ENOTDIR)),
    ("fifo without a reader", lambda s: os.mkfifo(s.log_path), "not a regular file (a FIFO)"),
    ("fifo with a reader", lambda s: opens_with_a_reader(s.log_path), "not a regular file (a FIFO)"),
    ("link to a device", lambda s: os.symlink("/dev/null", s.log_path), "a symbolic link, which is not followed"),
    ("folder", lambda s: os.mkdir(s.log_path), os_error_text(errno.EISDIR)),
]


@pytest.mark.parametrize("make,reason", [c[1:] for c in WRONG_KINDS], ids=[c[0] for c in WRONG_KINDS])
def test_log_path_of_the_wrong_kind_moves_the_log_to_the_users_folder(sandbox, make, reason):
    if make is not file_in_place_of_the_folder:
        sandbox.log_path.parent.mkdir()
    reader = make(sandbox)
    try:
        agent = sandbox.start()
        assert agent.get_json("/health-check")["healthy"] is True
        agent.wait_for_log("Listening on", path=sandbox.user_log_path)
        assert agent.shutdown()[1] == 0
    finally:
        if reader is not None:
            os.close(reader)
    first = whole_records(agent.log(path=sandbox.user_log_path))[0]
    assert (first.group(7), first.group(8)) == ("app", "ERROR")
    assert first.group(9) == (
        f"cannot open log file {sandbox.log_path}: {reason}; logging to {sandbox.user_log_path} instead"
    )
    # What stood in the way is left as it was.
    if make is file_in_place_of_the_folder:
        assert (sandbox.root / "logs").read_text() == "not a folder"
    else:
        assert not sandbox.log_path.is_file()


# ---------------------------------------------------------------------------------------------
# A logs folder that others can write: the log must not become one of the user's other files.

# A file of the user's that a planted log would cut to nothing (the size of the one it cut).
PRECIOUS = ("precious line\n" * 7778).encode()


def shared_logs_folder(sandbox, mode):
    folder = sandbox.log_path.parent
    folder.mkdir()
    folder.chmod(mode)
    return folder


def plant_link(sandbox):
    """Another user's link in a shared, sticky logs folder, named as the log, to a file of the
    user's. (Some kernels refuse to create through another user's link in a sticky folder before
    the agent's own rule says no.)"""
    folder = shared_logs_folder(sandbox, 0o1777)
    sandbox.log_path.symlink_to(sandbox.root / "precious")
    os.chown(sandbox.log_path, NOBODY, NOBODY, follow_symlinks=False)
    return folder, (
        "cannot open log file {log}: a symbolic link, which is not followed",
        f"cannot open log file {{log}}: {os_error_text(errno.EACCES)}",
    )


def plant_own_link(sandbox):
    """The user's own link: never followed either, whatever it points at."""
    folder = shared_logs_folder(sandbox, 0o700)
    sandbox.log_path.symlink_to(sandbox.root / "precious")
    return folder, "cannot open log file {log}: a symbolic link, which is not followed"


def plant_hard_link(sandbox):
    folder = shared_logs_folder(sandbox, 0o1777)
    os.link(sandbox.root / "precious", sandbox.log_path)
    return folder, (
        "cannot use log file {log}: it has 2 names (hard links), and starting it over would cut "
        "the file under the others too"
    )


def plant_own_file(sandbox):
    """Another user's log, made first, that they could read and hold."""
    folder = shared_logs_folder(sandbox, 0o1777)
    sandbox.log_path.write_bytes(PRECIOUS)
    sandbox.log_path.chmod(0o666)
    os.chown(sandbox.log_path, NOBODY, NOBODY)
    return folder, (
        f"cannot use log file {{log}}: it belongs to {user_text(NOBODY)}, not to the user running "
        f"the agent, {user_text(os.geteuid())}"
    )


def open_folder(sandbox):
    """A logs folder others may write, without the sticky bit: anyone may replace the log."""
    folder = shared_logs_folder(sandbox, 0o777)
    sandbox.log_path.write_bytes(PRECIOUS)
    return folder, (
        "cannot use logs folder {folder}: it has mode 0777, so others could replace the log in it; "
        "let only its owner write it: chmod go-w '{folder}'"
    )


SHARED_FOLDERS = [
    # (id, makes the folder and what is in it, returns the folder and the reason named)
    ("another user's link to the user's file", plant_link),
    ("a link of the user's own", plant_own_link),
    ("a hard link to the user's file", plant_hard_link),
    ("another user's log made first", plant_own_file),
    ("a folder others may write", open_folder),
]


@needs_other_user
@pytest.mark.parametrize("plant", [c[1] for c in SHARED_FOLDERS], ids=[c[0] for c in SHARED_FOLDERS])
def test_a_log_others_could_have_planted_is_not_used(sandbox, plant):
    precious = sandbox.root / "precious"
    precious.write_bytes(PRECIOUS)
    folder, reason = plant(sandbox)
    before = sandbox.log_path.read_bytes() if sandbox.log_path.is_file() else None
    agent = sandbox.start()
    agent.wait_for_log("Listening on", path=sandbox.user_log_path)
    assert agent.shutdown()[1] == 0
    first = whole_records(agent.log(path=sandbox.user_log_path))[0]
    assert (first.group(7), first.group(8)) == ("app", "ERROR")
    reasons = reason if isinstance(reason, tuple) else (reason,)
    assert first.group(9) in [
        f"{r.format(log=sandbox.log_path, folder=folder)}; logging to {sandbox.user_log_path} instead" for r in reasons
    ]
    # Nothing it found there was cut or written to.
    assert precious.read_bytes() == PRECIOUS
    if before is not None:
        assert sandbox.log_path.read_bytes() == before


def user_text(uid):
    try:
        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except KeyError:
        return f"uid {uid}"


NOWHERE = [
    # (id, HOME: "file" for a regular file, None for unset; the reason the per-user folder failed)
    (
        "per-user folder blocked",
        "file",
        lambda home: f"cannot create logs folder {user_logs_folder_text(home)}: {os_error_text(errno.ENOTDIR)}",
    ),
    ("no HOME", None, lambda home: "no per-user logs folder: "),
]


@pytest.mark.parametrize("home,reason", [c[1:] for c in NOWHERE], ids=[c[0] for c in NOWHERE])
def test_nothing_writable_logs_to_standard_output_alone(sandbox, home, reason):
    file_in_place_of_the_folder(sandbox)
    home_path = sandbox.root / "home-file"
    home_path.write_text("")
    agent = sandbox.start(env={"HOME": str(home_path) if home else None})
    assert agent.get_json("/health-check")["healthy"] is True
    wait_until(lambda: "Listening on" in agent.stdout(), 30, what="the listening record")
    assert agent.shutdown()[1] == 0

    text = agent.stdout()
    first = whole_records(text)[0]
    assert (first.group(7), first.group(8)) == ("app", "ERROR")
    assert first.group(9).startswith(
        f"cannot open log file {sandbox.log_path}: {os_error_text(errno.ENOTDIR)}; {reason(home_path)}"
    )
    assert first.group(9).endswith("; logging to standard output alone")
    assert f"(version {VERSION}, no log file, no settings file)" in text
    assert text.endswith("[app][INFO] OK .....\n")


# ---------------------------------------------------------------------------------------------
# A standard output nobody reads.

# Records of about 4 KB each, far more of them than a pipe and the agent's queue hold.
FLOOD = 150
LONG_ID = "y" * 4000


def start_with_stdout_pipe(sandbox):
    """An agent at debug level whose standard output is a pipe; returns it and the pipe's reading
    end, which the caller holds open and closes."""
    refuse_every_user(sandbox)
    reader, writer = os.pipe()
    try:
        agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "debug"}, stdout=writer)
    except BaseException:
        os.close(reader)
        raise
    finally:
        os.close(writer)
    return agent, reader


@pytest.mark.parametrize("stop", ["SIGTERM", "/shutdown"])
def test_standard_output_nobody_reads_never_stalls_the_agent(sandbox, stop):
    agent, reader = start_with_stdout_pipe(sandbox)
    try:
        with agent.connect() as conn:
            for i in range(FLOOD):
                ask_can_open(conn, f"{LONG_ID}{i}")
        if stop == "SIGTERM":
            agent.signal(signal.SIGTERM)
            status = agent.wait_exit()
        else:
            status = agent.shutdown()[1]
        assert status == 0
    finally:
        os.close(reader)  # on failure, lets a stuck agent go
    log = agent.log()
    assert len([m for m in messages(log, "DEBUG") if m.endswith(") is not authed")]) == FLOOD
    assert log.endswith("[app][INFO] OK .....\n")


def test_standard_output_says_how_many_records_it_left_out(sandbox):
    agent, reader = start_with_stdout_pipe(sandbox)
    seen = []

    def read_to_the_end():
        while chunk := os.read(reader, 65536):
            seen.append(chunk)

    try:
        with agent.connect() as conn:
            for i in range(FLOOD):
                ask_can_open(conn, f"{LONG_ID}{i}")
            # The reader comes back; records that follow are written once the queue has room.
            thread = threading.Thread(target=read_to_the_end, daemon=True)
            thread.start()
            extra = 0

            def one_more_shows_the_gap():
                nonlocal extra
                extra += 1
                ask_can_open(conn, f"after-{extra}")
                return b"standard output could not keep up: " in b"".join(seen)

            wait_until(one_more_shows_the_gap, 30, interval=0.1, what="the line about the gap")
        assert agent.shutdown()[1] == 0
        thread.join(30)
    finally:
        os.close(reader)
    text = b"".join(seen).decode()
    written = [m for m in messages(text, "DEBUG") if m.endswith(") is not authed")]
    left_out = [
        int(n) for n in re.findall(r"\]\[app\]\[[A-Z]+\] standard output could not keep up: (\d+) records? left out\n", text)
    ]
    assert left_out and all(n > 0 for n in left_out)
    assert len(written) + sum(left_out) == FLOOD + extra
    assert text.endswith("[app][INFO] OK .....\n")
    assert len([m for m in messages(agent.log(), "DEBUG") if m.endswith(") is not authed")]) == FLOOD + extra


# ---------------------------------------------------------------------------------------------
# One agent per log file; the file's size while running; whole records.


def test_second_agent_leaves_the_running_agents_log_alone(sandbox):
    first = sandbox.start()
    first.wait_for_log("App Ready!")
    first.wait_for_log("Listening on")
    padding = ("x" * 99 + "\n") * 500  # 50,000 bytes: over the start-up limit
    with open(sandbox.log_path, "a") as f:
        f.write(padding)
    inode = sandbox.log_path.stat().st_ino

    second = sandbox.run_to_exit()
    # The first agent is this user's: the second start ends without failing (where the system
    # tells whose the port is; macOS does not).
    assert second.proc.returncode == (1 if IS_MACOS else 0)
    assert sandbox.log_path.stat().st_ino == inode
    text = sandbox.log_path.read_text()
    assert padding in text
    # The second agent appended its own records, the shared file named first.
    after = messages(text.split(padding, 1)[1])
    assert after[0] == (
        f"the log file {sandbox.log_path} is held by another running agent: appending to it "
        "without starting it over"
    )
    assert any(m.startswith(("ostrel (version ", "Port ")) for m in after), after

    # The running agent still writes to the file at the path.
    raw_exchange(first.port, b"NOT HTTP\r\n\r\n")
    assert first.shutdown()[1] == 0
    text = sandbox.log_path.read_text()
    assert "[ostrel::http][ERROR] Bad incoming request: " in text.split(padding, 1)[1]
    assert text.endswith("[app][INFO] OK .....\n")

    # Nobody holds it now: the next start begins it anew, in place.
    third = sandbox.start()
    third.wait_for_log("App Ready!")
    assert "x" * 99 not in sandbox.log_path.read_text()
    assert sandbox.log_path.stat().st_ino == inode
    assert third.shutdown()[1] == 0


def test_log_file_starts_over_at_its_bound_while_running(sandbox):
    refuse_every_user(sandbox)
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "debug"})
    agent.wait_for_log("App Ready!")
    record_size = 7000
    started_over_at = None
    with agent.connect() as conn:
        size = sandbox.log_path.stat().st_size
        for i in range(2 * RUNNING_BOUND // record_size):
            ask_can_open(conn, f"{i:05}" + "b" * record_size)
            previous, size = size, sandbox.log_path.stat().st_size
            if size < previous:
                started_over_at = i
                break
            assert size <= RUNNING_BOUND
        assert started_over_at is not None, "the file never started over"
        ask_can_open(conn, "next")
    assert agent.shutdown()[1] == 0

    assert sandbox.log_path.stat().st_size <= RUNNING_BOUND
    records = messages(sandbox.log_path.read_text())
    assert records[0] == f"the log file started over: it reached its limit of {RUNNING_BOUND} bytes"
    assert records[1].startswith(f"user ({started_over_at:05}bbb")
    assert records[2:] == ["user (next) is not authed", "OK ....."]


@pytest.mark.parametrize("agents", [2, 3], ids=["two agents", "three agents"])
def test_one_bound_for_the_log_file_whatever_the_number_of_agents_writing_it(sandbox, agents):
    # Agents on one location base, each on a port of its own, write one log file. The first holds
    # it and stays silent; the others are flooded, and keep the file within the bound themselves.
    refuse_every_user(sandbox)
    running = [
        sandbox.start(env={"OSTREL_LOG_LEVEL": "debug", "OSTREL_SERVER_PORT": str(free_port())})
        for _ in range(agents)
    ]
    record_size = 7000
    started_over = 0
    with contextlib.ExitStack() as stack:
        flooded = [stack.enter_context(agent.connect()) for agent in running[1:]]
        size = sandbox.log_path.stat().st_size
        for i in range(2 * RUNNING_BOUND // record_size):
            ask_can_open(flooded[i % len(flooded)], f"{i:05}" + "b" * record_size)
            previous, size = size, sandbox.log_path.stat().st_size
            assert size <= RUNNING_BOUND
            started_over += size < previous
    assert started_over >= 1, "the file never started over"
    for agent in running:
        assert agent.shutdown()[1] == 0

    text = sandbox.log_path.read_text()
    assert len(text.encode()) <= RUNNING_BOUND
    records = messages(text)
    assert records[0] == f"the log file started over: it reached its limit of {RUNNING_BOUND} bytes"
    assert records.count("OK .....") == agents


@linux_only("setting another process's file size limit (prlimit)")
def test_log_file_at_the_file_size_limit_keeps_whole_records(sandbox):
    refuse_every_user(sandbox)
    # Standard output on a device, which knows no file size limit; standard error in a file that
    # the notices below stay well within.
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "debug"}, stdout="/dev/null")
    agent.wait_for_log("Listening on")
    requests = 0
    with agent.connect() as conn:
        for i in range(80):
            ask_can_open(conn, f"fill-{i}-" + "f" * 500)
        size = sandbox.log_path.stat().st_size
        # Room for part of the next record only: each write comes back short.
        resource.prlimit(agent.proc.pid, resource.RLIMIT_FSIZE, (size + 100, resource.RLIM_INFINITY))

        def one_more_failure():
            nonlocal requests
            requests += 1
            ask_can_open(conn, f"cut-{requests}-" + "c" * 300)
            return "similar notices left out\n" in agent.stderr()

        for _ in range(50):
            one_more_failure()
        assert sandbox.log_path.stat().st_size == size
        # Limited per second: the first notice of a later second says how many were left out.
        wait_until(one_more_failure, 30, interval=0.2, what="a count of notices left out")
        assert sandbox.log_path.stat().st_size == size

        resource.prlimit(agent.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        ask_can_open(conn, "after")
    assert agent.shutdown()[1] == 0

    log = agent.log()
    assert "cut-" not in log
    assert messages(log)[-2:] == ["user (after) is not authed", "OK ....."]
    err = agent.stderr()
    notices = err.count("Error performing logging.\n\tattempted to log: user (cut-")
    assert 0 < notices < requests
    assert err.count(f"\tlogging error: {os_error_text(errno.EFBIG)}\n") == notices
    assert re.search(r"^Error performing logging: \d+ similar notices left out$", err, re.M)


# ---------------------------------------------------------------------------------------------
# Text from settings and the environment in records.

ODD_NAME = "odd\nname\x1b[31m\\n"
ODD_ESCAPED = "odd\\nname\\u{1b}[31m\\\\n"


def odd_base(sandbox):
    base = sandbox.root / ODD_NAME
    base.mkdir()
    return base


def test_paths_from_settings_cannot_split_a_record(sandbox):
    base = odd_base(sandbox)
    # The user's own settings file, in a folder the environment names, is in the record too.
    settings = base / ("Library/Application Support/" + PRODUCT if IS_MACOS else "ostrel")
    settings.mkdir(parents=True)
    (settings / "App.toml").write_text('log_level = "info"\n')
    home = {"HOME": str(base)} if IS_MACOS else {"XDG_CONFIG_HOME": str(base)}
    agent = sandbox.start(env={"OSTREL_LOCATION_BASE_PATH": str(base), **home})
    log_file = base / "logs" / LOG_NAME
    agent.wait_for_log("Listening on", path=log_file)
    assert agent.shutdown()[1] == 0
    shown = f"{os.path.realpath(sandbox.root)}/{ODD_ESCAPED}"
    settings_shown = shown + str(settings)[len(str(base)):]
    for text in (agent.log(path=log_file), agent.stdout()):
        listening = [m for m in messages(text, "INFO") if m.startswith("Listening on")]
        assert listening == [
            f"Listening on http://127.0.0.1:{agent.port} (version {VERSION}, log "
            f"{shown}/logs/{LOG_NAME}, settings from {settings_shown}/App.toml)"
        ]


def test_paths_in_the_fallback_record_cannot_split_it(sandbox):
    base = odd_base(sandbox)
    (base / "logs").write_text("")
    agent = sandbox.start(env={"OSTREL_LOCATION_BASE_PATH": str(base)})
    agent.wait_for_log("Listening on", path=sandbox.user_log_path)
    assert agent.shutdown()[1] == 0
    first = messages(agent.log(path=sandbox.user_log_path))[0]
    assert first.startswith(f"cannot open log file {sandbox.root}/{ODD_ESCAPED}/logs/{LOG_NAME}: ")


@linux_only("the XDG autostart folder")
def test_paths_in_a_failed_login_item_record_cannot_split_it(sandbox):
    config = sandbox.root / ODD_NAME
    config.write_text("")  # a file where the settings folder should be: no autostart entry
    agent = sandbox.start(env={"XDG_CONFIG_HOME": str(config), "OSTREL_LOG_LEVEL": "debug"})
    agent.get("/enable-autostart")
    assert agent.shutdown()[1] == 0
    records = [m.group(7, 8, 9) for m in whole_records(agent.log())]
    failures = [r for r in records if "cannot create autostart folder" in r[2]]
    assert [r[:2] for r in failures] == [("ostrel::application", "ERROR"), ("app", "DEBUG")]
    for _, _, message in failures:
        assert f"{sandbox.root}/{ODD_ESCAPED}/autostart" in message


def test_settings_text_in_a_refused_http_setting_cannot_split_the_record(sandbox):
    forged = "1.2\n[2024-01-01][00:00:00][app][INFO] forged\x1b[2J"
    agent = sandbox.run_to_exit(env={"OSTREL_HTTP_ADDRESS": forged})
    assert agent.proc.returncode == 1
    errors = [m.group(7, 9) for m in whole_records(agent.log()) if m.group(8) == "ERROR"]
    assert errors == [
        (
            "ostrel::http",
            'Configuration: address: expected an IP address, found "1.2\\n[2024-01-01][00:00:00][app][INFO] '
            'forged\\u{1b}[2J" (environment variables OSTREL_HTTP_*)',
        ),
        ("app", "Err: failed to extract configuration"),
    ]
