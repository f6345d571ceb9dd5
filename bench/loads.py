"""Loads: wrk against one server at a time, the server's CPU time read around it, and the rounds
in which the servers take turns."""

import re
import statistics
import subprocess
from dataclasses import dataclass, field

from errors import BenchError
from procfs import CLOCK_TICKS, cpu_ticks, machine_steal
from servers import LOAD_CORE
from targets import ENDPOINTS

CONNECTIONS = 50  # wrk connections per load
WRK_TIMEOUT = "10s"  # a request slower than this counts as a socket error, not as a latency


@dataclass
class WrkFigures:
    requests: int
    requests_per_s: float
    p50_ms: float
    p99_ms: float
    non_2xx: int
    socket_errors: int


TIME_UNITS_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60_000.0, "h": 3_600_000.0}


def parse_time_ms(text):
    m = re.fullmatch(r"([0-9.]+)(us|ms|s|m|h)", text)
    if not m:
        raise BenchError(f"cannot read wrk latency {text!r}")
    return float(m.group(1)) * TIME_UNITS_MS[m.group(2)]


def parse_wrk(output):
    def find(pattern):
        m = re.search(pattern, output, re.MULTILINE)
        return m.groups() if m else None

    rate = find(r"^Requests/sec:\s+([0-9.]+)")
    total = find(r"^\s*(\d+) requests in ")
    p50 = find(r"^\s+50(?:\.000)?%\s+(\S+)")
    p99 = find(r"^\s+99(?:\.000)?%\s+(\S+)")
    if not (rate and total and p50 and p99):
        raise BenchError("cannot read wrk output:\n" + output)
    non_2xx = find(r"Non-2xx or 3xx responses:\s+(\d+)")
    errors = find(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)")
    return WrkFigures(
        requests=int(total[0]),
        requests_per_s=float(rate[0]),
        p50_ms=parse_time_ms(p50[0]),
        p99_ms=parse_time_ms(p99[0]),
        non_2xx=int(non_2xx[0]) if non_2xx else 0,
        socket_errors=sum(map(int, errors)) if errors else 0,
    )


def check_load(figures, expected_status):
    """Why a load's figures cannot be used, or None: every request answered, with the right status."""
    if figures.requests == 0:
        return "no request was answered"
    if figures.socket_errors:
        return f"{figures.socket_errors} socket errors (connect, read, write or {WRK_TIMEOUT} timeout)"
    if expected_status < 400 and figures.non_2xx:
        return f"{figures.non_2xx} of {figures.requests} answers were not 2xx or 3xx"
    if expected_status >= 400 and figures.non_2xx != figures.requests:
        return f"{figures.requests - figures.non_2xx} of {figures.requests} answers were 2xx or 3xx"
    return None


@dataclass
class Sample:
    cpu_us: float  # server CPU time per request
    requests_per_s: float
    p50_ms: float
    p99_ms: float
    requests: int


class Loader:
    """Runs wrk against one server at a time and reads the server's CPU time around it."""

    def __init__(self, tools, env, seconds):
        self.tools = tools
        self.env = env
        self.seconds = seconds
        self.steal = [0, 0]  # stolen and total machine ticks over every load

    def load(self, server, endpoint, seconds=None):
        seconds = seconds or self.seconds
        url = f"http://127.0.0.1:{server.port}{endpoint.target}"
        cmd = [
            *self.tools.pin(LOAD_CORE),
            self.tools.wrk,
            "-t1",
            f"-c{CONNECTIONS}",
            f"-d{seconds}s",
            f"--timeout={WRK_TIMEOUT}",
            "--latency",
            url,
        ]
        steal_before = machine_steal()
        ticks_before = cpu_ticks(server.proc.pid)
        try:
            done = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=seconds + 60)
        except subprocess.TimeoutExpired as e:
            raise BenchError(f"wrk did not finish loading {url}") from e
        ticks_after = cpu_ticks(server.proc.pid)
        steal_after = machine_steal()
        server.check_alive(f"under load on {endpoint.target}")
        if done.returncode != 0:
            raise BenchError(f"wrk failed on {url} (status {done.returncode}):\n{done.stderr}{done.stdout}")
        figures = parse_wrk(done.stdout)
        problem = check_load(figures, endpoint.status)
        if problem:
            raise BenchError(f"{server.name} under load on {endpoint.target}: {problem}")
        if steal_before and steal_after:
            self.steal[0] += steal_after[0] - steal_before[0]
            self.steal[1] += steal_after[1] - steal_before[1]
        if ticks_after == ticks_before:
            raise BenchError(f"no CPU time measured for {server.name} on {endpoint.target}: load longer")
        cpu_s = (ticks_after - ticks_before) / CLOCK_TICKS
        return Sample(
            cpu_us=cpu_s / figures.requests * 1e6,
            requests_per_s=figures.requests_per_s,
            p50_ms=figures.p50_ms,
            p99_ms=figures.p99_ms,
            requests=figures.requests,
        )

    @property
    def steal_percent(self):
        return 100.0 * self.steal[0] / self.steal[1] if self.steal[1] > 0 else None


def rotated(items, by):
    by %= len(items)
    return items[by:] + items[:by]


@dataclass
class EndpointFigures:
    samples: dict[str, list[Sample]] = field(default_factory=dict)  # server name -> one per round
    ratios: dict[str, list[float]] = field(default_factory=dict)  # reference -> agent/reference per round

    def median(self, server, attribute):
        return statistics.median(getattr(s, attribute) for s in self.samples[server])

    def median_ratio(self, reference):
        return statistics.median(self.ratios[reference])


def run_rounds(loader, servers, rounds):
    """Loads every endpoint on every server, the servers in another order each round."""
    figures = {ep.key: EndpointFigures() for ep in ENDPOINTS}
    agent, references = servers[0], servers[1:]
    for r in range(rounds):
        for ep in ENDPOINTS:
            this_round = {}
            for server in rotated(servers, r):
                sample = loader.load(server, ep)
                this_round[server.name] = sample
                figures[ep.key].samples.setdefault(server.name, []).append(sample)
                print(
                    f"  round {r + 1}/{rounds} {ep.target:<22} {server.name:<9} "
                    f"{sample.cpu_us:7.1f} µs/request {sample.requests_per_s:9.0f} req/s",
                    flush=True,
                )
            for ref in references:
                ratio = this_round[agent.name].cpu_us / this_round[ref.name].cpu_us
                figures[ep.key].ratios.setdefault(ref.name, []).append(ratio)
    return figures
