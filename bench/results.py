"""The figures of one run, and the value of each target they measured."""

import statistics
from dataclasses import dataclass, field

from loads import EndpointFigures
from targets import ENDPOINTS


@dataclass
class Results:
    mode: str
    rounds: int
    seconds: int
    endpoints: dict[str, EndpointFigures]
    answer_sizes: dict[str, dict[str, int]]  # endpoint key -> server name -> bytes
    idle_rss: dict[str, float]  # server name -> MiB
    loaded_rss: dict[str, float] = field(default_factory=dict)  # after the rounds
    connections_rss: float | None = None  # idle connections after small requests
    large_connections_rss: float | None = None  # idle connections after 8 KiB requests
    kept_rss: tuple[float, float] | None = None  # RSS before the connections and after they closed
    growth: tuple[float, float, int] | None = None  # RSS before, after, requests
    idle_ticks: dict[str, int] | None = None
    first_answer_ms: list[float] | None = None
    binary_mib: float | None = None
    steal_percent: float | None = None
    failures: list[str] = field(default_factory=list)  # the agent's faults found after the loads
    agent_output: str = ""  # the last lines of the agent's output, shown when there are failures

    def measured(self):
        """The figure of every target measured in this run, by target key."""
        values = {ep.key: self.endpoints[ep.key].median_ratio("nginx") for ep in ENDPOINTS}
        for ep in ENDPOINTS:
            if ep.files_key:
                values[ep.files_key] = self.endpoints[ep.key].median_ratio("nginx files")
        values["rss idle"] = self.idle_rss["agent"]
        if self.connections_rss is not None:
            values["rss connections"] = self.connections_rss
        if self.large_connections_rss is not None:
            values["rss large requests"] = self.large_connections_rss / self.connections_rss
        if self.kept_rss is not None:
            values["rss kept"] = self.kept_rss[1] - self.kept_rss[0]
        if self.growth is not None:
            values["rss growth"] = self.growth[1] - self.growth[0]
        if self.idle_ticks is not None:
            values["idle ticks"] = self.idle_ticks["agent"]
        if self.first_answer_ms is not None:
            values["first answer"] = statistics.median(self.first_answer_ms)
        if self.binary_mib is not None:
            values["binary"] = self.binary_mib
        return values
