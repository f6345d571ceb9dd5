"""Finds tests that macOS runs and that read /proc or open /dev/full, which only Linux has, without
a skip.

C++ (GoogleTest): a string naming either must lie inside a TEST body that also skips
(GTEST_SKIP) or tests for the file first (an `exists(` call), as

    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "needs /dev/full, which only Linux has";

pytest: a test that names either, itself or through the functions it calls (its own module's, the
black-box harness's, the benchmark's modules), must be skipped on macOS: a skipif or linux_only mark
on the test, its module (`pytestmark`) or the parameter that carries the name, or a pytest.skip
under an `if` that asks about the platform or whether a file exists.
"""

import ast
import re

LINUX_FILE = re.compile(r"(?<![\w.])/proc(?:/|\b)|/dev/full")
CPP_STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"')
CPP_TEST = re.compile(r"^\s*TEST(?:_F|_P)?\s*\(")
SKIP_MARKS = ("skipif", "linux_only", "skip")


def cpp_problems(files):
    problems = []
    for path in files:
        lines = path.read_text().splitlines()
        blocks = cpp_test_blocks(lines)
        for number, line in enumerate(lines, 1):
            code = line.split("//", 1)[0]
            if not any(LINUX_FILE.search(s) for s in CPP_STRING.findall(code)):
                continue
            block = next((b for b in blocks if b[0] <= number <= b[1]), None)
            guarded = block is not None and any(
                "GTEST_SKIP" in text or "exists(" in text for text in lines[block[0] - 1 : block[1]]
            )
            if not guarded:
                problems.append(f"{path}:{number}: reads a Linux-only file without a skip: {line.strip()}")
    return problems


def cpp_test_blocks(lines):
    """(first, last) line numbers of each TEST body, found by counting braces."""
    blocks = []
    number = 0
    while number < len(lines):
        if CPP_TEST.match(lines[number]):
            depth, started, first = 0, False, number + 1
            while number < len(lines):
                code = CPP_STRING.sub('""', lines[number].split("//", 1)[0])
                depth += code.count("{") - code.count("}")
                started = started or "{" in code
                if started and depth <= 0:
                    break
                number += 1
            blocks.append((first, number + 1))
        number += 1
    return blocks


def python_problems(tests, helpers):
    """`helpers`: the modules whose functions the tests may call, by bare name or as
    <module>.<function> (a method called on an object is not followed)."""
    modules = {path.stem: module_functions(ast.parse(path.read_text())) for path in helpers}
    problems = []
    for path in tests:
        module = ast.parse(path.read_text())
        skip_names = module_skip_names(module)
        if module_is_skipped(module, skip_names):
            continue
        scope = Scope(module_functions(module), modules)
        for node in module.body:
            if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) or not node.name.startswith("test"):
                continue
            if any(names_skip(d, skip_names) for d in node.decorator_list) or skips_on_macos(node):
                continue
            named = [s for d in node.decorator_list for s in unguarded_strings(d, skip_names)]
            named += reached_strings(node, scope, set())
            found = [s for s in named if LINUX_FILE.search(s)]
            if found:
                problems.append(f"{path}:{node.lineno}: {node.name} reads a Linux-only file without a "
                                f"skip on macOS: {found[0]!r}")
    return problems


def module_functions(module):
    functions = {}
    for node in ast.walk(module):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            functions.setdefault(node.name, []).append(node)
    return functions


class Scope:
    """Where a called name leads: the calling module's own functions first, then the helpers'."""

    def __init__(self, own, modules):
        self.own = own
        self.modules = modules

    def callees(self, call):
        if isinstance(call.func, ast.Name):
            name = call.func.id
            if name in self.own:
                return [(f, self) for f in self.own[name]]
            return [(f, Scope(m, self.modules)) for m in self.modules.values() for f in m.get(name, [])]
        if isinstance(call.func, ast.Attribute) and isinstance(call.func.value, ast.Name):
            module = self.modules.get(call.func.value.id)
            if module is not None:
                return [(f, Scope(module, self.modules)) for f in module.get(call.func.attr, [])]
        return []


def module_skip_names(module):
    """Module-level names bound to a skip mark, such as `xdg = linux_only(...)`."""
    names = set()
    for node in module.body:
        if isinstance(node, ast.Assign) and names_skip(node.value, set()):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return names


def module_is_skipped(module, skip_names):
    return any(
        isinstance(node, ast.Assign)
        and any(isinstance(t, ast.Name) and t.id == "pytestmark" for t in node.targets)
        and names_skip(node.value, skip_names)
        for node in module.body
    )


def names_skip(node, skip_names):
    for sub in ast.walk(node):
        if isinstance(sub, ast.Name) and (sub.id in SKIP_MARKS or sub.id in skip_names):
            return True
        if isinstance(sub, ast.Attribute) and sub.attr in SKIP_MARKS:
            return True
    return False


def skips_on_macos(function):
    """A pytest.skip under an `if` that asks about the platform or whether a file exists."""
    for sub in ast.walk(function):
        if not isinstance(sub, ast.If):
            continue
        asks = any(
            (isinstance(n, ast.Name) and n.id in ("IS_MACOS", "IS_LINUX"))
            or (isinstance(n, ast.Attribute) and n.attr in ("platform", "exists", "is_file"))
            for n in ast.walk(sub.test)
        )
        skips = any(
            isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute) and n.func.attr == "skip"
            for statement in sub.body
            for n in ast.walk(statement)
        )
        if asks and skips:
            return True
    return False


def unguarded_strings(node, skip_names):
    """Strings in a decorator, leaving out those of pytest.param(..., marks=<a skip>)."""
    if (
        isinstance(node, ast.Call)
        and isinstance(node.func, ast.Attribute)
        and node.func.attr == "param"
        and any(k.arg == "marks" and names_skip(k.value, skip_names) for k in node.keywords)
    ):
        return []
    found = []
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        found.append(node.value)
    for child in ast.iter_child_nodes(node):
        found += unguarded_strings(child, skip_names)
    return found


def reached_strings(function, scope, visited):
    """Strings in `function` (docstrings aside) and in the functions it calls."""
    if id(function) in visited:
        return []
    visited.add(id(function))
    docstring = ast.get_docstring(function, clean=False)
    found = []
    for sub in ast.walk(function):
        if isinstance(sub, ast.Constant) and isinstance(sub.value, str) and sub.value != docstring:
            found.append(sub.value)
        if isinstance(sub, ast.Call):
            for callee, callee_scope in scope.callees(sub):
                found += reached_strings(callee, callee_scope, visited)
    return found
