"""Requests on a plain socket and the answers to them, read by the black-box tests' HTTP reader
(exact sizes, no client library between us and the server), and what the agent answers on the
benchmarked paths, which the reference servers must answer too."""

import json
from dataclasses import dataclass

from errors import BenchError
from harness.http_client import AnswerError, Connection, RawResponse
from targets import ENDPOINTS

IO_TIMEOUT = 5.0  # for a whole answer: it stops a stuck run, it is not a measurement

# Headers that describe the framing or the server itself; the others the agent sends on every
# answer are sent by the reference servers too, so all three answers are about the same size.
OWN_HEADERS = {
    "content-type",
    "content-length",
    "transfer-encoding",
    "connection",
    "keep-alive",
    "date",
    "server",
}


def request_bytes(target):
    return f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


def browser_request_bytes(target, size=None):
    """A browser's request: its usual fields and a cookie, which fills it to exactly `size` bytes
    when that is given."""
    head = (
        f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:42950\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)\r\n"
        "Accept: */*\r\nAccept-Language: en-GB,en;q=0.9\r\nAccept-Encoding: gzip, deflate, br\r\n"
        "Origin: https://app.example\r\nReferer: https://app.example/\r\n"
        "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n"
        "Cookie: session="
    ).encode()
    fill = 16 if size is None else size - len(head) - len(b"\r\n\r\n")
    if fill < 0:
        raise BenchError(f"a request of {size} bytes cannot hold the usual fields")
    return head + b"c" * fill + b"\r\n\r\n"


def connect(port):
    return Connection(port, IO_TIMEOUT)


def read_answer(conn):
    """Reads one HTTP/1.1 answer framed by one Content-Length, with nothing after it, from `conn`
    (a harness Connection); raises BenchError on anything else. A reset connection is left to the
    caller: before a server listens, it only means "not yet"."""
    try:
        answer = conn.read_response()
    except ConnectionResetError:
        raise
    except (AnswerError, ConnectionError, TimeoutError) as e:
        raise BenchError(str(e)) from e
    if answer.version != "HTTP/1.1":
        raise BenchError(f"bad status line: {answer.version} {answer.status} {answer.reason}")
    if len(answer.header_values("Content-Length")) != 1:
        raise BenchError(f"answer without one Content-Length: {answer.status} {answer.reason}")
    if conn.buf:
        raise BenchError(f"{len(conn.buf)} bytes after the answer's body")
    return answer


def fetch(port, target):
    """One GET on a new connection."""
    try:
        with connect(port) as conn:
            conn.send(request_bytes(target))
            return read_answer(conn)
    except OSError as e:
        raise BenchError(f"GET {target} on port {port}: {e}") from e


def one_header(answer, name):
    """The value of the header `name` when the answer has it once, None otherwise."""
    values = answer.header_values(name)
    return values[0] if len(values) == 1 else None


@dataclass
class AgentAnswers:
    """What the agent answers on the benchmarked paths; the reference servers send the same."""

    by_target: dict[str, RawResponse]
    extra_headers: list[tuple[str, str]]


def agent_answers(agent):
    """Fetches and checks one answer per path, so a fast wrong answer is never measured."""
    answers = {ep.target: fetch(agent.port, ep.target) for ep in ENDPOINTS}
    for ep in ENDPOINTS:
        a = answers[ep.target]
        if a.status != ep.status:
            got = f"{a.status} {a.body[:200]!r}"
            raise BenchError(f"the agent answered GET {ep.target} with {got}, not {ep.status}")
    try:
        health = json.loads(answers["/health-check"].body)
        can_open = json.loads(answers["/can-open?user_id=u1"].body)
    except ValueError as e:
        raise BenchError(f"the agent answered a JSON path with something else: {e}") from e
    if not (isinstance(health, dict) and health.get("healthy") is True):
        got = answers["/health-check"].body[:200]
        raise BenchError(f"GET /health-check: expected healthy true, got {got!r}")
    if can_open != {"canOpen": True}:
        raise BenchError(
            "GET /can-open?user_id=u1: expected {\"canOpen\":true} (an authorised user with an executable), "
            f"got {answers['/can-open?user_id=u1'].body[:200]!r}"
        )
    extra = [(n, v) for n, v in answers["/health-check"].headers if n.lower() not in OWN_HEADERS]
    return AgentAnswers(answers, extra)


def check_same_answers(server, answers):
    """The reference server must send the agent's status, content type, body and extra headers."""
    for ep in ENDPOINTS:
        mine, theirs = answers.by_target[ep.target], fetch(server.port, ep.target)
        got = (theirs.status, one_header(theirs, "Content-Type"), theirs.body)
        want = (mine.status, one_header(mine, "Content-Type"), mine.body)
        if got != want:
            raise BenchError(f"{server.name} answers GET {ep.target} with {got}, the agent with {want}")
        missing = [f"{n}: {v}" for n, v in answers.extra_headers if one_header(theirs, n) != v]
        if missing:
            raise BenchError(f"{server.name}'s answer to GET {ep.target} lacks {missing}")
