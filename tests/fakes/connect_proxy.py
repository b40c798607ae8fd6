"""Fake HTTP proxy on a loopback port, for a client given https_proxy or
http_proxy:

- CONNECT host:port opens a tunnel to that loopback address and carries
  bytes both ways until either side closes; `refuse = 403` answers CONNECT
  with that status instead (and closes).
- A request in absolute form (GET http://host:port/path HTTP/1.1) is sent on
  to the origin in origin form and its answer carried back; the client's
  connection is kept alive.

Every CONNECT goes to `tunnels`, every forwarded request to `forwarded`
(`ProxyRequest`, arrival order). Only loopback hosts are reached: anything
else is answered 502.

    with ConnectProxy() as proxy:
        env = {"https_proxy": proxy.url}
        ...
        [tunnel] = proxy.wait_for_tunnels(1)
        assert tunnel.target == "127.0.0.1:18443"
"""

import email.parser
import socket
import threading
import time
from dataclasses import dataclass
from urllib.parse import urlsplit

_LOOPBACK = ("127.0.0.1", "localhost", "::1", "[::1]")
_HEAD_LIMIT = 64 * 1024


@dataclass
class ProxyRequest:
    method: str
    target: str     # request target as the client wrote it
    version: str
    headers: object  # email.message.Message: case-insensitive .get()
    mono: float
    conn: int       # client connection number
    status: int = 0  # what the proxy answered (CONNECT) or carried back


class _Reader:
    """Buffered reads off a socket; what is left in the buffer belongs to
    whoever reads next (a tunnel gets it first)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buffer += chunk

    def head(self):
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > _HEAD_LIMIT:
                raise ValueError("head too large")
            self._fill()
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        return head + b"\r\n\r\n"

    def exact(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line, _, self.buffer = self.buffer.partition(b"\r\n")
        return line + b"\r\n"

    def body(self, headers, until_eof):
        """The raw bytes of a message body framed by `headers`."""
        if "chunked" in (headers.get("Transfer-Encoding") or "").lower():
            out = b""
            while True:
                line = self.line()
                out += line
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while True:  # trailers, then the empty line
                        trailer = self.line()
                        out += trailer
                        if trailer == b"\r\n":
                            return out
                out += self.exact(size + 2)
        length = headers.get("Content-Length")
        if length is not None:
            return self.exact(int(length))
        if not until_eof:
            return b""
        out = self.buffer
        self.buffer = b""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return out
            out += chunk


def _parse_head(head):
    first, _, rest = head.decode("latin-1").partition("\r\n")
    return first.split(" ", 2), email.parser.Parser().parsestr(rest, headersonly=True)


class ConnectProxy:
    def __init__(self, port=0):
        self.refuse = None  # status to answer CONNECT with instead of 200
        self._cond = threading.Condition()
        self.tunnels = []
        self.forwarded = []
        self._socks = set()
        self._conn_seq = 0
        self._closing = False
        self._listener = socket.create_server(("127.0.0.1", port))
        self.port = self._listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self._accept_loop, name="proxy listener", daemon=True).start()

    def close(self):
        with self._cond:
            self._closing = True
            socks = list(self._socks)
            self._cond.notify_all()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def wait_for_tunnels(self, n, timeout=10.0):
        return self._wait(self.tunnels, n, timeout, "CONNECT requests")

    def wait_for_forwarded(self, n, timeout=10.0):
        return self._wait(self.forwarded, n, timeout, "forwarded requests")

    def _wait(self, items, n, timeout, what):
        with self._cond:
            if not self._cond.wait_for(lambda: len(items) >= n, timeout):
                raise AssertionError(f"proxy: wanted {n} {what} within {timeout}s, got {items}")
            return list(items)

    # ---- connections -----------------------------------------------------------

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                if self._closing:
                    sock.close()
                    return
                self._conn_seq += 1
                number = self._conn_seq
                self._socks.add(sock)
            threading.Thread(target=self._serve, args=(sock, number),
                             name=f"proxy conn {number}", daemon=True).start()

    def _own(self, sock):
        with self._cond:
            if self._closing:
                raise OSError("proxy closing")
            self._socks.add(sock)

    def _disown(self, *socks):
        for sock in socks:
            if sock is None:
                continue
            with self._cond:
                self._socks.discard(sock)
            sock.close()

    def _serve(self, client, number):
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader = _Reader(client)
        upstream = None  # (address, socket, reader) for forwarded requests
        try:
            while True:
                (method, target, version), headers = _parse_head(reader.head())
                req = ProxyRequest(method, target, version, headers, time.monotonic(), number)
                if method == "CONNECT":
                    with self._cond:
                        self.tunnels.append(req)
                        self._cond.notify_all()
                    self._tunnel(client, reader, req)
                    return
                with self._cond:
                    self.forwarded.append(req)
                    self._cond.notify_all()
                upstream = self._forward(client, reader, req, upstream)
                if upstream is None:
                    return
        except (EOFError, OSError, ValueError):
            return
        finally:
            if upstream is not None:
                self._disown(upstream[1])
            self._disown(client)

    def _answer(self, client, req, status, reason):
        req.status = status
        client.sendall(f"HTTP/1.1 {status} {reason}\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n".encode())

    def _tunnel(self, client, reader, req):
        host, _, port = req.target.rpartition(":")
        if self.refuse is not None:
            self._answer(client, req, self.refuse, "Refused")
            return
        if host not in _LOOPBACK or not port.isdigit():
            self._answer(client, req, 502, "Bad Gateway")
            return
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
        except OSError:
            self._answer(client, req, 502, "Bad Gateway")
            return
        try:
            self._own(upstream)
            upstream.settimeout(None)
            upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            req.status = 200
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if reader.buffer:
                upstream.sendall(reader.buffer)
            other = threading.Thread(target=_pump, args=(upstream, client), daemon=True)
            other.start()
            _pump(client, upstream)
            other.join()
        finally:
            self._disown(upstream)

    def _forward(self, client, reader, req, upstream):
        """Sends an absolute-form request on to its origin and carries the
        answer back; returns the upstream connection to keep, or None to end
        the client's connection."""
        url = urlsplit(req.target)
        body = reader.body(req.headers, until_eof=False)
        if url.scheme != "http" or url.hostname not in _LOOPBACK:
            self._answer(client, req, 502, "Bad Gateway")
            return None
        address = (url.hostname, url.port or 80)
        if upstream is not None and upstream[0] != address:
            self._disown(upstream[1])
            upstream = None
        if upstream is None:
            sock = socket.create_connection(address, timeout=5)
            sock.settimeout(None)
            self._own(sock)
            upstream = (address, sock, _Reader(sock))
        origin_form = (url.path or "/") + (f"?{url.query}" if url.query else "")
        lines = [f"{req.method} {origin_form} {req.version}"]
        lines += [f"{name}: {value}" for name, value in req.headers.items()
                  if name.lower() not in ("proxy-connection", "proxy-authorization")]
        upstream[1].sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)

        head = upstream[2].head()
        (_, status, *_), answer_headers = _parse_head(head)
        req.status = int(status)
        no_body = req.method == "HEAD" or req.status in (204, 304) or req.status < 200
        framed = ("chunked" in (answer_headers.get("Transfer-Encoding") or "").lower()
                  or answer_headers.get("Content-Length") is not None)
        answer_body = b"" if no_body else upstream[2].body(answer_headers, until_eof=True)
        client.sendall(head + answer_body)
        if not no_body and not framed:
            return None  # the answer ended with the connection
        return upstream


def _pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass
