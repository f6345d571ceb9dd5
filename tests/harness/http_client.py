"""HTTP over a raw socket: exact bytes out, the whole answer in, headers kept as a list."""

import json
import socket
from dataclasses import dataclass, field

# Bounds on waits for an answer, not timings.
IO_TIMEOUT = 20.0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        self.buf += chunk
        return True

    def _read_until(self, marker):
        while marker not in self.buf:
            if not self._fill():
                raise ConnectionError(f"connection closed before {marker!r}; got {self.buf!r}")
        head, _, self.buf = self.buf.partition(marker)
        return head

    def _read_exact(self, n):
        while len(self.buf) < n:
            if not self._fill():
                raise ConnectionError(f"connection closed with {len(self.buf)} of {n} bytes")
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def at_eof(self):
        """True when the peer closed the connection and nothing is left unread."""
        if self.buf:
            return False
        try:
            return not self._fill()
        except (ConnectionResetError, socket.timeout):
            return False

    def read_response(self, head_request=False):
        head = self._read_until(b"\r\n\r\n").decode("latin-1")
        lines = head.split("\r\n")
        version, status, *reason = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
        resp = RawResponse(version, int(status), reason[0] if reason else "", headers)
        if head_request or resp.status in (204, 304) or 100 <= resp.status < 200:
            return resp
        lengths = resp.header_values("Content-Length")
        encodings = [v.lower() for v in resp.header_values("Transfer-Encoding")]
        if "chunked" in encodings:
            body = b""
            while True:
                size = int(self._read_until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    self._read_until(b"\r\n")
                    break
                body += self._read_exact(size)
                self._read_until(b"\r\n")
            resp.body = body
        elif lengths:
            resp.body = self._read_exact(int(lengths[0]))
        else:
            while self._fill():
                pass
            resp.body, self.buf = self.buf, b""
        return resp

    def request(self, method, target, headers=None, body=b""):
        lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"]
        for name, value in (headers or {}).items():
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

    def close(self):
        pass


def parse_response(raw, head_request=False):
    """One answer from bytes that were received whole (say by another process)."""
    conn = Connection.__new__(Connection)
    conn.sock, conn.buf = _Ended(), raw
    return conn.read_response(head_request=head_request)
