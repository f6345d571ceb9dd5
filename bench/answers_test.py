"""Answers read from a socket as the benchmark needs them, and the requests it sends."""

import socket
import threading
import time

import pytest

import answers
from agent_figures import LARGE_REQUEST_BYTES
from harness.http_client import MAX_HEAD, Connection


def answer_from(*pieces, pause=0.0, timeout=5):
    """Feeds `pieces` (one send each, `pause` seconds apart) to read_answer through a socket pair."""
    ours, theirs = socket.socketpair()

    def feed():
        for piece in pieces:
            time.sleep(pause)
            try:
                theirs.sendall(piece)
            except OSError:
                break  # the reader gave up
        theirs.close()

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        return answers.read_answer(Connection.on_socket(ours, timeout))
    finally:
        ours.close()
        writer.join()


GOOD = b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"


def test_an_answer_split_anywhere_is_read_whole():
    for cut in range(1, len(GOOD)):
        answer = answer_from(GOOD[:cut], GOOD[cut:])
        assert (answer.status, answer.body, answer.size) == (404, b"hello", len(GOOD)), cut
        assert answers.one_header(answer, "content-type") == "text/plain"


@pytest.mark.parametrize(
    "wire, reason",
    [
        (GOOD + b"x", "bytes after"),
        (GOOD[:-1], "closed after 4 of 5"),
        (b"HTTP/1.1 200 OK\r\nContent-Type: a\r\n\r\nhello", "Content-Length"),
        (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "Content-Length"),
        (b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "Content-Length"),
        (b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "over"),
        (b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "status line"),
        (b"HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 0\r\n\r\n", "header line"),
        (b"HTTP/1.1 200 OK\r\n" + b"X: " + b"a" * (MAX_HEAD + 10), "head over"),
        (b"HTTP/1.1 200", "closed before"),
    ],
)
def test_a_wrong_or_endless_answer_fails_clearly(wire, reason):
    with pytest.raises(answers.BenchError, match=reason):
        answer_from(wire)


def test_a_server_trickling_its_answer_cannot_stall_the_run():
    trickle = [bytes([b]) for b in GOOD]
    with pytest.raises(answers.BenchError, match="no whole answer within"):
        answer_from(*trickle, pause=0.05, timeout=0.3)


def test_a_large_request_has_exactly_its_size_and_the_small_ones_fields():
    small = answers.browser_request_bytes("/health-check")
    large = answers.browser_request_bytes("/health-check", LARGE_REQUEST_BYTES)
    assert len(large) == 8192 and large.endswith(b"\r\n\r\n") and large.count(b"\r\n\r\n") == 1
    names = [[line.split(b":")[0] for line in r.split(b"\r\n")[1:-2]] for r in (small, large)]
    assert names[0] == names[1] and b"Host" in names[0]
    with pytest.raises(answers.BenchError, match="cannot hold"):
        answers.browser_request_bytes("/health-check", 100)
