"""Start at login: on Linux the XDG autostart entry, on macOS the login item made through System
Events; written at start, switched by the endpoints, never more than one."""

import os
import signal
import time

import pytest

from harness.build import BINARY, IS_MACOS, LOG_NAME, VERSION, linux_only, macos_only
from harness.sandbox import debug_lines
from harness.waiting import in_background

xdg = linux_only("XDG autostart entries, the Linux stand-in for login items")

HEALTHY_ON = {"healthy": True, "currentVersion": VERSION, "autostartEnabled": True}
HEALTHY_OFF = {"healthy": True, "currentVersion": VERSION, "autostartEnabled": False}


def read_entry(path):
    """Keys of the [Desktop Entry] group, with the string escapes of the format undone."""
    lines = path.read_text().splitlines()
    assert "[Desktop Entry]" in lines, lines
    keys = {}
    group = None
    for line in lines:
        if line.startswith("[") and line.endswith("]"):
            group = line[1:-1]
        elif "=" in line and not line.startswith("#") and group == "Desktop Entry":
            key, _, value = line.partition("=")
            assert key.strip() not in keys, f"duplicate key {key}"
            keys[key.strip()] = unescape_string(value.strip())
    return keys


def unescape_string(value):
    out, i = [], 0
    table = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in table:
            out.append(table[value[i + 1]])
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def split_exec(value):
    """Arguments of an Exec value by the quoting rules of desktop entries."""
    args, current, quoted, started, i = [], [], False, False, 0
    while i < len(value):
        c = value[i]
        if quoted:
            if c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
                current.append(value[i + 1])
                i += 1
            elif c == '"':
                quoted = False
            else:
                current.append(c)
        elif c == '"':
            quoted, started = True, True
        elif c == " ":
            if started or current:
                args.append("".join(current))
            current, started = [], False
        else:
            assert c not in "\t\n'\\><~|&;$*?#`", f"reserved character {c!r} outside quotes in {value!r}"
            current.append(c)
        i += 1
    assert not quoted, f"unterminated quote in {value!r}"
    if started or current:
        args.append("".join(current))
    result = []
    for arg in args:
        assert "%" not in arg.replace("%%", ""), f"field code in {arg!r}"
        result.append(arg.replace("%%", "%"))
    return result


def assert_valid_entry(path, executable):
    keys = read_entry(path)
    assert keys.get("Type") == "Application"
    assert keys.get("Name")
    assert keys.get("X-GNOME-Autostart-enabled") == "true"
    assert keys.get("Hidden", "false") == "false"
    assert split_exec(keys["Exec"])[0] == str(executable)
    # Desktops that honour TryExec skip the entry once the program is gone.
    assert keys.get("TryExec") == str(executable)


@xdg
def test_start_registers_the_entry(sandbox):
    agent = sandbox.start()
    entry = sandbox.autostart_entry("ostrel")
    assert entry.exists()
    assert_valid_entry(entry, BINARY.resolve())
    assert sorted(os.listdir(sandbox.config / "autostart")) == ["ostrel.desktop"]
    assert agent.get_json("/health-check") == HEALTHY_ON
    assert sandbox.helper_calls("osascript") == []
    assert sandbox.helper_calls("xdg-open") == []


@xdg
def test_endpoints_switch_the_entry(sandbox):
    agent = sandbox.start()
    entry = sandbox.autostart_entry("ostrel")

    assert agent.get_json("/disable-autostart") == {"success": True}
    assert not entry.exists()
    assert agent.get_json("/health-check") == HEALTHY_OFF

    assert agent.get_json("/enable-autostart") == {"success": True}
    assert_valid_entry(entry, BINARY.resolve())
    assert agent.get_json("/health-check") == HEALTHY_ON

    assert agent.get_json("/enable-autostart?ignored=1") == {"success": True}
    assert sorted(os.listdir(sandbox.config / "autostart")) == ["ostrel.desktop"]
    assert agent.get_json("/health-check") == HEALTHY_ON


