"""Plumbing shared by the HTTP fakes.

A threaded HTTP/1.1 server (keep-alive, optional TLS) on a loopback port that
records every request, can stop listening for a while and reopen on the same
port, and can be told to misbehave per endpoint (`Fault`). Subclasses decide
which endpoint a request belongs to and how it is answered normally.
"""

import http.server
import json
import select
import socket
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field
from urllib.parse import unquote_plus


@dataclass(frozen=True)
class Fault:
    """A way to answer badly. Build with the class methods."""

    kind: str
    code: int = 200
    body: bytes | None = None
    content_type: str | None = None
    seconds: float = 0.0
    headers: tuple = ()

    @classmethod
    def http(cls, code, body=None, content_type=None, headers=()):
        """Answer with this status (and these (name, value) headers). body
        None: the server's usual error body."""
        return cls("status", code, body, content_type, headers=tuple(headers))

    @classmethod
    def html(cls, code=200):
        """Answer with an HTML page (what a proxy or captive portal sends)."""
        return cls("html", code)

    @classmethod
    def hang(cls):
        """Never answer; the connection is closed when the fault is cleared
        or the server closes, or left to the client to give up on."""
        return cls("hang")

    @classmethod
    def slow(cls, seconds):
        """Answer normally, `seconds` late."""
        return cls("slow", seconds=seconds)

    @classmethod
    def drop(cls):
        """Close the connection without any answer."""
        return cls("drop")


HTML_PAGE = (b"<html><head><title>502 Bad Gateway</title></head>"
             b"<body><h1>Bad Gateway</h1></body></html>\n")


@dataclass
class Request:
    method: str
    target: str    # request target exactly as sent
    path: str      # target before '?', still escaped
    query: str     # raw query string, '' when none
    params: dict   # decoded query ('+' is a space); a repeated key keeps its last value
    headers: object  # http.client.HTTPMessage: case-insensitive .get()
    body: bytes
    mono: float    # time.monotonic() at arrival
    wall: float    # time.time() at arrival
    conn: int      # connection number: equal numbers mean a reused connection
    version: str   # request line's HTTP version
    tls: bool
    endpoint: str = ""
    outcome: str = ""  # "answered <code>", "dropped", "client closed", "hung", "" while pending
    notes: dict = field(default_factory=dict)  # what the fake made of it

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<{self.method} {self.target[:120]} conn={self.conn} {self.outcome or 'pending'}>"


def parse_query(query):
    params = {}
    for part in query.split("&"):
        if part:
            key, _, value = part.partition("=")
            params[unquote_plus(key)] = unquote_plus(value)
    return params


