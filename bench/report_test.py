"""RESULTS.md: the table written anew, the hand-written notes kept."""

from pathlib import Path
from types import SimpleNamespace

import report
from loads import EndpointFigures, Sample
from results import Results
from servers import SERVER_NAMES
from targets import ENDPOINTS


def fake_results():
    endpoints = {}
    for ep in ENDPOINTS:
        f = EndpointFigures()
        for name in SERVER_NAMES:
            f.samples[name] = [Sample(10.0, 1000.0, 1.0, 2.0, 4000)]
        f.ratios = {name: [1.0] for name in SERVER_NAMES[1:]}
        endpoints[ep.key] = f
    sizes = {ep.key: {n: 300 for n in SERVER_NAMES} for ep in ENDPOINTS}
    return Results("full", 3, 4, endpoints, sizes, {n: 3.0 for n in SERVER_NAMES})


def test_results_keep_the_hand_written_notes(tmp_path):
    tools = SimpleNamespace(nginx="/bin/true", go="/bin/true", wrk="/bin/true")
    machine = report.Machine("CPU", 2, "6.1", (0.1, 0.2, 0.3), (0.4, 0.5, 0.6), "2026-01-01 00:00 UTC")
    path = tmp_path / "RESULTS.md"

    first = report.results_markdown(fake_results(), machine, Path("ostrel"), [], tools, report.kept_notes(path))
    assert first.rstrip().endswith(report.NOTES_TEMPLATE)
    assert "| RSS idle after start | 3.0 MiB | 3.0 MiB | 3.0 MiB | 3.0 MiB |" in first

    notes = "## Notes\n\nThe remaining cost: reading the state file (see the profile).\n"
    path.write_text(first.replace(report.NOTES_TEMPLATE, notes.rstrip()))
    notes_now = report.kept_notes(path)
    second = report.results_markdown(fake_results(), machine, Path("ostrel"), ["x missed"], tools, notes_now)
    assert second.endswith(notes)
    assert second.count("## Notes") == 1
    assert "- x missed" in second