@xdg
@pytest.mark.parametrize("method", ["POST", "PUT", "OPTIONS"])
def test_other_methods_do_not_switch_anything(sandbox, method):
    agent = sandbox.start()
    entry = sandbox.autostart_entry("ostrel")
    resp = agent.get("/disable-autostart", method=method)
    assert resp.status == 404
    assert entry.exists()
    assert agent.get_json("/disable-autostart") == {"success": True}
    assert agent.get("/enable-autostart", method=method).status == 404
    assert not entry.exists()


@xdg
def test_health_follows_changes_made_by_hand(sandbox):
    agent = sandbox.start()
    entry = sandbox.autostart_entry("ostrel")
    content = entry.read_text()

    entry.unlink()
    assert agent.get_json("/health-check") == HEALTHY_OFF

    entry.write_text(content.rstrip("\n") + "\nHidden=true\n")
    assert agent.get_json("/health-check") == HEALTHY_OFF

    entry.write_text(content)
    assert agent.get_json("/health-check") == HEALTHY_ON


@xdg
def test_fifo_at_the_entry_path_holds_no_request(sandbox):
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "debug"})
    entry = sandbox.autostart_entry("ostrel")
    entry.unlink()
    os.mkfifo(entry)
    mark = agent.log_mark()
    # More checks at once than the agent has worker threads: a read that waits would park them all.
    checks = [in_background(agent.get, "/health-check", "GET", None, 10) for _ in range(6)]
    for check in checks:
        check.thread.join(30)
        assert check.error is None, check.error
        assert check.result.json() == HEALTHY_OFF
    assert agent.get_json("/can-open") == {"canOpen": False}
    reasons = [line for line in debug_lines(agent.log_since(mark)) if "autostart" in line]
    assert reasons[0] == (
        f"error while checking whether autostart is enabled: cannot read autostart entry {entry}: "
        "not a regular file (a FIFO)"
    )
    # The endpoints replace or remove whatever is at the path.
    assert agent.get_json("/enable-autostart") == {"success": True}
    assert agent.get_json("/health-check") == HEALTHY_ON
    agent.signal(signal.SIGTERM)
    assert agent.wait_exit() == 0
    assert "[app][INFO] OK ....." in agent.log()


@xdg
def test_oversized_entry_is_not_read(sandbox):
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "debug"})
    entry = sandbox.autostart_entry("ostrel")
    with open(entry, "r+b") as f:
        f.truncate(100 * 1024 * 1024)  # sparse: costs no disk, but reading it whole would cost memory
    mark = agent.log_mark()
    assert agent.get_json("/health-check") == HEALTHY_OFF
    assert debug_lines(agent.log_since(mark)) == [
        f"error while checking whether autostart is enabled: cannot read autostart entry {entry}: "
        "too large: 104857600 bytes, at most 65536 are accepted"
    ]
    assert agent.get_json("/disable-autostart") == {"success": True}
    assert not entry.exists()


@xdg
def test_every_start_registers_again(sandbox):
    # A hidden entry left from before is renewed at start.
    (sandbox.config / "autostart").mkdir()
    sandbox.autostart_entry("ostrel").write_text(
        "[Desktop Entry]\nType=Application\nName=old\nExec=/nowhere\nHidden=true\n"
    )
    agent = sandbox.start()
    assert_valid_entry(sandbox.autostart_entry("ostrel"), BINARY.resolve())
    assert agent.get_json("/health-check") == HEALTHY_ON
    assert agent.get_json("/disable-autostart") == {"success": True}
    agent.shutdown()
    assert not sandbox.autostart_entry("ostrel").exists()

    agent = sandbox.start()
    assert sandbox.autostart_entry("ostrel").exists()
    assert agent.get_json("/health-check") == HEALTHY_ON


@xdg
def test_an_entry_without_try_exec_gets_it_at_start(sandbox):
    # Written by an earlier version: it starts this program but names nothing to TryExec.
    (sandbox.config / "autostart").mkdir()
    entry = sandbox.autostart_entry("ostrel")
    entry.write_text(f'[Desktop Entry]\nType=Application\nName=ostrel\nExec="{BINARY.resolve()}"\n')
    agent = sandbox.start()
    assert_valid_entry(entry, BINARY.resolve())
    assert agent.get_json("/health-check") == HEALTHY_ON


@xdg
def test_default_config_folder_is_under_home(sandbox):
    agent = sandbox.start(unset=("XDG_CONFIG_HOME",))
    entry = sandbox.home / ".config" / "autostart" / "ostrel.desktop"
    assert entry.exists()
    assert not (sandbox.config / "autostart").exists()
    assert agent.get_json("/health-check") == HEALTHY_ON


ITEM_NAMES = [
    # (executable relative to the root, item name, executable registered (None: a bundle folder))
    ("bin/ostrel", "ostrel", "bin/ostrel"),
    ("bin/my agent", "my agent", "bin/my agent"),
    ("apps/TorvaneEuropeOstrel.app/Contents/MacOS/TorvaneEuropeOstrel", "TorvaneEuropeOstrel", None),
    (
        "apps/Other.app/Contents/MacOS/TorvaneEuropeOstrel",
        "TorvaneEuropeOstrel",
        "apps/Other.app/Contents/MacOS/TorvaneEuropeOstrel",
    ),
    ("apps/ostrel.app/Contents/MacOS/ostrel", "ostrel", "apps/ostrel.app/Contents/MacOS/ostrel"),
]


@xdg
@pytest.mark.parametrize("exe,item,registered", ITEM_NAMES, ids=[c[0] for c in ITEM_NAMES])
def test_item_name_follows_the_executable(sandbox, exe, item, registered):
    binary = sandbox.install_binary(exe)
    agent = sandbox.start(binary=binary)
    entry = sandbox.autostart_entry(item)
    assert sorted(os.listdir(sandbox.config / "autostart")) == [f"{item}.desktop"]
    if registered:
        assert_valid_entry(entry, (sandbox.root / registered).resolve())
    else:
        assert str((sandbox.root / "apps" / "TorvaneEuropeOstrel.app").resolve()) in entry.read_text()
    assert agent.get_json("/health-check") == HEALTHY_ON
    assert agent.get_json("/disable-autostart") == {"success": True}
    assert not entry.exists()


@xdg
def test_registered_path_is_canonical(sandbox):
    real = sandbox.install_binary("real/ostrel")
    (sandbox.root / "via").symlink_to(sandbox.root / "real")
    sandbox.start(binary=sandbox.root / "via" / ".." / "via" / "ostrel")
    assert_valid_entry(sandbox.autostart_entry("ostrel"), real.resolve())


@xdg
@pytest.mark.parametrize(
    "folder",
    ["with space", 'quote " and \' too', "dollar $HOME `tick`", "back\\slash", "percent %f %%", "semi;amp&"],
)
def test_exec_line_quotes_any_path(sandbox, folder):
    binary = sandbox.install_binary(f"{folder}/ostrel")
    agent = sandbox.start(binary=binary)
    assert_valid_entry(sandbox.autostart_entry("ostrel"), binary.resolve())
    assert agent.get_json("/health-check") == HEALTHY_ON


@xdg
@pytest.mark.parametrize(
    "level,error_written,ready_written",
    [("info", True, True), ("error", True, False), ("debug", True, True), ("off", False, False)],
)
def test_failed_registration_is_logged_and_survived(sandbox, level, error_written, ready_written):
    (sandbox.config / "autostart").write_text("a file where the folder should be")
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": level})
    assert agent.get_json("/health-check") == HEALTHY_OFF
    assert agent.get_json("/can-open") == {"canOpen": False}
    mark = agent.log_mark()
    assert agent.get_json("/enable-autostart") == {"success": False}
    after = agent.log_since(mark)
    resp, status = agent.shutdown()
    assert status == 0

    log = agent.log()
    marker = "[ostrel::application][ERROR] error while enabling auto launch: "
    assert (log.count(marker) == 1) == error_written, log
    if error_written:
        reason = log.split(marker, 1)[1].splitlines()[0]
        assert reason.strip()
    assert ("[app][INFO] App Ready!" in log) == ready_written
    if level == "debug":
        lines = debug_lines(after)
        assert len(lines) == 1 and lines[0].startswith("error while enabling autostart: "), lines
    assert (sandbox.config / "autostart").read_text() == "a file where the folder should be"


@xdg
def test_deleted_executable_cannot_be_registered_but_can_be_removed(sandbox):
    binary = sandbox.install_binary("bin/ostrel")
    agent = sandbox.start(binary=binary, env={"OSTREL_LOG_LEVEL": "debug"})
    binary.unlink()

    mark = agent.log_mark()
    assert agent.get_json("/enable-autostart") == {"success": False}
    assert debug_lines(agent.log_since(mark)) == ["error while enabling autostart: app path does not exist"]

    assert agent.get_json("/disable-autostart") == {"success": True}
    assert not sandbox.autostart_entry("ostrel").exists()
    assert agent.get_json("/health-check") == HEALTHY_OFF


@xdg
def test_unwritable_autostart_folder_reports_false(sandbox):
    if os.geteuid() == 0:
        pytest.skip("permission bits do not bind root")
    agent = sandbox.start()
    folder = sandbox.config / "autostart"
    assert agent.get_json("/disable-autostart") == {"success": True}
    folder.chmod(0o500)
    try:
        assert agent.get_json("/enable-autostart") == {"success": False}
        assert agent.get_json("/health-check") == HEALTHY_OFF
    finally:
        folder.chmod(0o755)


@xdg
def test_logs_of_the_bundle_go_beside_it(sandbox):
    binary = sandbox.install_binary("apps/TorvaneEuropeOstrel.app/Contents/MacOS/TorvaneEuropeOstrel")
    agent = sandbox.start(binary=binary, unset=("OSTREL_LOCATION_BASE_PATH",))
    agent.wait_for_log("App Ready!", path=sandbox.root / "apps" / "logs" / LOG_NAME)
    assert sandbox.autostart_entry("TorvaneEuropeOstrel").exists()


@xdg
def test_entry_that_starts_this_agent_is_left_alone(sandbox):
    agent = sandbox.start()
    agent.shutdown()
    entry = sandbox.autostart_entry("ostrel")
    # Edited by hand, still starting this agent: kept as it is at the next starts.
    edited = entry.read_text() + "Comment=kept by hand\n"
    entry.write_text(edited)
    inode = entry.stat().st_ino
    for _ in range(2):
        agent = sandbox.start()
        assert agent.get_json("/enable-autostart") == {"success": True}
        assert agent.get_json("/health-check") == HEALTHY_ON
        agent.shutdown()
    assert entry.read_text() == edited
    assert entry.stat().st_ino == inode
    assert sorted(os.listdir(sandbox.config / "autostart")) == ["ostrel.desktop"]


@xdg
def test_entry_of_another_copy_is_replaced(sandbox):
    old = sandbox.install_binary("old/ostrel")
    sandbox.start(binary=old).shutdown()
    entry = sandbox.autostart_entry("ostrel")
    assert_valid_entry(entry, old.resolve())

    agent = sandbox.start()
    assert_valid_entry(entry, BINARY.resolve())
    assert sorted(os.listdir(sandbox.config / "autostart")) == ["ostrel.desktop"]
    assert agent.get_json("/health-check") == HEALTHY_ON


# macOS: the login items of System Events, faked by a stand-in that keeps them in a file.

login_items = macos_only("login items are made through System Events")
BUNDLE = BINARY.resolve().parents[2] if IS_MACOS else None  # .../TorvaneEuropeOstrel.app
PRODUCT_ITEM = "TorvaneEuropeOstrel"


def made_items(sandbox):
    return [call for call in sandbox.helper_calls("osascript") if "make login item" in call[-1]]


@login_items
def test_login_item_stays_single_over_many_starts(sandbox):
    for start in range(3):
        agent = sandbox.start()
        assert agent.get_json("/health-check") == HEALTHY_ON
        assert agent.get_json("/enable-autostart") == {"success": True}
        agent.shutdown()
        # Only the first start makes the item; the others find it.
        assert len(made_items(sandbox)) == 1, start
    assert sandbox.login_items() == [{"name": PRODUCT_ITEM, "path": str(BUNDLE), "hidden": False}]


