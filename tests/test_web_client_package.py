"""The web client module (clients/web) as a package: what `npm pack` would publish, installed into a
project of its own, is found by its name at run time and by TypeScript. (The module's calls are
tested in Chromium by test_browser.py.)"""

import json
import shutil
import subprocess

import pytest

from harness.build import IS_MACOS, REPO, VERSION

CLIENT = REPO / "clients" / "web"
TSC = REPO / "node_modules" / ".bin" / "tsc"

pytestmark = pytest.mark.skipif(IS_MACOS, reason="uses the npm packages, which only Debian installs")

CONSUMER = """\
import { AgentError, createClient, type Detection } from "ostrel-client";

const agent = createClient({ port: 42950 });
export async function state(): Promise<string> {
  const found: Detection = await agent.detect();
  return found.state === "running" ? found.version : found.state;
}
export function kind(error: unknown): string | undefined {
  return error instanceof AgentError ? error.kind : undefined;
}
"""

TSCONFIG = {
    "compilerOptions": {
        "target": "es2022",
        "module": "nodenext",
        "moduleResolution": "nodenext",
        "lib": ["es2022", "dom"],
        "strict": True,
        "noEmit": True,
        "types": [],
    },
    "files": ["page.ts"],
}


def npm(*args, cwd):
    return subprocess.run(["npm", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A project with the packed module installed from its tarball, as from a registry."""
    assert shutil.which("npm"), "npm is not installed (make deps installs it)"
    root = tmp_path_factory.mktemp("web-client")
    packed = json.loads(npm("pack", "--json", "--pack-destination", str(root), cwd=CLIENT))
    project = root / "project"
    project.mkdir()
    (project / "package.json").write_text(json.dumps({"name": "a-page", "private": True, "type": "module"}))
    npm("install", "--offline", "--no-audit", "--no-fund", str(root / packed[0]["filename"]), cwd=project)
    return packed[0], project


def test_the_package_holds_the_module_its_types_and_readme(installed):
    packed, _ = installed
    assert {f["path"] for f in packed["files"]} == {"index.js", "index.d.ts", "README.md", "package.json"}
    manifest = json.loads((CLIENT / "package.json").read_text())
    # Nothing keeps it from being published; it follows the agent's version.
    assert "private" not in manifest
    assert (manifest["name"], manifest["version"], manifest["license"]) == ("ostrel-client", VERSION, "Apache-2.0")


def test_a_page_imports_it_by_name(installed):
    _, project = installed
    run = subprocess.run(
        ["node", "--input-type=module", "-e",
         "import * as m from 'ostrel-client'; "
         "console.log(Object.keys(m).sort().join(' '), m.createClient({ port: 1 }).baseUrl)"],
        cwd=project, capture_output=True, text=True,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [
        "AgentError", "DEFAULT_OPEN_URL_TIMEOUT_MS", "DEFAULT_PORT", "DEFAULT_TIMEOUT_MS",
        "createClient", "loopbackPermission", "http://127.0.0.1:1",
    ]


def test_typescript_finds_its_types_by_name(installed):
    _, project = installed
    (project / "page.ts").write_text(CONSUMER)
    (project / "tsconfig.json").write_text(json.dumps(TSCONFIG))
    run = subprocess.run([str(TSC), "-p", str(project / "tsconfig.json")], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    # And a page that misreads an answer does not compile.
    (project / "page.ts").write_text(CONSUMER.replace("found.version", "found.reason"))
    run = subprocess.run([str(TSC), "-p", str(project / "tsconfig.json")], capture_output=True, text=True)
    assert "reason" in run.stdout, run.stdout + run.stderr
