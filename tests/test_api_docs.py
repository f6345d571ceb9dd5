"""docs/openapi.yaml: the OpenAPI linter's recommended rules find nothing in it, and against the
running agent every answer matches its documented status, content type, headers and JSON Schema;
every documented example is an answer the agent really sends; every route the agent serves is
documented, and nothing else is."""

import json
import os
import re
import shutil
import subprocess

import jsonschema
import pytest
import yaml

from harness.build import BINARY, IS_MACOS, REPO, VERSION
from harness.http_client import parse_response, raw_exchange
from harness.users import NOBODY, exchange_as, needs_other_user, needs_system_python, refused_answer

DOC = yaml.safe_load((REPO / "docs" / "openapi.yaml").read_text())
API_MD = (REPO / "docs" / "api.md").read_text()


def node_ref(ref):
    assert ref.startswith("#/"), ref
    return ref[2:].split("/")


def deref(node):
    """The object `node` stands for, following "$ref" links inside the document."""
    while isinstance(node, dict) and "$ref" in node:
        target = DOC
        for part in node_ref(node["$ref"]):
            target = target[part]
        node = target
    return node


def validate(instance, schema):
    resolver = jsonschema.RefResolver.from_schema(DOC, id_of=lambda _: "")
    jsonschema.Draft202012Validator(schema, resolver=resolver).validate(instance)


def documented_response(path, method, status):
    return deref(DOC["paths"][path][method]["responses"][str(status)])


def check_against(described, resp, head=False, what=""):
    """The answer `resp` matches `described`; returns the decoded body (None for HEAD)."""
    for name, header in described.get("headers", {}).items():
        header = deref(header)
        values = resp.header_values(name)
        if header.get("required"):
            assert len(values) == 1, f"{what}: header {name}: {values}"
        for value in values:
            validate(value, header["schema"])
    # No cross-origin header beyond the documented ones: preflights stay unanswered.
    documented = {n.lower() for n in described.get("headers", {})}
    for name, _ in resp.headers:
        if name.lower().startswith("access-control-"):
            assert name.lower() in documented, f"{what}: undocumented header {name}"
    content_type = resp.header("Content-Type")
    if head:
        assert resp.body == b"", what
        return None
    assert content_type in described["content"], f"{what}: {content_type}"
    media = described["content"][content_type]
    body = resp.json() if content_type == "application/json" else resp.text
    validate(body, media["schema"])
    return body


def examples_of(described):
    """(content type, example value) for every example of the response."""
    return [
        (ctype, example["value"])
        for ctype, media in described.get("content", {}).items()
        for example in media.get("examples", {}).values()
    ]


def served_paths():
    """The endpoint table as the agent lists it in its help: the routes it serves are made from
    the same table."""
    help_text = subprocess.run([str(BINARY), "--help"], capture_output=True, text=True, check=True).stdout
    endpoints = help_text.split("\nEndpoints", 1)[1].split("\n\n", 1)[0]
    return set(re.findall(r"^  (/[^\s?]*)", endpoints, re.M))


# ---------------------------------------------------------------------------------------------


def test_document_is_openapi_3_1_for_this_version():
    assert DOC["openapi"].startswith("3.1.")
    assert DOC["info"]["version"] == VERSION
    # Every example agrees with its own schema.
    for described in DOC["components"]["responses"].values():
        for ctype, value in examples_of(described):
            validate(value, described["content"][ctype]["schema"])


# Redocly CLI, from package-lock.json (`make` runs `npm ci`); its rules are set in redocly.yaml.
LINTER = REPO / "node_modules" / "@redocly" / "cli" / "bin" / "cli.js"


@pytest.mark.skipif(IS_MACOS, reason="the npm packages are installed on Debian only")
def test_document_passes_the_linters_recommended_rules():
    node = shutil.which("node")
    assert node, "node is not installed (make deps installs it)"
    assert LINTER.is_file(), "run make deps (npm ci)"
    run = subprocess.run(
        [node, str(LINTER), "lint", "--format=json", "docs/openapi.yaml"],
        cwd=REPO,
        capture_output=True,
        text=True,
        # Offline: no usage data, no update check (which it skips without a terminal anyway).
        env={**os.environ, "REDOCLY_TELEMETRY": "off", "REDOCLY_SUPPRESS_UPDATE_NOTICE": "true"},
        timeout=50,
    )
    assert run.stdout, run.stderr
    report = json.loads(run.stdout)
    problems = [
        f"{p['severity']} {p['ruleId']} at {p['location'][0]['pointer']}: {p['message']}"
        for p in report["problems"]
    ]
    assert problems == [], "\n".join(problems)
    assert report["totals"] == {"errors": 0, "warnings": 0, "ignored": 0}
    assert run.returncode == 0, run.stderr


