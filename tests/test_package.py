"""The Debian package: built by CPack, inspected with dpkg-deb, unpacked with dpkg -x into a
temporary folder (never installed on this machine), checked by lintian, and its agent run the way
an ordinary user runs the installed one.

The package comes from $OSTREL_PACKAGE_DIR (`make test` builds it first); without it, the test
builds the "package" preset itself."""

import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest
import yaml

from harness.build import LOG_NAME, REPO, VERSION, linux_only

pytestmark = linux_only("Debian's packaging tools")


@pytest.fixture(scope="module")
def deb():
    folder = os.environ.get("OSTREL_PACKAGE_DIR")
    if folder is None:
        folder = REPO / "build" / "package"
        for step in (["cmake", "--preset", "package"], ["cmake", "--build", "--preset", "package", "--target", "package"]):
            subprocess.run(step, cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    found = sorted(Path(folder).glob("ostrel_*.deb"), key=lambda path: path.stat().st_mtime)
    assert found, f"no ostrel_*.deb in {folder}"
    return found[-1]


@pytest.fixture(scope="module")
def unpacked(deb):
    root = Path(tempfile.mkdtemp(prefix="ostrel-deb-"))
    subprocess.run(["dpkg", "-x", str(deb), str(root)], check=True)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], check=True, capture_output=True, text=True).stdout.strip()


def test_control_fields(deb):
    assert field(deb, "Package") == "ostrel"
    assert field(deb, "Version") == f"{VERSION}-1"
    assert field(deb, "Architecture") == subprocess.run(
        ["dpkg", "--print-architecture"], check=True, capture_output=True, text=True
    ).stdout.strip()
    assert field(deb, "Maintainer")
    # Found by dpkg-shlibdeps from what the binary links, not written by hand: the C library only,
    # since the release build carries its C++ libraries inside.
    depends = [d.split()[0] for d in field(deb, "Depends").split(", ")]
    assert depends == ["libc6"], depends
    description = field(deb, "Description").splitlines()
    assert len(description) > 2 and all(len(line) <= 80 for line in description), description


def test_contents_and_owners(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], check=True, capture_output=True, text=True).stdout
    entries = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        entries[path] = mode
    files = {path for path, mode in entries.items() if not mode.startswith("d")}
    doc = "./usr/share/doc/ostrel/"
    assert files - {p for p in files if p.startswith(doc)} == {
        "./usr/bin/ostrel",
        "./usr/lib/sysctl.d/10-ostrel.conf",
        "./usr/share/man/man1/ostrel.1.gz",
        "./usr/share/applications/ostrel.desktop",
        "./usr/share/lintian/overrides/ostrel",
    }
    assert {
        doc + name
        for name in (
            "README.md",
            "copyright",
            "changelog.Debian.gz",
            "NEWS.Debian.gz",
            "docs/api.md",
            "docs/browsers.md",
            "docs/openapi.yaml",
            "examples/web/index.html",
            "clients/web/index.js",
            "clients/web/index.d.ts",
        )
    } <= files
    assert entries["./usr/bin/ostrel"] == "-rwxr-xr-x"
    assert all(mode == "drwxr-xr-x" for path, mode in entries.items() if mode.startswith("d"))


def test_lintian_finds_no_errors_or_warnings(deb):
    run = subprocess.run(
        # Overridden tags shown count for --fail-on, so the lines decide here.
        ["lintian", "-I", "--pedantic", "--show-overrides", "--fail-on", "none", str(deb)],
        capture_output=True,
        text=True,
    )
    found = [line for line in run.stdout.splitlines() if line.startswith(("E:", "W:"))]
    assert found == [], run.stdout
    # The one override hides the one tag it names, and that tag still fires (else it is stale).
    overridden = [line.split()[2] for line in run.stdout.splitlines() if line.startswith("O:")]
    assert overridden == ["initial-upload-closes-no-bugs"], run.stdout
    assert run.returncode == 0, run.stdout + run.stderr


