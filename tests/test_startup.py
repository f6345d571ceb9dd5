"""Startup: fatal errors, configuration layers and where the agent thinks it is installed."""

import json
import os
import re
import resource
import socket
from pathlib import Path

import pytest

from harness.build import LOG_NAME, linux_only
from harness.http_client import free_port, port_accepts

FATAL_CASES = [
    # (id, environment, files relative to the sandbox root {path: text}, working folder, message)
    ("port out of range", {"OSTREL_SERVER_PORT": "70000"}, {}, ".", "error while getting configs"),
    ("negative port", {"OSTREL_SERVER_PORT": "-1"}, {}, ".", "error while getting configs"),
    ("port as text", {"OSTREL_SERVER_PORT": "abc"}, {}, ".", "error while getting configs"),
    ("fractional port", {"OSTREL_SERVER_PORT": "8080.5"}, {}, ".", "error while getting configs"),
    ("number for a path", {"OSTREL_LOGS_DIR_LOCATION": "2024"}, {}, ".", "error while getting configs"),
    ("boolean for the level", {"OSTREL_LOG_LEVEL": "true"}, {}, ".", "error while getting configs"),
    ("list for the base", {"OSTREL_LOCATION_BASE_PATH": "[1, 2]"}, {}, ".", "error while getting configs"),
    (
        "toml string port",
        {"OSTREL_SERVER_PORT": None},
        {"App.toml": 'server_port = "8080"\n'},
        ".",
        "error while getting configs",
    ),
    ("toml syntax", {}, {"App.toml": "server_port = \n[[[\n"}, ".", "error while getting configs"),
    ("toml not utf-8", {}, {"App.toml": b"log_level = \"\xff\xfe\"\n"}, ".", "error while getting configs"),
    ("toml date for a path", {}, {"App.toml": "logs_dir_location = 2024-01-01\n"}, ".", "error while getting configs"),
    ("toml non-ascii outside a string", {}, {"App.toml": "log_level = \"info\" é\n"}, ".", "error while getting configs"),
    ("toml table header without a name", {}, {"App.toml": "[&]\n"}, ".", "error while getting configs"),
    ("toml time for the level", {}, {"App.toml": "log_level = 07:32:00\n"}, ".", "error while getting configs"),
    (
        "toml nul in a path",
        {},
        {"App.toml": 'logs_dir_location = "logs\\u0000elsewhere"\n'},
        ".",
        "error while getting configs",
    ),
    ("toml over 1 MiB", {}, {"App.toml": "server_port = 1\n" + "#" * (1024 * 1024)}, ".", "error while getting configs"),
    (
        "toml in a parent folder",
        {},
        {"App.toml": "server_port = [1\n", "a/b/.keep": ""},
        "a/b",
        "error while getting configs",
    ),
    (
        "allowed origin with a path",
        {"OSTREL_ALLOWED_ORIGINS": '["https://app.example/"]'},
        {},
        ".",
        "error while getting configs",
    ),
    (
        "allowed origins as text",
        {},
        {"App.toml": 'allowed_origins = "https://app.example"\n'},
        ".",
        "error while getting configs",
    ),
    ("unknown level", {"OSTREL_LOG_LEVEL": "verbose"}, {}, ".", "error while parsing log level"),
    ("empty level", {"OSTREL_LOG_LEVEL": ""}, {}, ".", "error while parsing log level"),
    (
        "configs reported before the level",
        {"OSTREL_SERVER_PORT": "70000", "OSTREL_LOG_LEVEL": "verbose"},
        {},
        ".",
        "error while getting configs",
    ),
]


def place_files(root, files):
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)


@pytest.mark.parametrize("case", FATAL_CASES, ids=[c[0] for c in FATAL_CASES])
def test_fatal_startup_error(sandbox, case):
    _, env, files, cwd, message = case
    place_files(sandbox.root, files)
    agent = sandbox.run_to_exit(env=env, cwd=sandbox.root / cwd)

    assert agent.proc.returncode == 2, agent.stderr()
    lines = agent.stderr().strip().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith(message + ": "), lines
    assert len(lines[0]) > len(message) + 2, "a description follows the message"
    # Nothing of a running agent may exist: no log, no login item, no listener.
    assert agent.stdout() == ""
    assert not (sandbox.root / "logs").exists()
    assert not (sandbox.config / "autostart").exists()
    assert not port_accepts(sandbox.port)


