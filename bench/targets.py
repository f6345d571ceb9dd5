"""What the benchmark measures against: the targets of a full run, the gross-regression bounds of
--guard, and the endpoints loaded."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Target:
    what: str  # how the table and a failure line name it
    limit: float  # the highest value that meets the target
    unit: str
    guard: float | None = None  # the gross-regression bound of --guard; None: not checked there


# The targets. CPU figures are ratios of the agent's CPU time per request to nginx's, measured in
# the same run, so they hold on any machine; the rest are the agent's own sizes and counts. The
# guard's bound for /can-open sits higher: most of its time is spent in the kernel on two file
# loads, and one short round on a busy machine scatters that widely.
TARGETS = {
    "cpu /nothing": Target("CPU per request, catch-all", 1.0, "× nginx", guard=3.0),
    "cpu /health-check": Target("CPU per request, /health-check", 1.5, "× nginx", guard=3.0),
    "cpu /can-open": Target("CPU per request, /can-open", 2.0, "× nginx", guard=4.5),
    # Against nginx sending a file it opens and reads for every request: the same kind of work as
    # the agent's reading of the login entry (/health-check) and, twice, of the desktop state file
    # (/can-open), which are read afresh so that a page sees a change at once.
    "cpu files /health-check": Target("CPU per request, /health-check", 1.2, "× nginx files"),
    "cpu files /can-open": Target("CPU per request, /can-open", 1.5, "× nginx files"),
    "rss idle": Target("RSS idle after start", 4.0, "MiB", guard=8.0),
    "rss connections": Target("RSS with 1,000 idle keep-alive connections", 16.0, "MiB"),
    # A connection gives back what one large request made it take once it is idle, and a burst of
    # connections leaves no memory behind once they have gone.
    "rss large requests": Target(
        "RSS with 1,000 idle connections after 8 KiB requests, to that after small ones", 1.05, "×", guard=1.25
    ),
    "rss kept": Target("RSS kept once 2,000 connections have come and gone", 3.0, "MiB", guard=8.0),
    "rss growth": Target("RSS growth over a million requests", 1.0, "MiB"),
    "idle ticks": Target("CPU ticks over 10 s of idleness", 0, "ticks"),
    "first answer": Target("exec to first answer", 15.0, "ms"),
    "binary": Target("stripped binary", 2.0, "MiB"),
}


@dataclass(frozen=True)
class Endpoint:
    key: str  # its key in TARGETS
    name: str  # its name in the table
    target: str  # the request target
    status: int
    files_key: str | None = None  # its key in TARGETS against nginx answering from a file


ENDPOINTS = [
    Endpoint("cpu /nothing", "catch-all (`/nothing`, 404)", "/nothing", 404),
    Endpoint("cpu /health-check", "`/health-check`", "/health-check", 200, "cpu files /health-check"),
    Endpoint("cpu /can-open", "`/can-open` (authorised user)", "/can-open?user_id=u1", 200, "cpu files /can-open"),
]


def with_unit(value, unit, style=".2f"):
    shown = format(value, style) if isinstance(value, float) else str(value)
    return f"{shown}{'' if unit.startswith('×') else ' '}{unit}"


def missed_targets(measured, guard):
    """One line per target the measured figures miss (in --guard, per gross-regression bound)."""
    lines = []
    for key, t in TARGETS.items():
        limit = t.guard if guard else t.limit
        if limit is None or key not in measured:
            continue
        value = measured[key]
        if value > limit:
            kind = "bound" if guard else "target"
            goal = with_unit(limit, t.unit, "g")
            lines.append(f"{t.what}: {with_unit(value, t.unit)}, the {kind} is ≤ {goal}")
    return lines


def verdict(key, measured, guard):
    t = TARGETS[key]
    limit = t.guard if guard else t.limit
    if limit is None or key not in measured:
        return "", ""
    goal = "≤ " + with_unit(limit, t.unit, "g")
    return goal, "met" if measured[key] <= limit else "**missed**"