def test_every_served_route_is_documented_and_nothing_more():
    paths = served_paths()
    assert len(paths) >= 6, f"endpoint list not found in --help: {paths}"
    assert set(DOC["paths"]) == paths
    for path, operations in DOC["paths"].items():
        assert set(operations) == {"get", "head"}, path


def test_reference_and_help_name_every_route():
    help_text = subprocess.run([str(BINARY), "--help"], capture_output=True, text=True).stdout
    for path in DOC["paths"]:
        assert f"## `GET {path}`" in API_MD, path
        assert path in help_text, path


# Each case: (id, preparation, method, target, expected JSON body). Preparations run in order
# on one agent; the shutdown comes last.
READY = {"executablePath": "@exe", "authedUserIDs": ["u1", ""], "protocol": "torvane-eu"}
CASES = [
    ("health, registered", "ready", "GET", "/health-check",
     {"healthy": True, "currentVersion": VERSION, "autostartEnabled": True}),
    ("can-open for a signed-in user", "ready", "GET", "/can-open?user_id=u1", {"canOpen": True}),
    ("can-open without user id", "ready", "GET", "/can-open", {"canOpen": False}),
    ("can-open for a stranger", "ready", "GET", "/can-open?user_id=zz", {"canOpen": False}),
    ("can-open, no state file", "no state", "GET", "/can-open?user_id=u1", {"canOpen": False}),
    ("open-url", "ready", "GET", "/open-url?user_id=u1&path=project%2F7%3Ftab%3Dapi",
     {"opened": True}),
    ("open-url without path", "ready", "GET", "/open-url?user_id=u1", {"opened": False}),
    ("open-url, opener fails", "opener fails", "GET", "/open-url?user_id=u1&path=x",
     {"opened": False}),
    ("HEAD health", "ready", "HEAD", "/health-check", None),
    ("HEAD can-open", "ready", "HEAD", "/can-open?user_id=u1", None),
    ("disable", "ready", "GET", "/disable-autostart", {"success": True}),
    ("health, not registered", "ready", "GET", "/health-check",
     {"healthy": True, "currentVersion": VERSION, "autostartEnabled": False}),
    ("enable", "ready", "GET", "/enable-autostart", {"success": True}),
    ("enable fails", "autostart blocked", "GET", "/enable-autostart", {"success": False}),
    ("shutdown", "ready", "GET", "/shutdown?x=1", {"success": True}),
]


def test_every_route_has_its_answer_checked():
    # Otherwise a new endpoint's documented answers and examples would pass unchecked.
    assert {target.split("?")[0] for _, _, method, target, _ in CASES if method == "GET"} == set(
        DOC["paths"]
    )


def prepare(sandbox, how):
    sandbox.set_helper()
    state = {k: (str(sandbox.make_executable()) if v == "@exe" else v) for k, v in READY.items()}
    if how == "no state":
        sandbox.desktop_path.unlink(missing_ok=True)
    else:
        sandbox.write_desktop_state(state)
    if how == "opener fails":
        sandbox.set_helper(status=3)
    if how == "autostart blocked":
        folder = sandbox.config / "autostart"
        shutil.rmtree(folder, ignore_errors=True)
        folder.write_text("a file where the autostart folder belongs")


def test_every_answer_matches_its_documentation_and_every_example_is_sent(sandbox):
    agent = sandbox.start()
    seen = {}  # response component -> bodies sent
    for name, how, method, target, expected in CASES:
        prepare(sandbox, how)
        path = target.split("?")[0]
        resp = agent.get(target, method=method)
        assert resp.status == 200, name
        described = documented_response(path, method.lower(), 200)
        body = check_against(described, resp, head=(method == "HEAD"), what=name)
        assert body == expected, name
        ref = DOC["paths"][path][method.lower()]["responses"]["200"]["$ref"]
        seen.setdefault(ref, []).append(body)
    assert agent.wait_exit() == 0

    for ref, bodies in seen.items():
        for _, example in examples_of(deref({"$ref": ref})):
            assert example in bodies, f"{ref}: the example {example} was never sent"


