"""What /proc says about the servers' processes and the machine."""

import os
import re
from pathlib import Path

from errors import BenchError

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    """/proc/PID/stat from the field after the command name (which may hold spaces) on."""
    text = Path(f"/proc/{pid}/stat").read_text()
    return text[text.rindex(")") + 2 :].split()


def descendants(pid):
    """`pid` and every process below it (nginx's worker under its master)."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parents[int(entry.name)] = int(stat_fields(entry.name)[1])
            except (OSError, ValueError, IndexError):
                pass  # gone meanwhile
    found = [pid]
    for p in found:
        found.extend(child for child, parent in parents.items() if parent == p)
    return found


def cpu_ticks(pid):
    """utime+stime of `pid` and its descendants, all threads (exited ones included), in ticks."""
    total = 0
    for p in descendants(pid):
        try:
            fields = stat_fields(p)
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15 of stat)
    return total


def rss_mib(pid):
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError as e:
        raise BenchError(f"cannot read the memory of process {pid}: {e}") from e
    m = re.search(r"^VmRSS:\s+(\d+) kB", status, re.MULTILINE)
    if not m:
        raise BenchError(f"no VmRSS in /proc/{pid}/status")
    return int(m.group(1)) / 1024.0


def machine_steal():
    """The host's stolen time and the total of /proc/stat's cpu line (guest time is inside user)."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
    except OSError:
        return None
    if fields[:1] != ["cpu"] or len(fields) < 9:
        return None
    ticks = [int(x) for x in fields[1:9]]  # user nice system idle iowait irq softirq steal
    return ticks[7], sum(ticks)
