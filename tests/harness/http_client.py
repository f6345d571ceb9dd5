"""HTTP over a raw socket: exact bytes out, the whole answer in, headers kept as a list.

The one reader of HTTP answers for the black-box tests and the benchmark. It takes an answer framed
by Content-Length, by chunks or by the end of the connection; it refuses one that is not well formed
or is over its bounds, and gives up on one that has not come whole within the connection's timeout
(a peer trickling bytes cannot stall a run)."""

import json
import os
import random
import re
import socket
import time
from dataclasses import dataclass, field

# Bounds on waits for an answer, not timings.
IO_TIMEOUT = 20.0
# Bounds on what one answer may take: far above any answer of the agent's.
MAX_HEAD = 64 * 1024
MAX_BODY = 1024 * 1024

STATUS_LINE = re.compile(r"(HTTP/\d\.\d) (\d{3})(?: (.*))?")


class AnswerError(ValueError):
    """The bytes read are not one well-formed answer, or it is over the bounds."""


# Listening ports are handed out from a block of their own for each test process (a pytest-xdist
# worker, or the one process), so that two processes running at once never pick the same port, and
# from below the ranges the kernel picks outgoing connections' local ports from (32768 up on Linux,
# 49152 up on macOS), so that no client socket of the run can hold one either.
PORT_BLOCKS_START = 20000
PORT_BLOCK_SIZE = 1500
PORT_BLOCKS = 8


def _port_block():
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    index = int(worker[2:]) if worker.startswith("gw") and worker[2:].isdigit() else 0
    start = PORT_BLOCKS_START + (index % PORT_BLOCKS) * PORT_BLOCK_SIZE
    return range(start, start + PORT_BLOCK_SIZE)


# Where the next search starts; random, so that two runs at once on one machine seldom meet.
_next_port = {"offset": random.randrange(PORT_BLOCK_SIZE)}


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port(taken=None):
    """A loopback port of this process's block that nothing holds now, not handed out by this
    process lately. With `taken`, a set of ports handed out already, one outside it, which then
    joins it."""
    block = _port_block()
    for _ in range(len(block)):
        port = block[_next_port["offset"]]
        _next_port["offset"] = (_next_port["offset"] + 1) % len(block)
        if (taken is None or port not in taken) and _bindable(port):
            if taken is not None:
                taken.add(port)
            return port
    raise AssertionError(f"no free port from {block.start} to {block.stop - 1}")


def port_accepts(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1.0):
            return True
    except OSError:
        return False


@dataclass
class RawResponse:
    version: str
    status: int
    reason: str
    headers: list = field(default_factory=list)  # [(name, value)] as received
    body: bytes = b""
    size: int = 0  # bytes on the wire: status line, headers, framing and body

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def header(self, name):
        values = self.header_values(name)
        assert len(values) == 1, f"expected one {name} header, got {values}"
        return values[0]

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    @property
    def text(self):
        return self.body.decode("utf-8")


