"""Reading wrk's output, which loads count, and the rounds in which the servers take turns."""

from types import SimpleNamespace

import pytest

import loads
from targets import ENDPOINTS

WRK_OUTPUT = """\
Running 4s test @ http://127.0.0.1:40000/nothing
  1 threads and 50 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     2.26ms    3.19ms  28.03ms   90.47%
  Latency Distribution
     50%  {p50}
     75%    2.79ms
     90%    5.38ms
     99%  {p99}
  125300 requests in 4.01s, 636.29KB read
{extra}Requests/sec:  31239.08
Transfer/sec:    629.22KB
"""


@pytest.mark.parametrize(
    "p50, p99, extra, want",
    [
        ("812.00us", "18.14ms", "", (0.812, 18.14, 0, 0)),
        ("1.01ms", "1.20s", "  Non-2xx or 3xx responses: 125300\n", (1.01, 1200.0, 125300, 0)),
        (
            "1.00ms",
            "2.00m",
            "  Socket errors: connect 1, read 2, write 3, timeout 4\n",
            (1.0, 120_000.0, 0, 10),
        ),
    ],
)
def test_wrk_output_is_read_with_its_units(p50, p99, extra, want):
    figures = loads.parse_wrk(WRK_OUTPUT.format(p50=p50, p99=p99, extra=extra))
    assert figures.requests == 125300
    assert figures.requests_per_s == pytest.approx(31239.08)
    got = (figures.p50_ms, figures.p99_ms, figures.non_2xx, figures.socket_errors)
    assert got == pytest.approx(want)


@pytest.mark.parametrize(
    "broken",
    [
        "",
        "Requests/sec:  12.0\n",
        WRK_OUTPUT.format(p50="1ms", p99="2ms", extra="").replace("99%", "98%"),
        WRK_OUTPUT.format(p50="1ms", p99="2ms", extra="").replace("requests in", "reqs in"),
    ],
)
def test_unreadable_wrk_output_fails_the_run(broken):
    with pytest.raises(loads.BenchError, match="cannot read wrk output"):
        loads.parse_wrk(broken)


def test_an_unknown_latency_unit_fails_the_run():
    with pytest.raises(loads.BenchError, match="latency"):
        loads.parse_wrk(WRK_OUTPUT.format(p50="1.0ns", p99="2ms", extra=""))


@pytest.mark.parametrize(
    "requests, non_2xx, errors, status, problem",
    [
        (100, 0, 0, 200, None),
        (100, 100, 0, 404, None),
        (0, 0, 0, 200, "no request"),
        (100, 0, 3, 200, "3 socket errors"),
        (100, 1, 0, 200, "1 of 100 answers were not 2xx"),
        (100, 99, 0, 404, "1 of 100 answers were 2xx"),
        (100, 0, 0, 404, "100 of 100 answers were 2xx"),
    ],
)
def test_a_load_counts_only_when_every_answer_has_its_status(requests, non_2xx, errors, status, problem):
    figures = loads.WrkFigures(requests, 1.0, 1.0, 1.0, non_2xx, errors)
    got = loads.check_load(figures, status)
    if problem is None:
        assert got is None
    else:
        assert problem in got


class FakeLoader:
    """Answers each load with the CPU time given per (round, server) and records the order."""

    def __init__(self, cpu_us):
        self.cpu_us = cpu_us  # server name -> one figure per round
        self.calls = []

    def load(self, server, endpoint):
        round_index = sum(1 for s, e in self.calls if s == server.name and e == endpoint.key)
        self.calls.append((server.name, endpoint.key))
        return loads.Sample(self.cpu_us[server.name][round_index], 1000.0, 1.0, 2.0, 1000)


def test_rounds_alternate_the_servers_and_report_the_median_of_each_rounds_ratio():
    servers = [SimpleNamespace(name=n) for n in ("agent", "nginx", "Go")]
    # Round 2 is an outlier for nginx alone: a ratio of medians would hide it differently.
    loader = FakeLoader({"agent": [10.0, 20.0, 12.0], "nginx": [5.0, 40.0, 6.0], "Go": [10.0, 10.0, 10.0]})
    figures = loads.run_rounds(loader, servers, 3)

    first_endpoint = [s for s, e in loader.calls if e == ENDPOINTS[0].key]
    assert first_endpoint == ["agent", "nginx", "Go", "nginx", "Go", "agent", "Go", "agent", "nginx"]
    f = figures[ENDPOINTS[0].key]
    assert f.ratios["nginx"] == pytest.approx([2.0, 0.5, 2.0])
    assert f.median_ratio("nginx") == pytest.approx(2.0)
    assert f.median_ratio("Go") == pytest.approx(1.2)
    assert f.median("agent", "cpu_us") == pytest.approx(12.0)