# The answer to a request that matches no operation: the headers of every answer, and the error
# text (the document describes it in `info` and in the schema ErrorText).
NOT_FOUND = {
    "headers": deref(DOC["components"]["responses"]["HealthCheck"])["headers"],
    "content": {"text/plain; charset=utf-8": {"schema": {"$ref": "#/components/schemas/ErrorText"}}},
}

CATCH_ALL = [
    # (id, raw request, the operation whose 400 answer it is (None: a 404 for no operation),
    # exact body)
    ("unknown path", b"GET /nothing?a=b HTTP/1.1\r\nHost: x\r\n\r\n", None,
     "404 Not Found (/nothing?a=b)"),
    (
        "preflight",
        b"OPTIONS /health-check HTTP/1.1\r\nHost: x\r\nOrigin: https://site.example\r\n"
        b"Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x-custom\r\n\r\n",
        None,
        "404 Not Found (/health-check)",
    ),
    ("asterisk form", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", None, "404 Not Found (*)"),
    ("POST to a route", b"POST /shutdown HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", None,
     "404 Not Found (/shutdown)"),
    ("escapes kept as sent", b"GET /x?p=%2F+%20 HTTP/1.1\r\nHost: x\r\n\r\n", None,
     "404 Not Found (/x?p=%2F+%20)"),
    ("absolute form names its path", b"GET http://127.0.0.1:1/x?a=b HTTP/1.1\r\nHost: x\r\n\r\n",
     None, "404 Not Found (/x?a=b)"),
    ("unparsable", b"GARBAGE\r\n\r\n", ("/health-check", "get"), "400 Bad Request (/)"),
    ("oversized headers", b"GET /can-open HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n",
     ("/can-open", "get"), "400 Bad Request (/)"),
    ("ambiguous framing on HEAD",
     b"HEAD /shutdown HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
     ("/shutdown", "head"), "400 Bad Request (/)"),
]


def test_catch_all_answers_match_their_documentation(agent):
    sent = []
    for name, request, operation, text in CATCH_ALL:
        resp = raw_exchange(agent.port, request)
        if operation is None:
            described = NOT_FOUND
        else:
            described = documented_response(*operation, resp.status)
        assert resp.status == int(text[:3]), name
        assert check_against(described, resp, what=name) == text, name
        sent.append(text)
    # The agent is still running: POST /shutdown and HEAD /shutdown refused did not stop it.
    assert agent.get_json("/health-check")["healthy"] is True
    for example in DOC["components"]["schemas"]["ErrorText"]["examples"]:
        assert example in sent, f"ErrorText: the example {example!r} was never sent"
    for _, example in examples_of(DOC["components"]["responses"]["BadRequest"]):
        assert example in sent, f"BadRequest: the example {example!r} was never sent"



def test_refusals_for_another_origin_match_their_documentation(sandbox):
    agent = sandbox.start(env={"OSTREL_ALLOWED_ORIGINS": '["https://app.example"]'})
    sent = []
    for path, operations in DOC["paths"].items():
        for method in operations:
            what = f"{method.upper()} {path}"
            resp = agent.get(path, method=method.upper(), headers={"Origin": "https://other.example"})
            assert resp.status == 403, what
            body = check_against(documented_response(path, method, 403), resp, head=(method == "head"), what=what)
            assert body in (None, f"403 Forbidden ({path})"), what
            sent.append(body)
    assert agent.alive(), "a refused /shutdown stops nothing"
    for _, example in examples_of(DOC["components"]["responses"]["Forbidden"]):
        assert example in sent, f"Forbidden: the example {example!r} was never sent"


@needs_other_user
@needs_system_python
@pytest.mark.skipif(IS_MACOS, reason="macOS does not tell who made a TCP connection")
def test_refusals_of_another_users_programs_match_their_documentation(sandbox):
    agent = sandbox.start()
    for path, operations in DOC["paths"].items():
        for method in operations:
            what = f"{method.upper()} {path} as uid {NOBODY}"
            data = f"{method.upper()} {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
            raw, _ = refused_answer(lambda data=data: exchange_as(NOBODY, agent.port, data))
            resp = parse_response(raw, head_request=(method == "head"))
            assert resp.status == 403, what
            assert resp.header("Connection") == "close", what
            body = check_against(documented_response(path, method, 403), resp, head=(method == "head"), what=what)
            assert body in (None, f"403 Forbidden ({path})"), what
    assert agent.alive(), "another user's /shutdown stops nothing"
