"""Which figures miss their targets, and which --guard lets through."""

import targets


def test_targets_are_met_up_to_their_limit_and_guard_checks_only_its_bounds():
    at_limit = {key: t.limit for key, t in targets.TARGETS.items()}
    assert targets.missed_targets(at_limit, guard=False) == []

    over = dict(at_limit, **{"cpu /can-open": 2.5, "idle ticks": 1})
    missed = targets.missed_targets(over, guard=False)
    assert len(missed) == 2
    assert "CPU per request, /can-open: 2.50× nginx, the target is ≤ 2× nginx" in missed
    assert "CPU ticks over 10 s of idleness: 1 ticks, the target is ≤ 0 ticks" in missed

    # --guard: far over the targets yet under the gross-regression bounds, and only those count.
    gross = {"cpu /nothing": 2.9, "cpu /health-check": 3.0, "cpu /can-open": 4.6, "rss idle": 7.9}
    gross.update({"rss growth": 50.0, "first answer": 900.0})
    want = "CPU per request, /can-open: 4.60× nginx, the bound is ≤ 4.5× nginx"
    assert targets.missed_targets(gross, guard=True) == [want]
    assert targets.missed_targets({}, guard=False) == []