def run_in_own_network(script, *args, mounts=False):
    """Runs `script` with sh in a network namespace of its own (and a mount namespace, if asked),
    where the kernel's reserved ports are a list of their own: this machine's stay untouched."""
    flags = "-mn" if mounts else "-n"
    if subprocess.run(["unshare", flags, "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot make a network namespace here (needs root outside a locked-down container)")
    return subprocess.run(["unshare", flags, "sh", "-c", script, "sh", *args], capture_output=True, text=True)


RESERVED = "/proc/sys/net/ipv4/ip_local_reserved_ports"


@pytest.fixture(scope="module")
def control_files(deb):
    folder = Path(tempfile.mkdtemp(prefix="ostrel-deb-control-"))
    subprocess.run(["dpkg-deb", "-e", str(deb), str(folder)], check=True)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def test_sysctl_file_reserves_the_default_port(unpacked):
    conf = unpacked / "usr/lib/sysctl.d/10-ostrel.conf"
    run = run_in_own_network(f'sysctl -q -p "$1" && cat {RESERVED}', str(conf))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "42950"


@pytest.mark.parametrize(
    "before,after",
    [("", "42950"), ("8000-8010", "8000-8010,42950"), ("40000-45000", "40000-45000"), ("42950,50000", "42950,50000")],
    ids=["none", "others", "within a range", "already"],
)
def test_postinst_adds_the_port_to_the_reserved_list_in_force(control_files, before, after):
    postinst = control_files / "postinst"
    assert os.access(postinst, os.X_OK)
    run = run_in_own_network(
        f'echo "$1" > {RESERVED} && "$2" configure && cat {RESERVED}', before, str(postinst)
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == after
    assert run.stderr == ""


def test_postinst_installs_where_proc_sys_is_read_only(control_files):
    run = run_in_own_network(
        'mount -o bind,ro /proc/sys /proc/sys && "$1" configure', str(control_files / "postinst"), mounts=True
    )
    assert run.returncode == 0, run.stderr
    assert "could not reserve port 42950 now" in run.stderr


def test_manual_page_renders_without_warnings(unpacked):
    run = subprocess.run(
        ["man", "--warnings", "-l", str(unpacked / "usr/share/man/man1/ostrel.1.gz")],
        capture_output=True,
        text=True,
        env={**os.environ, "MANWIDTH": "80", "LANG": "C.UTF-8"},
    )
    assert run.returncode == 0 and run.stderr == "", run.stderr
    headings = ("OPTIONS", "ENDPOINTS", "SETTINGS", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES", "UPGRADE", "UNINSTALL")
    for heading in headings:
        assert f"\n{heading}\n" in run.stdout, heading
    assert "~/.local/share/ostrel" in run.stdout


def manual_page_section(unpacked, heading):
    """The rendered text of one section of the installed manual page."""
    page = subprocess.run(
        ["man", "-l", str(unpacked / "usr/share/man/man1/ostrel.1.gz")],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "MANWIDTH": "80", "LANG": "C.UTF-8"},
    ).stdout
    return re.search(rf"\n{heading}\n(.*?)\n(?=[A-Z][A-Z ]+\n)", page, re.S).group(1)


def test_manual_page_names_every_option_and_message_of_the_agent(unpacked):
    binary = str(unpacked / "usr/bin/ostrel")
    help_text = subprocess.run([binary, "--help"], capture_output=True, text=True, check=True).stdout
    options = help_text.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    names = [re.split(r"\s{2,}", line.strip())[0] for line in options]
    assert names == ["-h, --help", "--version"]
    described = manual_page_section(unpacked, "OPTIONS")
    for name in names:
        assert f"\n       {name}\n" in "\n" + described, name
    # What the page quotes of a refused argument is what the agent writes.
    refused = subprocess.run([binary, "--bogus"], capture_output=True, text=True)
    assert refused.returncode == 2
    first, second = refused.stderr.replace("--bogus", "argument").splitlines()
    assert first in described and second in described
    assert "ostrel: unknown argument" in manual_page_section(unpacked, "EXIT STATUS")


def test_launcher_entry_starts_the_installed_agent_from_the_menu(unpacked):
    entry = unpacked / "usr/share/applications/ostrel.desktop"
    run = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
    assert run.returncode == 0 and run.stdout == "", run.stdout + run.stderr
    lines = entry.read_text().splitlines()
    assert lines[0] == "[Desktop Entry]"
    keys = dict(line.split("=", 1) for line in lines[1:] if "=" in line)
    assert keys["Type"] == "Application"
    # The command is the installed agent, found on PATH, with no arguments it would refuse.
    assert keys["Exec"] == keys["TryExec"] == "ostrel"
    assert shutil.which(keys["Exec"], path=str(unpacked / "usr/bin")) == str(unpacked / "usr/bin/ostrel")
    # No window and no terminal: nothing to wait for, nothing to show.
    assert keys["Terminal"] == "false" and keys["StartupNotify"] == "false"
    # Listed in the menu: it is how a user starts the agent without a terminal.
    assert keys.get("NoDisplay", "false") == "false" and "Hidden" not in keys


def test_licence_is_apache_2_0_everywhere(unpacked):
    common = Path("/usr/share/common-licenses/Apache-2.0")
    assert (REPO / "LICENSE").read_text() == common.read_text()
    paragraphs = (unpacked / "usr/share/doc/ostrel/copyright").read_text().split("\n\n")
    fields = [dict(re.findall(r"^([A-Za-z-]+):[ \t]*(.*)$", p, re.M)) for p in paragraphs]
    assert fields[0].get("Format") == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    assert fields[0].get("Upstream-Name") == "ostrel"
    ours = [f for f in fields if f.get("Files") == "*"]
    assert len(ours) == 1 and ours[0]["License"] == "Apache-2.0" and ours[0]["Copyright"]
    assert f'"{common}"' in paragraphs[fields.index(ours[0])]
    # Every licence named has its text (Apache-2.0 by reference to Debian's copy).
    named = {f["License"] for f in fields if "License" in f}
    assert named == {"Apache-2.0", "Expat"}
    assert json.loads((REPO / "package.json").read_text())["license"] == "Apache-2.0"
    assert yaml.safe_load((REPO / "docs/openapi.yaml").read_text())["info"]["license"]["identifier"] == "Apache-2.0"


def markdown_anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, spaces to
    hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_installed_documents_links_resolve(unpacked):
    doc = unpacked / "usr/share/doc/ostrel"
    checked = 0
    for document in sorted(doc.rglob("*.md")):
        text = document.read_text()
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue  # an absolute URL
            path, _, anchor = target.partition("#")
            linked = (document.parent / path).resolve() if path else document
            assert linked.is_file(), f"{document.relative_to(doc)}: {target}"
            assert linked.is_relative_to(doc.resolve()) or not path, target
            if anchor:
                headings = re.findall(r"^#+ (.*)$", linked.read_text(), re.M)
                assert anchor in {markdown_anchor(h) for h in headings}, f"{document.name}: {target}"
            checked += 1
    assert checked > 10  # the README's and the documents' own links were all seen


def test_uninstall_commands_remove_every_per_user_file(sandbox, unpacked):
    home = sandbox.home
    default_places = {"XDG_CONFIG_HOME": None, "XDG_DATA_HOME": None, "XDG_STATE_HOME": None, "OSTREL_LOCATION_BASE_PATH": None}
    data = home / ".local/share/ostrel"
    data.mkdir(parents=True)
    sandbox.write_desktop_state({"executablePath": str(sandbox.make_executable())}, path=data / "desktop.json")
    (home / ".local/state/ostrel").mkdir(parents=True)  # where the log goes when its folder fails
    (home / ".local/state/ostrel" / LOG_NAME).write_text("a record\n")
    (home / ".config/ostrel").mkdir(parents=True)  # the user's own settings
    (home / ".config/ostrel/App.toml").write_text('log_level = "info"\n')
    agent = sandbox.start(binary=unpacked / "usr/bin/ostrel", cwd=home, env=default_places)
    assert agent.get_json("/enable-autostart") == {"success": True}
    assert agent.shutdown()[1] == 0
    left = {p.relative_to(home) for p in home.rglob("*") if p.is_file()}
    assert {Path(".config/autostart/ostrel.desktop"), Path(".local/share/ostrel/logs") / LOG_NAME} <= left

    readme = (unpacked / "usr/share/doc/ostrel/README.md").read_text()
    section = readme.split("\n## Uninstall\n", 1)[1].split("\n### macOS\n", 1)[0]
    commands = [line.strip() for line in section.splitlines() if line.strip().startswith("rm ")]
    assert len(commands) == 4, section
    for command in commands:  # the manual page says the same
        assert command in manual_page_section(unpacked, "UNINSTALL"), command
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin"}
    subprocess.run(["sh", "-e", "-c", "\n".join(commands)], env=env, check=True)
    assert [p for p in home.rglob("*") if p.is_file()] == []


def test_installed_help_names_the_per_user_folder(unpacked):
    run = subprocess.run([str(unpacked / "usr/bin/ostrel"), "--help"], capture_output=True, text=True, check=True)
    assert "unset: $XDG_DATA_HOME/ostrel" in run.stdout
    assert "application bundle" not in run.stdout


INSTALLED_RUNS = [
    # (id, environment ({home}, {data}: folders of the sandbox; None unsets), where the log goes)
    ("XDG_DATA_HOME", {"XDG_DATA_HOME": "{data}"}, "{data}/ostrel/logs"),
    ("HOME only", {"XDG_DATA_HOME": None}, "{home}/.local/share/ostrel/logs"),
    ("relative XDG_DATA_HOME", {"XDG_DATA_HOME": "data"}, "{home}/.local/share/ostrel/logs"),
    ("location_base_path wins", {"XDG_DATA_HOME": "{data}", "OSTREL_LOCATION_BASE_PATH": "{data}/base"}, "{data}/base/logs"),
]


@pytest.mark.parametrize("case", INSTALLED_RUNS, ids=[c[0] for c in INSTALLED_RUNS])
def test_installed_agent_serves_an_ordinary_user(sandbox, unpacked, case):
    _, env, logs = case
    places = {"home": sandbox.home, "data": sandbox.root / "data"}
    env = {k: None if v is None else v.format(**places) for k, v in env.items()}
    logs = Path(logs.format(**places))
    base = logs.parent
    binary = unpacked / "usr" / "bin" / "ostrel"
    work = sandbox.root / "work"
    work.mkdir()
    base.mkdir(parents=True)
    app = sandbox.make_executable()
    sandbox.write_desktop_state({"executablePath": str(app), "authedUserIDs": ["u1"]}, path=base / "desktop.json")

    agent = sandbox.start(binary=binary, cwd=work, env={"OSTREL_LOCATION_BASE_PATH": None, **env})
    assert agent.get_json("/health-check") == {"healthy": True, "currentVersion": VERSION, "autostartEnabled": True}
    assert agent.get_json("/can-open?user_id=u1") == {"canOpen": True}
    entry = (sandbox.config / "autostart" / "ostrel.desktop").read_text()
    assert f'\nExec="{binary.resolve()}"\n' in entry  # the installed path, as installed
    assert f"\nTryExec={binary.resolve()}\n" in entry  # skipped once the package is removed
    resp, status = agent.shutdown()
    assert status == 0
    log = (logs / LOG_NAME).read_text()
    assert "[app][INFO] App Ready!" in log and "OK ....." in log
    assert sorted(p.name for p in binary.parent.iterdir()) == ["ostrel"]  # nothing beside it
    assert list(work.iterdir()) == []


def test_installed_agent_without_a_usable_home_stops_at_once(sandbox, unpacked):
    agent = sandbox.run_to_exit(
        binary=unpacked / "usr" / "bin" / "ostrel",
        env={"OSTREL_LOCATION_BASE_PATH": None, "HOME": "relative/home", "XDG_DATA_HOME": None},
    )
    assert agent.proc.returncode == 2
    assert agent.stderr() == "error while getting app location: neither XDG_DATA_HOME nor HOME is an absolute path\n"
    assert agent.stdout() == ""
    assert not (sandbox.config / "autostart").exists()
