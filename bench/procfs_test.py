"""Finding a server's processes in /proc."""

import os
import subprocess
import sys

import pytest

import procfs


@pytest.mark.skipif(sys.platform != "linux", reason="reads /proc, which only Linux has")
def test_child_processes_are_found_even_with_parentheses_in_their_names(tmp_path):
    # nginx's worker runs below its master; a command name may hold ") (" and spaces.
    odd = tmp_path / "a) b (c"
    odd.symlink_to("/bin/sleep")
    child = subprocess.Popen([str(odd), "30"])
    try:
        assert procfs.stat_fields(child.pid)[1] == str(os.getpid())
        assert child.pid in procfs.descendants(os.getpid())
    finally:
        child.kill()
        child.wait()
