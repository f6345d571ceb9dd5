"""The scan for tests that write glibc's error numbers and texts: what it lets through and what
not."""

import textwrap

import pytest

import error_texts

CPP_CASES = [
    # (id, test file text, findings expected)
    ("a number that differs on Darwin", 'EXPECT_EQ(text, "Address already in use (os error 98)");', 1),
    ("a number the same on both", 'EXPECT_EQ(text, "No such file or directory (os error 2)");', 0),
    ("11 is EAGAIN here, EDEADLK there", 'EXPECT_EQ(text, "(os error 11)");', 1),
    ("a glibc-only text", 'EXPECT_EQ(text, "No such device or address (os error 6)");', 1),
    ("the glibc-only text without a number", 'EXPECT_THAT(text, HasSubstr("No such device or address"));', 1),
    ("both at once", '{"Cannot assign requested address (os error 99)"},', 2),
    ("computed", 'EXPECT_EQ(text, std::strerror(EADDRINUSE) + " (os error " + std::to_string(EADDRINUSE) + ")");', 0),
    ("only in a comment", '// glibc says "No such device or address (os error 6)" here', 0),
    ("a number compared with errno", "EXPECT_EQ(errno == 98, true);", 1),
    ("a constant compared with errno", "EXPECT_TRUE(errno == EADDRINUSE);", 0),
    ("a number the same on both compared", "if (errno == 2) return;", 0),
    ("Darwin's own wording is no glibc text", '"Address family not supported by protocol family"', 0),
    ("ENODEV's text is not ENXIO's", '"No such device (os error 19)"', 1),
]


@pytest.mark.parametrize("line,expected", [c[1:] for c in CPP_CASES], ids=[c[0] for c in CPP_CASES])
def test_cpp_tests_compute_error_texts(tmp_path, line, expected):
    path = tmp_path / "x_test.cpp"
    path.write_text(f"TEST(F, A) {{\n    {line}\n}}\n")
    problems = error_texts.cpp_problems([path])
    assert len(problems) == expected, problems
    assert all(p.startswith(f"{path}:2: ") for p in problems)


PY_CASES = [
    ("a number that differs on Darwin", 'assert "Err: binding failed: Address already in use (os error 98)" in log', 1),
    ("in an f-string", 'assert f"cannot open {path}: No such device or address (os error 6)" in log', 1),
    ("computed", 'assert f"{os.strerror(errno.EADDRINUSE)} (os error {errno.EADDRINUSE})" in log', 0),
    ("a number the same on both", 'assert "Not a directory (os error 20)" in log', 0),
    ("an errno attribute compared", "assert error.errno == 99", 1),
    ("compared the other way round", "assert 98 != error.errno", 1),
    ("compared with a constant", "assert error.errno == errno.EADDRNOTAVAIL", 0),
    ("another attribute compared", "assert status.code == 98", 0),
    ("a parameter table", 'CASES = [("taken", "Cannot assign requested address")]', 1),
]


@pytest.mark.parametrize("line,expected", [c[1:] for c in PY_CASES], ids=[c[0] for c in PY_CASES])
def test_python_tests_compute_error_texts(tmp_path, line, expected):
    path = tmp_path / "test_x.py"
    path.write_text(f"def test_a(log, error, status, path):\n    {line}\n")
    problems = error_texts.python_problems([path])
    assert len(problems) == expected, problems
    assert all(p.startswith(f"{path}:2: ") for p in problems)


def test_docstrings_explain_without_being_read(tmp_path):
    path = tmp_path / "test_x.py"
    path.write_text(textwrap.dedent('''
        """glibc's "Address already in use (os error 98)" is Darwin's (os error 48)."""

        def test_a():
            """Not "No such device or address" either."""
            assert True
    '''))
    assert error_texts.python_problems([path]) == []


def test_a_finding_names_both_systems_numbers(tmp_path):
    path = tmp_path / "test_x.py"
    path.write_text('TEXT = "(os error 98)"\n')
    (problem,) = error_texts.python_problems([path])
    assert "98 (EADDRINUSE here, 48 on Darwin)" in problem