@login_items
@pytest.mark.parametrize(
    "before",
    [
        [{"name": PRODUCT_ITEM, "path": "/Users/me/Downloads/TorvaneEuropeOstrel.app", "hidden": False}],
        [{"name": PRODUCT_ITEM, "path": str(BUNDLE), "hidden": False}] * 2,
        [
            {"name": "Mail", "path": "/System/Applications/Mail.app", "hidden": False},
            {"name": PRODUCT_ITEM, "path": "/Applications/TorvaneEuropeOstrel.app", "hidden": True},
            {"name": PRODUCT_ITEM, "path": str(BUNDLE), "hidden": False},
        ],
    ],
    ids=["another copy", "duplicates", "among others"],
)
def test_other_or_duplicate_items_are_replaced_by_one(sandbox, before):
    sandbox.set_login_items(before)
    agent = sandbox.start()
    assert agent.get_json("/health-check") == HEALTHY_ON
    others = [item for item in before if item["name"] != PRODUCT_ITEM]
    assert sandbox.login_items() == others + [{"name": PRODUCT_ITEM, "path": str(BUNDLE), "hidden": False}]


@login_items
def test_endpoints_switch_the_login_item(sandbox):
    agent = sandbox.start()
    assert agent.get_json("/disable-autostart") == {"success": True}
    assert sandbox.login_items() == []
    assert agent.get_json("/health-check") == HEALTHY_OFF
    assert agent.get_json("/disable-autostart") == {"success": True}  # none left is what was asked
    assert agent.get_json("/enable-autostart") == {"success": True}
    assert agent.get_json("/enable-autostart") == {"success": True}
    assert [item["path"] for item in sandbox.login_items()] == [str(BUNDLE)]
    assert agent.get_json("/health-check") == HEALTHY_ON


@login_items
@pytest.mark.parametrize("none_left", ["deletes nothing", "cannot get"])
def test_disable_removes_every_item_of_the_name(sandbox, none_left):
    if none_left == "cannot get":
        (sandbox.fakebin / "delete-none-fails").write_text("")
    agent = sandbox.start()
    mail = {"name": "Mail", "path": "/System/Applications/Mail.app", "hidden": False}
    ours = {"name": PRODUCT_ITEM, "path": str(BUNDLE), "hidden": False}
    sandbox.set_login_items([ours, mail, ours, {**ours, "path": "/Users/me/TorvaneEuropeOstrel.app"}])
    assert agent.get_json("/disable-autostart") == {"success": True}
    assert sandbox.login_items() == [mail]
    assert agent.get_json("/disable-autostart") == {"success": True}
    assert agent.get_json("/health-check") == HEALTHY_OFF


@login_items
def test_denied_automation_is_explained_once_and_answers_stay(sandbox):
    (sandbox.fakebin / "automation-denied").write_text("")
    agent = sandbox.start()
    for _ in range(3):
        assert agent.get_json("/health-check") == HEALTHY_OFF
    assert agent.get_json("/enable-autostart") == {"success": False}
    assert agent.get_json("/disable-autostart") == {"success": False}
    agent.shutdown()
    log = agent.log()
    assert log.count("[ostrel::application][ERROR] error while enabling auto launch: "
                     "failed to execute apple script with status 1") == 1, log
    explained = [line for line in log.splitlines() if "(error -1743)" in line]
    assert len(explained) == 1, log
    assert "System Settings › Privacy & Security › Automation" in explained[0]
    assert f"System Events under {PRODUCT_ITEM}" in explained[0]
    assert sandbox.login_items() == []


@login_items
def test_a_pending_automation_question_leaves_pages_an_agent(sandbox):
    # A first start: macOS holds every System Events script until the user answers its question.
    pending = sandbox.fakebin / "automation-pending"
    pending.write_text("")
    agent = sandbox.start()
    # The service runs; the health check answers without a script while the item is being made.
    assert agent.get_json("/health-check") == HEALTHY_OFF
    assert agent.get_json("/can-open?user_id=u1") == {"canOpen": False}
    # A page's change waits for the start-up registration, so that it is not undone by it.
    disabled = in_background(agent.get_json, "/disable-autostart")
    time.sleep(0.5)
    assert disabled.result is None and disabled.error is None
    pending.unlink()
    disabled.thread.join(60)
    assert disabled.result == {"success": True}, disabled.error
    assert len(made_items(sandbox)) == 1
    assert sandbox.login_items() == []
    assert agent.get_json("/health-check") == HEALTHY_OFF
    agent.shutdown()
    assert "[app][INFO] Still making the login item (macOS may be asking whether " in agent.log()
