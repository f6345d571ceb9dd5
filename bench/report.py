"""The table of a run, the description of its load and machine, and bench/RESULTS.md."""

import os
import platform
import statistics
import subprocess
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path

from agent_figures import IDLE_CONNECTIONS, IDLE_SECONDS
from loads import CONNECTIONS
from servers import CORES, LOAD_CORE, REPO, SERVER_CORES, SERVER_NAMES
from targets import ENDPOINTS, verdict

RESULTS = REPO / "bench" / "RESULTS.md"
NOTES_HEADING = "## Notes"  # RESULTS.md keeps the hand-written section from this line on
NOTES_TEMPLATE = f"{NOTES_HEADING}\n\n_Written by hand: `bench/run` keeps this section._"


def render_table(results):
    guard = results.mode == "guard"
    measured = results.measured()
    rows = [
        "| | agent | nginx | nginx files | Go | agent/nginx | agent/nginx files | agent/Go | target | |",
        "|---|--:|--:|--:|--:|--:|--:|--:|---|---|",
    ]

    def row(label, agent, nginx="", nginx_files="", go="", vs_nginx="", vs_files="", vs_go="", key=None):
        goal, met = verdict(key, measured, guard) if key else ("", "")
        rows.append(
            f"| {label} | {agent} | {nginx} | {nginx_files} | {go} | {vs_nginx} | {vs_files} | {vs_go} "
            f"| {goal} | {met} |"
        )

    def each(show):
        return [show(name) for name in SERVER_NAMES]

    for ep in ENDPOINTS:
        f = results.endpoints[ep.key]

        def cpu(server, f=f):
            return f"{f.median(server, 'cpu_us'):.1f} µs"

        def rate(server, f=f):
            return f"{f.median(server, 'requests_per_s'):,.0f}"

        def latency(server, f=f):
            return f"{f.median(server, 'p50_ms'):.2f} / {f.median(server, 'p99_ms'):.2f} ms"

        row(
            f"{ep.name}: CPU per request",
            *each(cpu),
            f"{f.median_ratio('nginx'):.2f}×",
            "",
            f"{f.median_ratio('Go'):.2f}×",
            key=ep.key,
        )
        if ep.files_key:
            row(
                f"{ep.name}: CPU per request, against nginx reading a file",
                cpu("agent"),
                nginx_files=cpu("nginx files"),
                vs_files=f"{f.median_ratio('nginx files'):.2f}×",
                key=ep.files_key,
            )
        row(f"{ep.name}: requests/s", *each(rate))
        row(f"{ep.name}: latency p50 / p99", *each(latency))
    row("RSS idle after start", *each(lambda s: f"{results.idle_rss[s]:.1f} MiB"), key="rss idle")
    if results.loaded_rss:
        row("RSS after the load rounds", *each(lambda s: f"{results.loaded_rss[s]:.1f} MiB"))
    if results.growth is not None:
        before, after, requests = results.growth
        row(
            f"RSS growth over {requests:,} requests",
            f"{after - before:+.2f} MiB ({before:.1f} → {after:.1f})",
            key="rss growth",
        )
    if results.connections_rss is not None:
        row(
            f"RSS with {IDLE_CONNECTIONS:,} idle keep-alive connections",
            f"{results.connections_rss:.1f} MiB",
            key="rss connections",
        )
    if results.large_connections_rss is not None:
        row(
            f"RSS with {IDLE_CONNECTIONS:,} idle keep-alive connections after one 8 KiB request each",
            f"{results.large_connections_rss:.1f} MiB ({measured['rss large requests']:.2f}× the above)",
            key="rss large requests",
        )
    if results.kept_rss is not None:
        before, after = results.kept_rss
        row(
            "RSS kept once those 2,000 connections have closed",
            f"{after - before:+.2f} MiB ({before:.1f} → {after:.1f})",
            key="rss kept",
        )
    if results.idle_ticks is not None:
        ticks = results.idle_ticks
        row(f"CPU ticks over {IDLE_SECONDS} s idle", *each(lambda s: str(ticks[s])), key="idle ticks")
    if results.first_answer_ms is not None:
        row(
            f"exec to first answer, median of {len(results.first_answer_ms)}",
            f"{statistics.median(results.first_answer_ms):.1f} ms",
            key="first answer",
        )
    if results.binary_mib is not None:
        row("stripped binary", f"{results.binary_mib:.2f} MiB", key="binary")
    return "\n".join(rows)


