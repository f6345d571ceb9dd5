"""The environment's overrides of the number of rounds and the length of each load."""

import pytest

import benchmark


@pytest.mark.parametrize("text, want", [(None, 3), ("", 3), ("5", 5)])
def test_environment_overrides_of_rounds_and_seconds(monkeypatch, text, want):
    if text is None:
        monkeypatch.delenv("BENCH_ROUNDS", raising=False)
    else:
        monkeypatch.setenv("BENCH_ROUNDS", text)
    assert benchmark.env_count("BENCH_ROUNDS", 3) == want


@pytest.mark.parametrize("text", ["0", "-1", "2.5", "three"])
def test_environment_overrides_that_are_not_positive_counts_fail(monkeypatch, text):
    monkeypatch.setenv("BENCH_SECONDS", text)
    with pytest.raises(benchmark.BenchError, match="BENCH_SECONDS"):
        benchmark.env_count("BENCH_SECONDS", 4)