class Connection:
    """One client socket that can send raw bytes and read any number of answers from it."""

    def __init__(self, port, timeout=IO_TIMEOUT, host="127.0.0.1"):
        self._start(socket.create_connection((host, port), timeout=timeout), timeout)

    @classmethod
    def on_socket(cls, sock, timeout=IO_TIMEOUT):
        """A Connection on a socket connected already (say one end of a socket pair)."""
        conn = cls.__new__(cls)
        sock.settimeout(timeout)
        conn._start(sock, timeout)
        return conn

    def _start(self, sock, timeout):
        self.sock = sock
        self.timeout = timeout
        self.buf = b""  # read and not yet taken: the start of the next answer, if any
        self._read = 0  # bytes taken out of the buffer so far
        self._deadline = None  # while an answer is read: when it must be whole

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        if self._deadline is not None:
            left = self._deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no whole answer within {self.timeout:g} s")
            self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            if self._deadline is None:
                raise
            raise TimeoutError(f"no whole answer within {self.timeout:g} s") from None
        if not chunk:
            return False
        self.buf += chunk
        return True

    def _take(self, n):
        data, self.buf = self.buf[:n], self.buf[n:]
        self._read += n
        return data

    def _read_until(self, marker, limit, what):
        while marker not in self.buf:
            if len(self.buf) > limit:
                raise AnswerError(f"{what} over {limit} bytes")
            if not self._fill():
                raise ConnectionError(f"connection closed before {marker!r}; got {self.buf[:200]!r}")
        at = self.buf.index(marker)
        if at > limit:
            raise AnswerError(f"{what} over {limit} bytes")
        return self._take(at + len(marker))[:at]

    def _read_exact(self, n):
        while len(self.buf) < n:
            if not self._fill():
                raise ConnectionError(f"connection closed after {len(self.buf)} of {n} bytes")
        return self._take(n)

    def at_eof(self):
        """True when the peer closed the connection and nothing is left unread."""
        if self.buf:
            return False
        try:
            return not self._fill()
        except (ConnectionResetError, socket.timeout):
            return False

    def read_response(self, head_request=False):
        """Reads one answer. Raises ConnectionError when the peer closes before its end,
        TimeoutError when it has not come whole within the timeout, AnswerError when it is not a
        well-formed answer or is over MAX_HEAD or MAX_BODY."""
        started = self._read
        self._deadline = time.monotonic() + self.timeout
        try:
            resp = self._read_response(head_request)
        finally:
            self._deadline = None
            self.sock.settimeout(self.timeout)
        resp.size = self._read - started
        return resp

    def _read_response(self, head_request):
        head = self._read_until(b"\r\n\r\n", MAX_HEAD, "answer head").decode("latin-1")
        lines = head.split("\r\n")
        status = STATUS_LINE.fullmatch(lines[0])
        if not status:
            raise AnswerError(f"bad status line {lines[0]!r}")
        headers = []
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if not colon or not name or name != name.strip():
                raise AnswerError(f"bad header line {line!r}")
            headers.append((name, value.strip()))
        version, code, reason = status.groups()
        resp = RawResponse(version, int(code), reason or "", headers)
        if head_request or resp.status in (204, 304) or 100 <= resp.status < 200:
            return resp
        lengths = resp.header_values("Content-Length")
        encodings = [v.lower() for v in resp.header_values("Transfer-Encoding")]
        if "chunked" in encodings:
            resp.body = self._read_chunks()
        elif lengths:
            if not all(v.isdigit() for v in lengths) or len(set(lengths)) > 1:
                raise AnswerError(f"bad Content-Length {lengths}")
            length = int(lengths[0])
            if length > MAX_BODY:
                raise AnswerError(f"answer body of {length} bytes, over {MAX_BODY}")
            resp.body = self._read_exact(length)
        else:
            while self._fill():
                if len(self.buf) > MAX_BODY:
                    raise AnswerError(f"answer body over {MAX_BODY} bytes")
            resp.body = self._take(len(self.buf))
        return resp

    def _read_chunks(self):
        body = b""
        while True:
            line = self._read_until(b"\r\n", MAX_HEAD, "chunk size line")
            try:
                size = int(line.split(b";")[0], 16)
            except ValueError:
                raise AnswerError(f"bad chunk size line {line[:200]!r}") from None
            if size < 0 or len(body) + size > MAX_BODY:
                raise AnswerError(f"answer body over {MAX_BODY} bytes")
            if size == 0:
                self._read_until(b"\r\n", MAX_HEAD, "trailer")
                return body
            body += self._read_exact(size)
            self._read_until(b"\r\n", MAX_HEAD, "chunk end")

    def request(self, method, target, headers=None, body=b""):
        """Sends one request, with "Host: 127.0.0.1" unless `headers` name a Host of their own."""
        headers = headers or {}
        lines = [f"{method} {target} HTTP/1.1"]
        if not any(name.lower() == "host" for name in headers):
            lines.append("Host: 127.0.0.1")
        for name, value in headers.items():
            lines.append(f"{name}: {value}")
        if body:
            lines.append(f"Content-Length: {len(body)}")
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        return self.read_response(head_request=(method == "HEAD"))


def raw_exchange(port, data, head_request=False):
    """Sends exact bytes on a new connection and reads one answer."""
    with Connection(port) as conn:
        conn.send(data)
        return conn.read_response(head_request=head_request)


class _Ended:
    """A socket whose peer has sent everything already."""

    def recv(self, size):
        return b""

    def settimeout(self, timeout):
        pass

    def close(self):
        pass


def parse_response(raw, head_request=False):
    """One answer from bytes that were received whole (say by another process)."""
    conn = Connection.__new__(Connection)
    conn._start(_Ended(), IO_TIMEOUT)
    conn.buf = raw
    return conn.read_response(head_request=head_request)