def describe_load(results):
    pin = (
        f"wrk pinned to core {LOAD_CORE}, the servers to core(s) {SERVER_CORES}"
        if CORES > 1
        else "one core: wrk and the servers share it, so the figures mix their costs"
    )
    sizes = "; ".join(
        f"`{ep.target}` " + ", ".join(f"{name} {size}" for name, size in results.answer_sizes[ep.key].items())
        for ep in ENDPOINTS
    )
    return (
        f"Load: wrk, one thread, {CONNECTIONS} connections, {results.seconds} s per load, {results.rounds} "
        f"round(s), the servers in another order each round; {pin}. nginx runs one worker (RSS: the "
        f"worker), nginx files is the same with each JSON answer read from a file for every request "
        f"(no file cache, no sendfile), Go is `bench/reference_server.go`; all send the agent's bodies, "
        f"content types and extra headers. CPU time is utime+stime of all the server's processes and threads per "
        f"answered request; each figure is the median over the rounds, each ratio the median of the "
        f"rounds' ratios. Answer sizes in bytes (status line, headers, body): {sizes}."
    )


def tool_version(cmd):
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    lines = (done.stdout + done.stderr).strip().splitlines()
    return lines[0].split(" Copyright")[0] if lines else "unknown"


def git_revision():
    rev = tool_version(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"])
    try:
        dirty = subprocess.run(
            ["git", "-C", str(REPO), "status", "--porcelain", "--untracked-files=no"],
            capture_output=True,
            text=True,
            timeout=10,
        ).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        dirty = ""
    return rev + (" with local changes" if dirty else "")


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


@dataclass
class Machine:
    cpu: str
    cores: int
    kernel: str
    load_before: tuple[float, float, float]
    load_after: tuple[float, float, float] | None = None
    date: str = ""

    @staticmethod
    def now():
        date = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        return Machine(cpu_model(), CORES, platform.release(), os.getloadavg(), date=date)

    def describe(self, steal_percent):
        load = " ".join(f"{x:.2f}" for x in self.load_before)
        if self.load_after:
            load += " before, " + " ".join(f"{x:.2f}" for x in self.load_after) + " after"
        steal = ""
        if steal_percent:
            steal = f"; the host stole {steal_percent:.1f}% of the CPU time during the loads"
        return f"{self.cpu}, {self.cores} cores, Linux {self.kernel}; load average {load}{steal}; {self.date}"


def results_markdown(results, machine, binary, problems, tools, notes):
    status = "Every target met." if not problems else "Missed:\n\n" + "\n".join(f"- {p}" for p in problems)
    parts = [
        "# Benchmark results",
        "",
        "Written by `make bench` (`bench/run`); the figures that vary with the machine are ratios "
        "and counts. Re-run it on an otherwise idle machine before quoting figures.",
        "",
        f"- Machine: {machine.describe(results.steal_percent)}.",
        f"- Agent: `{shown_path(binary)}`; the repository at {git_revision()}.",
        f"- Beside it: {tool_version([tools.nginx, '-v'])}; {tool_version([tools.go, 'version'])}; "
        f"{tool_version([tools.wrk, '-v'])}.",
        "",
        render_table(results),
        "",
        describe_load(results),
        "",
        status,
        "",
        (notes or NOTES_TEMPLATE).rstrip(),
        "",
    ]
    return "\n".join(parts)


def shown_path(path):
    """`path` relative to the repository when it lies inside, so RESULTS.md names no local folder."""
    try:
        return path.relative_to(REPO)
    except ValueError:
        return path


def kept_notes(path):
    """The hand-written notes section of an existing RESULTS.md, or None."""
    try:
        text = path.read_text()
    except OSError:
        return None
    lines = text.splitlines(keepends=True)
    for i, line in enumerate(lines):
        if line.rstrip("\n") == NOTES_HEADING:
            return "".join(lines[i:])
    return None