def port_bindable(port):
    """Whether the agent could bind the port now: nothing listens there, and no connection of
    another program holds it in a state that blocks a new listener."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def test_default_port_is_42950(sandbox):
    if port_accepts(42950) or not port_bindable(42950):
        pytest.skip("port 42950 is in use by another program on this machine")
    agent = sandbox.spawn(unset=("OSTREL_SERVER_PORT",))
    agent.wait_ready(port=42950)
    resp = agent.get("/health-check")
    assert resp.header_values("Server") == ["Ostrel"]
    assert agent.shutdown()[1] == 0


@pytest.mark.parametrize("where", [".", "..", "../.."], ids=["working folder", "parent", "grandparent"])
def test_app_toml_found_from_the_working_folder_upwards(sandbox, where):
    work = sandbox.root / "w1" / "w2"
    work.mkdir(parents=True)
    port = free_port()
    (work / where / "App.toml").write_text(f"server_port = {port}\n")
    agent = sandbox.start(cwd=work, unset=("OSTREL_SERVER_PORT",), port=port)
    assert agent.get("/health-check").status == 200


def test_fifo_named_app_toml_is_passed_over(sandbox):
    work = sandbox.root / "w"
    work.mkdir()
    os.mkfifo(work / "App.toml")
    port = free_port()
    (sandbox.root / "App.toml").write_text(f"server_port = {port}\n")
    agent = sandbox.start(cwd=work, unset=("OSTREL_SERVER_PORT",), port=port)
    assert agent.get("/health-check").status == 200


@linux_only("/proc/<pid>/limits")
def test_soft_descriptor_limit_is_raised_to_the_hard_one(sandbox):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard <= 256:
        pytest.skip(f"the hard limit ({hard}) leaves nothing to raise")
    agent = sandbox.start(nofile=256)
    limits = Path(f"/proc/{agent.proc.pid}/limits").read_text()
    soft, hard_seen = re.search(r"^Max open files\s+(\S+)\s+(\S+)", limits, re.M).groups()
    assert soft == hard_seen, limits
    assert agent.get_json("/health-check")["healthy"] is True


def test_app_toml_in_a_child_folder_is_not_read(sandbox):
    (sandbox.root / "child").mkdir()
    (sandbox.root / "child" / "App.toml").write_text("server_port = [broken\n")
    agent = sandbox.start()
    assert agent.get("/health-check").status == 200


def test_nearest_app_toml_wins(sandbox):
    work = sandbox.root / "inner"
    work.mkdir()
    near = free_port()
    (sandbox.root / "App.toml").write_text("server_port = [broken\n")
    (work / "App.toml").write_text(f"server_port = {near}\n")
    agent = sandbox.start(cwd=work, unset=("OSTREL_SERVER_PORT",), port=near)
    assert agent.get("/health-check").status == 200


def test_environment_beats_app_toml(sandbox):
    (sandbox.root / "App.toml").write_text(f"server_port = {free_port()}\nlog_level = \"debug\"\n")
    agent = sandbox.start(env={"OSTREL_LOG_LEVEL": "error"})
    assert agent.get("/health-check").status == 200
    agent.shutdown()
    assert "App Ready!" not in agent.log()


def test_app_toml_ignores_keys_that_name_no_setting(sandbox):
    (sandbox.root / "App.toml").write_text(
        'colour = "blue"\n[default]\nserver_port = "not even a number"\n'
    )
    agent = sandbox.start()
    assert agent.get("/health-check").status == 200


def test_lower_case_variable_sets_the_level(sandbox):
    agent = sandbox.start(env={"ostrel_log_level": "debug"})
    agent.wait_for_log("[app][DEBUG] app_location: ")


def test_quoted_number_is_text_for_a_path(sandbox):
    agent = sandbox.start(env={"OSTREL_LOGS_DIR_LOCATION": '"2024"'})
    agent.wait_for_log("App Ready!", path=sandbox.root / "2024" / LOG_NAME)


LOCATION_CASES = [
    # (id, environment, working folder, expected log folder; {root} is the sandbox root)
    ("empty base is the working folder", {"OSTREL_LOCATION_BASE_PATH": ""}, "w", "{root}/w/logs"),
    ("relative base", {"OSTREL_LOCATION_BASE_PATH": "rel/base"}, "w", "{root}/w/rel/base/logs"),
    (
        "absolute logs folder beats the base",
        {"OSTREL_LOGS_DIR_LOCATION": "{root}/abs/logs", "OSTREL_LOCATION_BASE_PATH": "{root}/base"},
        ".",
        "{root}/abs/logs",
    ),
    ("nested logs folder is created", {"OSTREL_LOGS_DIR_LOCATION": "a/b/c"}, ".", "{root}/a/b/c"),
]


@pytest.mark.parametrize("case", LOCATION_CASES, ids=[c[0] for c in LOCATION_CASES])
def test_logs_folder_follows_the_location_base(sandbox, case):
    _, env, cwd, expected = case
    root = str(sandbox.root)
    env = {k: v.format(root=root) for k, v in env.items()}
    work = sandbox.root / cwd
    work.mkdir(parents=True, exist_ok=True)
    agent = sandbox.start(env=env, cwd=work)
    agent.wait_for_log("App Ready!", path=expected.format(root=root) + "/" + LOG_NAME)
    assert not (sandbox.root / "logs").exists()


def test_location_base_from_app_toml(sandbox):
    (sandbox.root / "App.toml").write_text(f'location_base_path = "{sandbox.root}/from-toml"\n')
    agent = sandbox.start(unset=("OSTREL_LOCATION_BASE_PATH",))
    agent.wait_for_log("App Ready!", path=sandbox.root / "from-toml" / "logs" / LOG_NAME)


APP_LOCATIONS = [
    # (executable relative to the root, app location as logged, folder it names)
    ("bin/ostrel", "bin", "bin"),
    (
        "apps/TorvaneEuropeOstrel.app/Contents/MacOS/TorvaneEuropeOstrel",
        "apps/TorvaneEuropeOstrel.app/Contents/MacOS/../../..",
        "apps",
    ),
    ("apps/ostrel.app/Contents/MacOS/ostrel", "apps/ostrel.app/Contents/MacOS/../../..", "apps"),
    ("apps/ostrel 2.app/Contents/MacOS/ostrel", "apps/ostrel 2.app/Contents/MacOS", "apps/ostrel 2.app/Contents/MacOS"),
    ("apps/X.app/Contents/Other/X", "apps/X.app/Contents/Other", "apps/X.app/Contents/Other"),
]


@pytest.mark.parametrize("exe,logged,folder", APP_LOCATIONS, ids=[c[0] for c in APP_LOCATIONS])
def test_app_location_places_logs_and_desktop_state(sandbox, exe, logged, folder):
    binary = sandbox.install_binary(exe)
    base = sandbox.root / folder
    desktop_app = sandbox.make_executable()
    sandbox.write_desktop_state(
        {"executablePath": str(desktop_app), "authedUserIDs": ["u1"]}, path=base / "desktop.json"
    )
    agent = sandbox.start(
        binary=binary, env={"OSTREL_LOG_LEVEL": "debug"}, unset=("OSTREL_LOCATION_BASE_PATH",)
    )
    log = base / "logs" / LOG_NAME
    agent.wait_for_log("App Ready!", path=log)
    assert f'[app][DEBUG] app_location: "{sandbox.root}/{logged}"' in log.read_text()
    assert agent.get_json("/can-open?user_id=u1") == {"canOpen": True}
    assert agent.shutdown()[1] == 0
    assert not (sandbox.root / "logs").exists()


def test_app_location_record_is_debug_only(sandbox):
    agent = sandbox.start()
    agent.wait_for_log("App Ready!")
    assert "app_location" not in agent.log()


def test_configuration_is_read_once_at_startup(sandbox):
    agent = sandbox.start()
    (sandbox.root / "App.toml").write_text("server_port = [broken\n")
    assert agent.get("/health-check").status == 200
    resp, status = agent.shutdown()
    assert json.loads(resp.body) == {"success": True} and status == 0


# Settings files are found from the working folder upwards, so anyone who can write a folder above
# it can hand the agent a small file of one deep shape: the parser and every walk of its tree would
# recurse once per level.
DEEP_TOML = {
    "table header": "[" + ".".join(["a"] * 20000) + "]\n",
    "array of tables": "[[" + ".".join(["a"] * 14000) + "]]\n",
    "dotted key": ".".join(["a"] * 20000) + " = 1\n",
    "inline tables": "a = " + "{b = " * 10000 + "1" + "}" * 10000 + "\n",
    "dotted key in an inline table": "a = {" + ".".join(["b"] * 20000) + " = 1}\n",
    "arrays": "a = " + "[" * 20000 + "]" * 20000 + "\n",
}
NESTED_TOO_DEEP = "nested more than 64 levels deep"


@pytest.mark.parametrize("text", DEEP_TOML.values(), ids=DEEP_TOML.keys())
def test_app_toml_nested_past_the_bound_is_refused(sandbox, text):
    place_files(sandbox.root, {"App.toml": "server_port = 1\n" + text, "a/b/.keep": ""})
    agent = sandbox.run_to_exit(cwd=sandbox.root / "a" / "b")
    assert agent.proc.returncode == 2, agent.stderr()
    message = agent.stderr()
    assert message.startswith(f"error while getting configs: could not parse TOML file {sandbox.root / 'App.toml'}: ")
    assert NESTED_TOO_DEEP in message and "at line 2, column " in message, message
    assert not port_accepts(sandbox.port)


def test_http_toml_nested_past_the_bound_fails_the_launch(sandbox):
    place_files(sandbox.root, {"Http.toml": DEEP_TOML["table header"], "a/b/.keep": ""})
    agent = sandbox.run_to_exit(cwd=sandbox.root / "a" / "b")
    assert agent.proc.returncode == 1, agent.stderr()
    log = agent.log()
    assert "[app][ERROR] Err: failed to extract configuration" in log
    assert f"[ostrel::http][ERROR] Configuration: could not parse TOML file {sandbox.root / 'Http.toml'}: " in log
    assert NESTED_TOO_DEEP in log


def test_deep_environment_keys_and_values_name_no_setting(sandbox):
    # Near the longest variable the system passes on (128 KiB).
    deep_key = ".".join(["a"] * 60000)
    agent = sandbox.start(
        env={
            "OSTREL_" + deep_key: "1",
            "OSTREL_HTTP_" + deep_key: "1",
            "OSTREL_DEEP_LIST": "[" * 60000,
            "OSTREL_HTTP_DEEP_TABLE": "{a=" * 30000,
        }
    )
    assert agent.get("/health-check").status == 200
    assert agent.shutdown()[1] == 0
