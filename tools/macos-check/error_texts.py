"""Finds tests that macOS runs and that write an error number or a glibc error text that Darwin
does not share, such as "Address already in use (os error 98)" (EADDRINUSE is 48 on Darwin) or
"No such device or address" (ENXIO's text there is "Device not configured").

Such a test passes on Linux and fails on a Mac. The expected text is computed instead: in C++
`std::strerror(ENXIO)` or `std::generic_category().message(ENXIO)` and `std::to_string(ENXIO)`, in
Python `os.strerror(errno.ENXIO)` and `errno.ENXIO`.

Looked at: the strings of the tests (C++ string literals outside comments; Python string constants
and f-string parts, docstrings aside) and comparisons of `errno` with a number. An error number is
written as the agent writes it, "(os error N)"; only the numbers of SAME_ON_BOTH may be written,
since they name the same error on both systems.
"""

import ast
import errno
import re

# The numbers that name the same error on both systems, as both took them from the same early
# Unix: tests may write these (their texts are judged on their own, below). From 35 on each system
# numbers its errors otherwise, and 11 is EAGAIN in glibc but EDEADLK on Darwin.
SAME_ON_BOTH = set(range(1, 35)) - {11}

# Darwin's numbers for the names whose numbers differ from Linux's, for the finding's text.
DARWIN_NUMBERS = {
    "EDEADLK": 11, "EDEADLOCK": 11, "EAGAIN": 35, "EINPROGRESS": 36, "EALREADY": 37, "ENOTSOCK": 38,
    "EMSGSIZE": 40, "EPROTONOSUPPORT": 43, "ENOTSUP": 45, "EAFNOSUPPORT": 47, "EADDRINUSE": 48,
    "EADDRNOTAVAIL": 49, "ENETUNREACH": 51, "ECONNABORTED": 53, "ECONNRESET": 54, "ENOBUFS": 55,
    "EISCONN": 56, "ENOTCONN": 57, "ESHUTDOWN": 58, "ETIMEDOUT": 60, "ECONNREFUSED": 61,
    "ELOOP": 62, "ENAMETOOLONG": 63, "EHOSTUNREACH": 65, "ENOTEMPTY": 66, "ENOLCK": 77,
    "ENOSYS": 78, "EOVERFLOW": 84, "ECANCELED": 89, "ENODATA": 96, "EOPNOTSUPP": 102,
}

# glibc's texts that Darwin words otherwise: (pattern, name, Darwin's text). A pattern leaves out
# Darwin's own wording where glibc's is a part of it.
GLIBC_ONLY_TEXTS = [
    (r"No such device or address", "ENXIO", "Device not configured"),
    (r"No such device(?! or address)", "ENODEV", "Operation not supported by device"),
    (r"Device or resource busy", "EBUSY", "Resource busy"),
    (r"Invalid cross-device link", "EXDEV", "Cross-device link"),
    (r"Numerical result out of range", "ERANGE", "Result too large"),
    (r"Cannot assign requested address", "EADDRNOTAVAIL", "Can't assign requested address"),
    (r"Connection timed out", "ETIMEDOUT", "Operation timed out"),
    (r"Transport endpoint is not connected", "ENOTCONN", "Socket is not connected"),
    (r"Transport endpoint is already connected", "EISCONN", "Socket is already connected"),
    (r"Cannot send after transport endpoint shutdown", "ESHUTDOWN", "Can't send after socket shutdown"),
    (r"Address family not supported by protocol(?! family)", "EAFNOSUPPORT",
     "Address family not supported by protocol family"),
    (r"Value too large for defined data type", "EOVERFLOW", "Value too large to be stored in data type"),
    (r"Stale file handle", "ESTALE", "Stale NFS file handle"),
    (r"No data available", "ENODATA", "No message available on STREAM"),
]
GLIBC_ONLY = [(re.compile(pattern), name, darwin) for pattern, name, darwin in GLIBC_ONLY_TEXTS]

OS_ERROR_NUMBER = re.compile(r"os error (-?\d+)")
ERRNO_COMPARED = re.compile(r"\berrno\s*[!=]=\s*(\d+)|\b(\d+)\s*[!=]=\s*errno\b")
CPP_STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"')


def number_problem(number):
    if number in SAME_ON_BOTH:
        return None
    name = errno.errorcode.get(number)
    if name is None:
        return f"writes error number {number}, which names no error here; compute it from its errno constant"
    darwin = DARWIN_NUMBERS.get(name)
    on_darwin = f", {darwin} on Darwin" if darwin is not None else ", another number on Darwin"
    return f"writes error number {number} ({name} here{on_darwin}): compute it from errno {name}"


def text_problems(text):
    found = []
    for number in OS_ERROR_NUMBER.findall(text):
        problem = number_problem(int(number))
        if problem:
            found.append(problem)
    for pattern, name, darwin in GLIBC_ONLY:
        match = pattern.search(text)
        if match:
            found.append(f"writes glibc's text for {name}, {match.group(0)!r} (Darwin's: {darwin!r}): "
                         f"compute it from errno {name}")
    return found


def cpp_problems(files):
    problems = []
    for path in files:
        for number, line in enumerate(path.read_text().splitlines(), 1):
            code = line.split("//", 1)[0]
            found = [p for s in CPP_STRING.findall(code) for p in text_problems(s)]
            outside_strings = CPP_STRING.sub('""', code)
            for match in ERRNO_COMPARED.finditer(outside_strings):
                problem = number_problem(int(match.group(1) or match.group(2)))
                if problem:
                    found.append(problem)
            problems += [f"{path}:{number}: {problem}" for problem in found]
    return problems


def python_problems(files):
    problems = []
    for path in files:
        module = ast.parse(path.read_text())
        docstrings = {id(node.body[0].value) for node in ast.walk(module)
                      if isinstance(node, (ast.Module, ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))
                      and ast.get_docstring(node, clean=False) is not None}
        found = []
        for node in ast.walk(module):
            if isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in docstrings:
                found += [(node.lineno, problem) for problem in text_problems(node.value)]
            elif isinstance(node, ast.Compare):
                found += [(node.lineno, problem) for number in compared_errno_numbers(node)
                          if (problem := number_problem(number))]
        problems += [f"{path}:{line}: {problem}" for line, problem in sorted(found)]
    return problems


def compared_errno_numbers(compare):
    """Numbers that an `errno` (a name or an attribute, as `error.errno`) is compared with."""
    operands = [compare.left, *compare.comparators]

    def is_errno(node):
        return (isinstance(node, ast.Name) and node.id == "errno") or (
            isinstance(node, ast.Attribute) and node.attr == "errno")

    if not any(is_errno(o) for o in operands):
        return []
    return [o.value for o in operands
            if isinstance(o, ast.Constant) and isinstance(o.value, int) and not isinstance(o.value, bool)]
