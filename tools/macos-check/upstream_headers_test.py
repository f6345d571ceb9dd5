"""The pass against upstream headers: what it finds, and that Debian's copies of the replaced
libraries are never found in their place (compiled for real with the lane's clang)."""

import subprocess

import pytest

import upstream_headers


def release(folder, name, headers):
    """A release folder `name` (say "fmt-99.0") whose include folder holds `headers`."""
    include = folder / name / "include"
    for path, text in headers.items():
        (include / path).parent.mkdir(parents=True, exist_ok=True)
        (include / path).write_text(text)
    return include


@pytest.fixture
def upstream(tmp_path):
    """An upstream folder of made-up releases: fmt and Boost mark themselves, toml++ has only the
    .hpp names of its newest releases."""
    folder = tmp_path / "shared" / "upstream-headers"
    release(folder, "fmt-99.0", {"fmt/format.h": "#define UPSTREAM_FMT 1\n"})
    release(folder, "tomlplusplus-9.9.0", {"toml++/impl/preprocessor.hpp": "#define UPSTREAM_TOML 1\n"})
    release(folder, "boost-9.99", {"boost/json/error.hpp": "#define UPSTREAM_BOOST 1\n"})
    return folder


def test_the_folder_beside_the_repository_is_the_one_looked_for(tmp_path):
    assert upstream_headers.location(tmp_path / "ostrel") == tmp_path / "shared" / "upstream-headers"


def test_an_absent_folder_skips_the_pass_and_says_why(tmp_path):
    releases, skipped = upstream_headers.find_releases(tmp_path / "missing")
    assert releases is None
    assert str(tmp_path / "missing") in skipped and "absent" in skipped


def test_the_newest_release_of_each_library_is_taken(upstream):
    release(upstream, "fmt-100.1", {"fmt/format.h": ""})
    release(upstream, "fmt-9.1", {"fmt/format.h": ""})
    releases, skipped = upstream_headers.find_releases(upstream)
    assert skipped is None
    assert [(name, version) for name, version, _ in releases] == [
        ("fmt", "100.1"), ("toml++", "9.9.0"), ("Boost", "9.99")]
    assert upstream_headers.describe(releases) == "fmt 100.1, toml++ 9.9.0, Boost 9.99"


def test_a_folder_without_a_library_fails_instead_of_skipping(tmp_path):
    folder = tmp_path / "upstream"
    release(folder, "fmt-1.0", {"fmt/format.h": ""})
    with pytest.raises(ValueError, match="tomlplusplus"):
        upstream_headers.find_releases(folder)


def test_system_links_leave_out_the_replaced_libraries_and_follow_changes(tmp_path):
    system = tmp_path / "system"
    for name in ("fmt", "toml++", "boost", "vector", "sys"):
        (system / name).mkdir(parents=True)
    links = tmp_path / "links"
    (links).mkdir()
    (links / "stale").symlink_to(system / "gone")
    upstream_headers.link_folder(links, system, upstream_headers.REPLACED)
    assert sorted(p.name for p in links.iterdir()) == ["sys", "vector"]
    assert (links / "sys").readlink() == system / "sys"


CASES = [
    # (id, source, compiles)
    ("the upstream release is taken", "#include <fmt/format.h>\nstatic_assert(UPSTREAM_FMT);\n", True),
    ("a header the upstream release dropped is not found in Debian's copy",
     "#include <toml++/impl/preprocessor.h>\n", False),
    ("nor is Debian's fmt, toml++ or Boost found by another name",
     "#include <fmt/core.h>\n", False),
    ("Boost's upstream headers come before Debian's",
     "#include <boost/json/error.hpp>\nstatic_assert(UPSTREAM_BOOST);\n", True),
    ("Boost's support libraries that the set leaves out come from Debian",
     "#include <boost/assert.hpp>\n", True),
    ("the C++ library and the system's headers stay where they were",
     "#include <vector>\n#include <cstdlib>\n#include <unistd.h>\n#include <stddef.h>\nstd::vector<int> v;\n", True),
]


@pytest.mark.parametrize("source,compiles", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_flags_replace_debians_copies_without_a_fallback(tmp_path, upstream, source, compiles):
    releases, _ = upstream_headers.find_releases(upstream)
    search_dirs, builtin = upstream_headers.compiler_search_dirs("clang++")
    flags = upstream_headers.include_flags(releases, search_dirs, builtin, tmp_path / "work")
    unit = tmp_path / "unit.cpp"
    unit.write_text(source)
    result = subprocess.run(["clang++", "-std=c++20", "-stdlib=libc++", "-fsyntax-only", *flags, str(unit)],
                            capture_output=True, text=True)
    assert (result.returncode == 0) == compiles, result.stderr
