"""The lane's second pass: the macOS file set compiled against the newest releases of fmt, toml++
and Boost, which a Mac's Homebrew builds with, from the folder `../shared/upstream-headers` beside
the repository (its README says what it holds). Debian 12's older releases cannot show what a newer
one removed or renamed.

The pitfall is a silent fallback: a header that the new release dropped would still be found in
Debian's copy under /usr/include, and the pass would pass. So the compiler's own search list is
taken apart (-nostdlibinc) and laid out again with /usr/include replaced by a folder of links to
its entries without fmt, toml++ and Boost. Debian's Boost comes back last (-idirafter), for the
small support libraries that the upstream set leaves out (assert, move, intrusive, ...); it can
only supply what the upstream Boost lacks.
"""

import re
import subprocess
from pathlib import Path

# (folder name before the version, the name a finding uses)
LIBRARIES = [("fmt", "fmt"), ("tomlplusplus", "toml++"), ("boost", "Boost")]
# What the upstream set replaces in the system's include folder.
REPLACED = ("fmt", "toml++", "boost")
SYSTEM_INCLUDE = Path("/usr/include")


def location(root):
    """Where the upstream headers are looked for: beside the repository."""
    return root.parent / "shared" / "upstream-headers"


def find_releases(folder):
    """([(name, version, include folder)], None), or (None, why the pass is skipped). A folder
    that is there but lacks a library fails the pass instead: ValueError."""
    if not folder.is_dir():
        return None, (f"{folder} is absent (it lies beside the repository only where the newest "
                      "releases' headers were placed for this check; a clone of its own has none)")
    releases = []
    for prefix, name in LIBRARIES:
        found = []
        for include in folder.glob(f"{prefix}-*/include"):
            version = include.parent.name[len(prefix) + 1:]
            if re.fullmatch(r"\d+(\.\d+)*", version) and include.is_dir():
                found.append((tuple(int(part) for part in version.split(".")), version, include))
        if not found:
            raise ValueError(f"{folder} holds no {prefix}-<version>/include")
        _, version, include = max(found)
        releases.append((name, version, include))
    return releases, None


def compiler_search_dirs(compiler):
    """The compiler's own <...> search list for C++ with libc++, in order, and its builtin
    folder."""
    listing = subprocess.run([compiler, "-stdlib=libc++", "-x", "c++", "-E", "-v", "-"],
                             input="", capture_output=True, text=True, check=True).stderr
    lines = listing.splitlines()
    start = lines.index("#include <...> search starts here:") + 1
    end = lines.index("End of search list.")
    dirs = [line.strip().removesuffix(" (framework directory)") for line in lines[start:end]]
    resource = subprocess.run([compiler, "-print-resource-dir"], capture_output=True, text=True,
                              check=True).stdout.strip()
    return dirs, str(Path(resource) / "include")


def link_folder(folder, target, left_out):
    """`folder` made to hold a link to every entry of `target` but `left_out`, and nothing else."""
    folder.mkdir(parents=True, exist_ok=True)
    wanted = {entry.name: entry for entry in target.iterdir() if entry.name not in left_out}
    for link in folder.iterdir():
        if link.name not in wanted or not link.is_symlink() or link.readlink() != wanted[link.name]:
            link.unlink()
    for name, entry in wanted.items():
        link = folder / name
        if not link.is_symlink():
            link.symlink_to(entry)


def include_flags(releases, search_dirs, builtin_dir, work, system_include=SYSTEM_INCLUDE):
    """Flags that put the upstream releases first and keep Debian's fmt, toml++ and Boost out,
    but for Boost's support libraries after everything else. `work` holds the link folders."""
    system_links = work / "system-include"
    link_folder(system_links, system_include, REPLACED)
    debian_boost = work / "debian-boost"
    debian_boost.mkdir(parents=True, exist_ok=True)
    if not (debian_boost / "boost").is_symlink():
        (debian_boost / "boost").symlink_to(system_include / "boost")

    # -nostdlibinc leaves -stdlib=libc++ nothing to do, which clang warns about.
    flags = ["-nostdlibinc", "-Wno-unused-command-line-argument"]
    for _, _, include in releases:
        flags += ["-isystem", str(include)]
    # The folders before the builtin one (the C++ library's) keep their place; the ones after it
    # come back after it, the system's replaced by its links.
    builtin = Path(builtin_dir).resolve()
    before_builtin = True
    for folder in search_dirs:
        if Path(folder).resolve() == builtin:
            before_builtin = False
            continue
        if Path(folder).resolve() == system_include.resolve():
            folder = str(system_links)
        flags += ["-isystem" if before_builtin else "-idirafter", folder]
    return flags + ["-idirafter", str(debian_boost)]


def describe(releases):
    return ", ".join(f"{name} {version}" for name, version, _ in releases)
