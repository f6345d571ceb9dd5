"""A desktop user's own settings: App.toml and Http.toml in the user's settings folder
($XDG_CONFIG_HOME/ostrel on Linux, ~/Library/Application Support/<product> on macOS) are obeyed
whatever folder the agent starts in, unless the search from the working folder upwards finds a
file; they are judged by the same ownership rule; the start record names the files obeyed."""

import os

import pytest

from harness.build import IS_MACOS, PRODUCT
from harness.http_client import free_port
from harness.sandbox import LINE_RE


def user_folder(sandbox):
    if IS_MACOS:
        return sandbox.home / "Library" / "Application Support" / PRODUCT
    return sandbox.config / "ostrel"


def write_user_file(sandbox, name, text, mode=0o644):
    folder = user_folder(sandbox)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(text)
    path.chmod(mode)
    return path


def listening(agent):
    agent.wait_for_log("Listening on")
    found = [
        m.group(9)
        for m in map(LINE_RE.match, agent.log().splitlines())
        if m and m.group(9).startswith("Listening on")
    ]
    assert len(found) == 1, found
    return found[0]


def settings_named(agent):
    """The files the start record says were obeyed."""
    line = listening(agent)
    if line.endswith(", no settings file)"):
        return []
    return line.split(", settings from ", 1)[1][:-1].split(" and ")


WORKING_FOLDERS = [
    # (id, working folder; {root} is the sandbox root, {home} its HOME)
    ("the sandbox", "{root}"),
    ("a deep folder", "{root}/a/b/c/d"),
    ("the home folder", "{home}"),
    ("the root folder, as a login start on macOS has", "/"),
]


@pytest.mark.parametrize("cwd", [c[1] for c in WORKING_FOLDERS], ids=[c[0] for c in WORKING_FOLDERS])
def test_users_own_files_are_obeyed_from_any_working_folder(sandbox, cwd):
    if os.path.exists("/App.toml") or os.path.exists("/Http.toml"):
        pytest.skip("this machine has a settings file in its root folder")
    cwd = cwd.format(root=sandbox.root, home=sandbox.home)
    os.makedirs(cwd, exist_ok=True)
    port = free_port()
    app = write_user_file(sandbox, "App.toml", f"server_port = {port}\n")
    http = write_user_file(sandbox, "Http.toml", '[global]\nident = "Mine"\n')
    agent = sandbox.start(env={"OSTREL_SERVER_PORT": None}, cwd=cwd, port=port)
    assert agent.get("/health-check").header("Server") == "Mine"
    assert settings_named(agent) == [str(app), str(http)]
    assert agent.shutdown()[1] == 0


def test_a_file_the_search_finds_comes_first(sandbox):
    port, other = free_port(), free_port()
    write_user_file(sandbox, "App.toml", f"server_port = {other}\n")
    write_user_file(sandbox, "Http.toml", '[global]\nident = "Mine"\n')
    work = sandbox.root / "work"
    (work / "below").mkdir(parents=True)
    found = work / "App.toml"
    found.write_text(f"server_port = {port}\n")
    agent = sandbox.start(env={"OSTREL_SERVER_PORT": None}, cwd=work / "below", port=port)
    # Each file is found on its own: the user's Http.toml still counts.
    assert agent.get("/health-check").header("Server") == "Mine"
    assert settings_named(agent) == [str(found), str(user_folder(sandbox) / "Http.toml")]
    assert agent.shutdown()[1] == 0
    assert agent.stderr() == ""


def test_users_own_file_that_others_may_write_is_named_and_passed_over(sandbox):
    app = write_user_file(sandbox, "App.toml", 'log_level = "off"\n', mode=0o666)
    agent = sandbox.start()
    assert settings_named(agent) == []
    warning = f"ostrel: warning: settings file {app} is not used: it belongs to "
    assert agent.stderr().startswith(warning), agent.stderr()
    assert f"chmod go-w '{app}'" in agent.stderr()
    assert agent.shutdown()[1] == 0


def test_bad_setting_in_the_users_file_stops_the_start(sandbox):
    app = write_user_file(sandbox, "App.toml", "server_port = 70000\n")
    agent = sandbox.run_to_exit(env={"OSTREL_SERVER_PORT": None})
    assert agent.proc.returncode == 2
    assert agent.stderr() == (
        f"error while getting configs: server_port: expected a whole number from 1 to 65535, "
        f"found 70000 (TOML file {app})\n"
    )
