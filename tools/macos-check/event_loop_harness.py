"""Builds macOS's event loop against GNUstep with a small harness (event_loop_harness.mm) and runs
it under Xvfb: it must print its ready line with the accessory policy set and App Nap opted out
of, map no window, and end with status 0 on SIGTERM and on terminate requests (SIGTERM ignored
then), handing the request on once however often it comes."""

import os
import select
import shlex
import signal
import subprocess
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
WAIT = 60.0  # seconds; a bound on a loaded machine, not a timing


def gnustep_flags(kind):
    return shlex.split(subprocess.run(["gnustep-config", kind], capture_output=True, text=True, check=True).stdout)


def gcc_objc_headers():
    return subprocess.run(["gcc", "-print-file-name=include"], capture_output=True, text=True,
                          check=True).stdout.strip()


def build(root, build_dir):
    out = build_dir / "event-loop-harness"
    out.mkdir(parents=True, exist_ok=True)
    objc = [f for f in gnustep_flags("--objc-flags") if f not in ("-MMD", "-MP", "-g", "-O2", "-Wall")]
    objc = [("-isystem" + f[2:]) if f.startswith("-I") else f for f in objc]
    common = ["clang++", "-std=c++20", "-x", "objective-c++", "-fobjc-runtime=gcc", "-Wall", "-Wextra",
              "-Werror", "-idirafter", gcc_objc_headers(), "-I", str(root / "src"),
              "-I", str(HERE / "darwin")] + objc
    objects = []
    for source in (root / "src" / "platform" / "event_loop_macos.mm", HERE / "event_loop_harness.mm"):
        target = out / (source.stem + ".o")
        command = common + ["-include", str(HERE / "darwin" / "appkit_additions.h"), "-c", str(source), "-o", str(target)]
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            return None, f"compiling {source.name} against GNUstep failed:\n{result.stderr}"
        objects.append(str(target))
    binary = out / "event_loop_harness"
    result = subprocess.run(["clang++", *objects, "-o", str(binary)] + gnustep_flags("--gui-libs"),
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None, f"linking the harness failed:\n{result.stderr}"
    return binary, None


class Display:
    """A private Xvfb server."""

    def __enter__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "800x600x24"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.monotonic() + WAIT
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read], [], [], 1.0)
            if ready:
                chunk = os.read(read, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read)
        if not number.strip():
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()
        return self

    def mapped_windows(self):
        """Top-level windows that are mapped (viewable), as xwininfo lines."""
        tree = subprocess.run(["xwininfo", "-root", "-children", "-display", self.name],
                              capture_output=True, text=True, check=True).stdout
        mapped = []
        for line in tree.splitlines():
            line = line.strip()
            if not line.startswith("0x"):
                continue
            info = subprocess.run(["xwininfo", "-id", line.split()[0], "-display", self.name],
                                  capture_output=True, text=True).stdout
            if "IsViewable" in info:
                mapped.append(line)
        return mapped

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


def run_case(binary, display, home, mode, signals):
    """Starts the harness, waits for its ready line, checks the windows, sends `signals` and
    returns (problems, output)."""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "DISPLAY": display.name, "LANG": "C.UTF-8",
           "HARNESS_SIGTERM": mode}
    # GNUstep writes much to standard error: a file, never a pipe that could fill up and stall it.
    errors = tempfile.TemporaryFile()
    proc = subprocess.Popen([str(binary)], stdout=subprocess.PIPE, stderr=errors, env=env)

    def error_text():
        errors.seek(0)
        return errors.read().decode(errors="replace")

    problems = []
    lines = []
    try:
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1.0)
            if ready:
                line = proc.stdout.readline().decode()
                if not line:
                    break
                lines.append(line.rstrip("\n"))
                if line.startswith("ready"):
                    break
        if not lines or not lines[-1].startswith("ready"):
            problems.append("no ready line")
            return problems, lines, error_text()
        if lines[-1] != "ready, activation policy accessory, out of App Nap":
            problems.append(f"ready line {lines[-1]!r}: the accessory policy was not set, or App Nap "
                            "not opted out of")
        windows = display.mapped_windows()
        if windows:
            problems.append(f"mapped windows: {windows}")
        for number in signals:
            proc.send_signal(number)
            time.sleep(0.05)
        try:
            out, _ = proc.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            problems.append("did not end")
            return problems, lines, error_text()
        lines += out.decode().splitlines()
        if proc.returncode != 0:
            problems.append(f"ended with status {proc.returncode}")
        return problems, lines, error_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


CASES = [
    # (name, mode, signals sent after the ready line, the lines that must follow it)
    ("SIGTERM", "handled", [signal.SIGTERM], ["stopped: SIGTERM"]),
    ("terminate request", "ignored", [signal.SIGUSR1], ["quit requested", "stopped: quit request"]),
    ("two terminate requests", "ignored", [signal.SIGUSR1, signal.SIGUSR1],
     ["quit requested", "stopped: quit request"]),
]


def check(root, build_dir):
    binary, error = build(root, build_dir)
    if error:
        print(f"macos-check: {error}")
        return False
    failed = 0
    with tempfile.TemporaryDirectory(prefix="ostrel-gnustep-") as home, Display() as display:
        for name, mode, signals, expected in CASES:
            problems, lines, err = run_case(binary, display, Path(home), mode, signals)
            if not problems and lines[1:] != expected:
                problems.append(f"output after the ready line {lines[1:]}, expected {expected}")
            if problems:
                failed += 1
                print(f"macos-check: event loop under GNUstep, {name}: {'; '.join(problems)}\n{err[-2000:]}")
        # GNUstep may start its daemon late, as the last run ends.
        time.sleep(1.0)
        end_helpers_of(Path(home))
    print(f"macos-check: event loop under GNUstep and Xvfb: {len(CASES) - failed} of {len(CASES)} cases passed")
    return failed == 0


def end_helpers_of(home):
    """Ends the helpers GNUstep started for the harness (its notification daemon, gdnc), which
    would otherwise outlive the run for a while: the processes whose HOME is the harness's. They
    inherit the harness's blocked SIGTERM, so they are killed."""
    wanted = b"HOME=" + str(home).encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if wanted in (entry / "environ").read_bytes().split(b"\0"):
                os.kill(int(entry.name), signal.SIGKILL)
        except OSError:
            pass  # gone meanwhile, or not ours to read
