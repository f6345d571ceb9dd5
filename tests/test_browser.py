"""The example page in a real browser: Debian's Chromium, driven by playwright-core, clicks through
every action of examples/web/index.html served from other origins than the agent's."""

import functools
import http.server
import json
import os
import shutil
import subprocess
import threading

import pytest

from harness.build import IS_MACOS, REPO, VERSION
from harness.http_client import free_port

CHROMIUM = "/usr/bin/chromium"
DRIVER = REPO / "tests" / "browser" / "example_page.mjs"
EXAMPLE = REPO / "examples" / "web"
# Screenshots land here so that a developer finds the last run's pictures.
OUTPUT = REPO / "build" / "test-output"
BROWSER_DEADLINE = 240.0


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def page_servers():
    """Two static servers for examples/web on loopback ports: yields their ports."""
    handler = functools.partial(QuietHandler, directory=str(EXAMPLE))
    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) for _ in range(2)]
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    yield [s.server_address[1] for s in servers]
    for s in servers:
        s.shutdown()
        s.server_close()


@pytest.mark.skipif(IS_MACOS, reason="drives Debian's Chromium with the npm packages, which only Debian installs")
def test_example_page_drives_the_agent_in_chromium(sandbox, page_servers):
    node = shutil.which("node")
    assert node, "node is not installed (make deps installs it)"
    assert os.access(CHROMIUM, os.X_OK), "chromium is not installed (make deps installs it)"
    assert (REPO / "node_modules" / "playwright-core").is_dir(), "run make deps (npm ci)"

    desktop_app = sandbox.make_executable()
    sandbox.write_desktop_state(
        {"executablePath": str(desktop_app), "authedUserIDs": ["u1"], "protocol": "torvane-eu"}
    )
    agent = sandbox.start()
    local_port, public_port = page_servers
    # A second agent that serves pages of the local page's origin alone.
    guarded_port = free_port()
    guarded = sandbox.start(
        env={
            "OSTREL_SERVER_PORT": str(guarded_port),
            "OSTREL_ALLOWED_ORIGINS": f'["http://localhost:{local_port}"]',
            "OSTREL_LOGS_DIR_LOCATION": "logs-guarded",
        },
        port=guarded_port,
    )
    OUTPUT.mkdir(parents=True, exist_ok=True)
    screenshots = [OUTPUT / "example-page.png", OUTPUT / "example-page-stopped.png"]
    for picture in screenshots:
        picture.unlink(missing_ok=True)
    config = {
        "agentPort": agent.port,
        "version": VERSION,
        "localPage": f"http://localhost:{local_port}/index.html?port={agent.port}",
        "publicPage": f"http://127.0.0.1:{public_port}/index.html?port={agent.port}",
        "publicPort": public_port,
        "autostartEntry": str(sandbox.autostart_entry()),
        "outputDir": str(OUTPUT),
        "guardedPort": guarded_port,
    }
    # The browser gets a home of its own, and the fake opener first on its PATH: should it ever
    # try to hand something to the desktop, the fake records it instead.
    # (Inside the sandbox: Chromium's socket paths must stay short.)
    browser_home = sandbox.root / "browser-home"
    browser_tmp = sandbox.root / "browser-tmp"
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
    run = subprocess.run(
        [node, str(DRIVER), json.dumps(config)],
        cwd=REPO,
        env=env,
        capture_output=True,
        text=True,
        timeout=BROWSER_DEADLINE,
    )
    assert run.returncode == 0, f"{run.stdout}\n{run.stderr}\nagent log:\n{agent.log()}"

    # "Stop agent" ended the agent normally; the opener ran once, with the page's URL, and
    # nothing else (the browser itself) ever reached an opener.
    assert agent.wait_exit() == 0
    assert "OK ....." in agent.log()
    assert sandbox.helper_calls() == [["torvane-eu://project/7?tab=api"]]
    assert sandbox.autostart_entry().exists()
    for picture in screenshots:
        assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", picture
    # The foreign page's fetch and image stopped nothing; each was refused and logged.
    assert guarded.alive()
    refused = [line for line in guarded.log().splitlines() if "[WARN] Refused /shutdown: " in line]
    assert len(refused) == 2, guarded.log()
