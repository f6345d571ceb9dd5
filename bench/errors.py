"""The one failure of a benchmark run."""


class BenchError(Exception):
    """The run could not be carried out, or a server misbehaved: no figure can be trusted."""