def peer_gone(sock):
    """True when the client has closed (or reset) a connection that has a
    request outstanding. Such a client has nothing more to send, so a readable
    TLS socket is taken as closing too."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
    except (OSError, ValueError):
        return True
    if not readable:
        return False
    if isinstance(sock, ssl.SSLSocket):
        return True
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def version_string(self):
        return "fake"

    def setup(self):
        # A connection left without a request this long is closed, as
        # servers do with idle keep-alive connections (None: kept).
        self.timeout = self.server.fake.idle_timeout
        super().setup()
        # A reply goes out as two writes (head, body); with Nagle the body
        # would wait for the client's delayed ACK of the head, 40 ms a reply.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn_id = self.server.fake._track(self.connection)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.fake._untrack(self.conn_id)

    def log_message(self, format, *args):  # noqa: A002 - base class signature
        pass

    def _dispatch(self):
        self.server.fake._handle(self)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = _dispatch


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, fake):
        self.fake = fake
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        self.fake._note_accepted()
        ctx = self.fake._ssl
        if ctx is None:
            super().finish_request(request, client_address)
            return
        # The handshake runs here, on the connection's own thread, so that a
        # client that never completes it cannot stall the accept loop.
        try:
            request.settimeout(10)
            tls = ctx.wrap_socket(request, server_side=True)
            tls.settimeout(None)
        except (ssl.SSLError, OSError) as e:
            self.fake._note_handshake_error(e)
            return
        try:
            if not self.fake.serve_negotiated(tls, tls.selected_alpn_protocol()):
                super().finish_request(tls, client_address)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class FakeHTTPServer:
    """Base of the HTTP fakes. Listens on construction; use as a context
    manager or call close()."""

    name = "http fake"
    # Offered in the TLS handshake, in order of preference; a protocol other
    # than HTTP/1.1 is served by serve_negotiated().
    alpn_protocols = ("http/1.1",)
    # Seconds an idle keep-alive connection is kept; None: until the client
    # closes it.
    idle_timeout = None

    def __init__(self, port, certfile=None, keyfile=None):
        self._cond = threading.Condition()
        self._requests = []
        self._faults = {}
        self._fault_generation = 0
        self._conns = {}
        self._conn_seq = 0
        self._closing = False
        self._server = None
        self.handshake_errors = []
        self.accepted = 0  # TCP connections accepted, TLS handshake or not
        self._ssl = None
        if certfile:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)
            ctx.set_alpn_protocols(list(self.alpn_protocols))
            self._ssl = ctx
        self.port = port
        self.start()

    # ---- listening -------------------------------------------------------

    def start(self):
        """Listen (again) on the same port."""
        with self._cond:
            if self._server is not None:
                return
            server = _Server(("127.0.0.1", self.port), self)
            self.port = server.server_address[1]
            self._server = server
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                         name=f"{self.name} listener", daemon=True).start()

    def stop(self):
        """Stop listening: new connections are refused until start().
        Open connections stay; close_connections() ends them."""
        with self._cond:
            server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()

    def close_connections(self):
        """Shut down every open connection (the client sees EOF or a reset)."""
        with self._cond:
            socks = list(self._conns.values())
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        with self._cond:
            self._closing = True
            self._cond.notify_all()
        self.stop()
        self.close_connections()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- faults ----------------------------------------------------------

    def set_fault(self, fault, endpoint="*", times=None):
        """Answer requests of `endpoint` ("*": all) with `fault`; for the next
        `times` requests only, or until clear_faults() when None."""
        with self._cond:
            self._faults[endpoint] = [fault, times]

    def clear_faults(self):
        """Back to normal answers; requests held by a hang are dropped."""
        with self._cond:
            self._faults.clear()
            self._fault_generation += 1
            self._cond.notify_all()

    def _take_fault(self, endpoint):
        with self._cond:
            for key in (endpoint, "*"):
                entry = self._faults.get(key)
                if entry is None:
                    continue
                fault, remaining = entry
                if remaining is not None:
                    if remaining <= 1:
                        del self._faults[key]
                    else:
                        entry[1] = remaining - 1
                return fault
        return None

    # ---- records ---------------------------------------------------------

    @property
    def requests(self):
        with self._cond:
            return list(self._requests)

    @property
    def open_connections(self):
        """Connections past their TLS handshake and not yet ended: the ones
        close_connections() reaches."""
        with self._cond:
            return len(self._conns)

    def wait_for(self, n, timeout=10.0, endpoint=None):
        """Waits until at least n requests (of `endpoint`, or any) have
        arrived; returns all of them in arrival order."""
        def matching():
            return [r for r in self._requests if endpoint is None or r.endpoint == endpoint]
        self._wait(lambda: len(matching()) >= n, timeout,
                   lambda: f"{self.name}: wanted {n} {endpoint or ''} requests within "
                           f"{timeout}s, got {matching()}")
        with self._cond:
            return matching()

    def _wait(self, predicate, timeout, describe):
        with self._cond:
            if not self._cond.wait_for(predicate, timeout):
                raise AssertionError(describe())

    def _note_accepted(self):
        with self._cond:
            self.accepted += 1
            self._cond.notify_all()

    def _note_handshake_error(self, error):
        with self._cond:
            self.handshake_errors.append(str(error))

    def _track(self, sock):
        with self._cond:
            self._conn_seq += 1
            self._conns[self._conn_seq] = sock
            return self._conn_seq

    def _untrack(self, conn_id):
        with self._cond:
            self._conns.pop(conn_id, None)

    # ---- request handling ------------------------------------------------

    def _handle(self, handler):
        body = _read_body(handler)
        path, _, query = handler.path.partition("?")
        req = Request(method=handler.command, target=handler.path, path=path, query=query,
                      params=parse_query(query), headers=handler.headers, body=body,
                      mono=time.monotonic(), wall=time.time(), conn=handler.conn_id,
                      version=handler.request_version, tls=self._ssl is not None)
        req.endpoint = self.endpoint_of(req)
        with self._cond:
            self._requests.append(req)
            self._cond.notify_all()
        fault = self._take_fault(req.endpoint)
        if fault is None:
            self.serve(handler, req)
        elif fault.kind == "status":
            body = fault.body if fault.body is not None else self.fault_body(req, fault.code)
            self.send(handler, req, fault.code, body, fault.content_type or self.fault_type, fault.headers)
        elif fault.kind == "html":
            self.send(handler, req, fault.code, HTML_PAGE, "text/html; charset=utf-8")
        elif fault.kind == "hang":
            with self._cond:
                generation = self._fault_generation
            if self.hold(handler, lambda: self._fault_generation != generation) == "client":
                req.outcome = "client closed"
            else:
                req.outcome = "hung"
                self.drop(handler)
        elif fault.kind == "slow":
            if self.hold(handler, lambda: False, fault.seconds) == "timeout":
                self.serve(handler, req)
            else:
                req.outcome = "client closed"
                self.drop(handler)
        elif fault.kind == "drop":
            req.outcome = "dropped"
            self.drop(handler)
        else:
            raise ValueError(f"unknown fault {fault!r}")

    def hold(self, handler, done, limit=None):
        """Keeps a request open until done() (called under the lock) is true,
        `limit` seconds pass, the client goes away or the server closes.
        Returns "done", "timeout", "client" or "closed"."""
        deadline = None if limit is None else time.monotonic() + limit
        while True:
            with self._cond:
                if done():
                    return "done"
                if self._closing:
                    return "closed"
                wait = 0.05
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return "timeout"
                    wait = min(wait, left)
                self._cond.wait(wait)
            if peer_gone(handler.connection):
                return "client"

    def send(self, handler, req, code, body, content_type=None, headers=()):
        # Told before the bytes go: a client that acts on the answer must find
        # it in the record.
        req.outcome = f"answered {code}"
        try:
            handler.send_response(code)
            if content_type:
                handler.send_header("Content-Type", content_type)
            for name, value in headers:
                handler.send_header(name, value)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            if handler.command != "HEAD":
                handler.wfile.write(body)
            handler.wfile.flush()
        except OSError:
            req.outcome = "client closed"
            handler.close_connection = True

    @staticmethod
    def drop(handler):
        handler.close_connection = True
        try:
            handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # ---- for subclasses --------------------------------------------------

    def serve_negotiated(self, sock, protocol):
        """Serves a TLS connection on which ALPN chose `protocol` (None: no
        ALPN) and returns True, or returns False to serve it as HTTP/1.1."""
        return False

    fault_type = None

    def endpoint_of(self, req):
        return "other"

    def fault_body(self, req, code):
        return b""

    def serve(self, handler, req):
        raise NotImplementedError


def _read_body(handler):
    if "chunked" in handler.headers.get("Transfer-Encoding", "").lower():
        body = b""
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while handler.rfile.readline().strip():
                    pass  # trailers
                return body
            body += handler.rfile.read(size)
            handler.rfile.readline()
    length = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(length) if length else b""
