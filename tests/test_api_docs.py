"""docs/openapi.yaml against the running agent: every answer the agent sends matches its documented
status, content type, headers and JSON Schema; every documented example is an answer the agent
really sends; every route the agent serves is documented, and nothing else is."""

import re
import shutil
import subprocess

import jsonschema
import yaml

from harness.build import BINARY, REPO, VERSION
from harness.http_client import raw_exchange

DOC = yaml.safe_load((REPO / "docs" / "openapi.yaml").read_text())
API_MD = (REPO / "docs" / "api.md").read_text()
ROUTES_SOURCE = (REPO / "src" / "server" / "routes.cpp").read_text()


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
    """The route table as the source declares it."""
    return set(re.findall(r'\{"(/[^"]*)",', ROUTES_SOURCE))


# ---------------------------------------------------------------------------------------------


def test_document_is_openapi_3_1_for_this_version():
    assert DOC["openapi"].startswith("3.1.")
    assert DOC["info"]["version"] == VERSION
    # Every example agrees with its own schema.
    for name, described in DOC["components"]["responses"].items():
        for ctype, value in examples_of(described):
            validate(value, described["content"][ctype]["schema"])


def test_every_served_route_is_documented_and_nothing_more():
    paths = served_paths()
    assert len(paths) >= 6, f"route table not found in routes.cpp: {paths}"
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


CATCH_ALL = [
    # (id, raw request, documented response, exact body)
    ("unknown path", b"GET /nothing?a=b HTTP/1.1\r\nHost: x\r\n\r\n", "NotFound",
     "404 Not Found (/nothing?a=b)"),
    (
        "preflight",
        b"OPTIONS /health-check HTTP/1.1\r\nHost: x\r\nOrigin: https://site.example\r\n"
        b"Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x-custom\r\n\r\n",
        "NotFound",
        "404 Not Found (/health-check)",
    ),
    ("POST to a route", b"POST /shutdown HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
     "NotFound", "404 Not Found (/shutdown)"),
    ("escapes kept as sent", b"GET /x?p=%2F+%20 HTTP/1.1\r\nHost: x\r\n\r\n", "NotFound",
     "404 Not Found (/x?p=%2F+%20)"),
    ("unparsable", b"GARBAGE\r\n\r\n", "BadRequest", "400 Bad Request (/)"),
    ("oversized headers", b"GET / HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n", "BadRequest",
     "400 Bad Request (/)"),
]


def test_catch_all_answers_match_their_documentation(agent):
    sent = {}
    for name, request, component, text in CATCH_ALL:
        resp = raw_exchange(agent.port, request)
        described = DOC["components"]["responses"][component]
        assert resp.status == int(text[:3]), name
        assert check_against(described, resp, what=name) == text, name
        sent.setdefault(component, []).append(text)
    # The agent is still running: POST /shutdown did not stop it.
    assert agent.get_json("/health-check")["healthy"] is True
    for component, texts in sent.items():
        for _, example in examples_of(DOC["components"]["responses"][component]):
            assert example in texts, f"{component}: the example {example!r} was never sent"
