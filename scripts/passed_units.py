"""What passed a slow per-unit check (clang-tidy, the macOS lane's compile), kept between runs and
between clones: the fingerprint of each unit that passed, a digest of everything the check read
(its command with the clone's own paths taken out, the tool's version and settings, the content of
every project file the unit reads). A unit whose fingerprint passed before is not checked again,
wherever the clone lies. Only passes are kept, so a failing unit is checked on every run.

The record lives in $OSTREL_CHECK_CACHE, else $XDG_CACHE_HOME/ostrel-checks, else
~/.cache/ostrel-checks; removing that folder makes the next run check every unit.
"""

import json
import os
import tempfile
import time
from pathlib import Path

# Fingerprints kept per check; the oldest are forgotten first.
KEPT = 20000


def cache_folder():
    if os.environ.get("OSTREL_CHECK_CACHE"):
        return Path(os.environ["OSTREL_CHECK_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "ostrel-checks"


def without_clone_paths(text, *paths):
    """`text` with each of `paths` (a clone's root, its build folder) replaced by a placeholder,
    longest first, so that the same command in another clone gives the same text."""
    for number, path in sorted(enumerate(paths), key=lambda p: -len(str(p[1]))):
        text = text.replace(str(path), f"<path{number}>")
    return text


class PassedUnits:
    """The fingerprints that passed the check `name`."""

    def __init__(self, name):
        self.path = cache_folder() / f"{name}.json"
        self.passed = self._read()
        self.added = {}

    def _read(self):
        try:
            passed = json.loads(self.path.read_text())
        except (OSError, ValueError):
            return {}
        return passed if isinstance(passed, dict) else {}

    def __contains__(self, fingerprint):
        return fingerprint is not None and fingerprint in self.passed

    def add(self, fingerprint):
        if fingerprint is not None:
            self.added[fingerprint] = time.time()

    def save(self):
        """Adds this run's passes to the record as it is now on disk (another clone may have
        added to it meanwhile), keeps the newest KEPT, and replaces the file whole."""
        if not self.added:
            return
        merged = self._read()
        merged.update(self.added)
        newest = dict(sorted(merged.items(), key=lambda item: item[1])[-KEPT:])
        self.path.parent.mkdir(parents=True, exist_ok=True)
        with tempfile.NamedTemporaryFile("w", dir=self.path.parent, delete=False) as out:
            json.dump(newest, out)
        os.replace(out.name, self.path)
