"""Fake event collector that speaks HTTP/2 (RFC 9113) to a client that
offers "h2" in ALPN and HTTP/1.1 to one that does not: the same records,
faults and `route` as FakeCollector, plus what only HTTP/2 can do to a
request: reset its stream, or send GOAWAY while streams are in flight.

    with H2Collector(18443, certfile, keyfile) as collector:
        collector.set_fault(Fault.hang(), "receive")   # hold the requests
        reqs = collector.wait_for(3)
        collector.goaway(reqs[0].conn, last_stream_id=reqs[1].notes["stream"])
        collector.answer(reqs[0])
        collector.reset(reqs[2])

An HTTP/2 request is recorded like an HTTP/1.1 one (version "HTTP/2"); its
regular header fields are in `headers`, its pseudo-header fields in
notes["pseudo"], every field in wire order in notes["fields"] and its
stream id in notes["stream"]. A request held by Fault.hang() stays open until
the test answers or resets it, the client resets it ("client reset") or the
connection ends; notes["ended"] is when it stopped being held. clear_faults()
does not touch held streams. `idle_timeout` closes an HTTP/2 connection
without open streams with GOAWAY.

Needs python3-h2 (Debian's package; sys.path is extended to find it from an
interpreter outside Debian's).
"""

import http.client
import queue
import socket
import ssl
import sys
import threading
import time

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions
    from h2.errors import ErrorCodes
    from hyperframe.frame import GoAwayFrame
except ImportError:
    # python3-h2 lives in Debian's dist-packages, which an interpreter of
    # its own (pyenv, a venv) does not search.
    sys.path.append("/usr/lib/python3/dist-packages")
    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions
    from h2.errors import ErrorCodes
    from hyperframe.frame import GoAwayFrame

from .collector import FakeCollector
from .httpbase import HTML_PAGE, Fault, Request, parse_query  # noqa: F401 - Fault for tests

__all__ = ["H2Collector", "ErrorCodes", "Fault"]

_POLL = 0.02  # seconds between looks at a connection's queued commands


class H2Collector(FakeCollector):
    name = "h2 collector"
    alpn_protocols = ("h2", "http/1.1")

    def __init__(self, port, certfile=None, keyfile=None, alpn_protocols=None):
        if alpn_protocols is not None:
            self.alpn_protocols = tuple(alpn_protocols)
        self._h2 = {}  # connection number -> _Connection
        self.protocol_errors = []  # what the h2 state machine refused, per connection
        super().__init__(port, certfile, keyfile)

    # ---- test controls (any thread) ----------------------------------------

    def answer(self, req, status=200, headers=(), body=b""):
        """Answers a held HTTP/2 request."""
        self._call(req.conn, lambda c: c.respond(req, status, headers, body))

    def reset(self, req, error_code=ErrorCodes.INTERNAL_ERROR):
        """Ends a held HTTP/2 request with RST_STREAM."""
        self._call(req.conn, lambda c: c.reset(req, error_code))

    def goaway(self, conn, last_stream_id, error_code=ErrorCodes.NO_ERROR):
        """Sends GOAWAY on connection `conn`; the connection stays open, so
        streams up to `last_stream_id` can still be answered."""
        self._call(conn, lambda c: c.goaway(last_stream_id, error_code))

    def close_connection(self, conn):
        """Closes an HTTP/2 connection the way a server does: stops writing,
        then reads until the client closes too (so that nothing sent is lost
        to a reset). Nothing to do when the client has closed it already."""
        self._call(conn, lambda c: c.close(), ended_ok=True)

    def _call(self, conn, fn, ended_ok=False):
        with self._cond:
            connection = self._h2.get(conn)
        if connection is None:
            raise AssertionError(f"{self.name}: no HTTP/2 connection {conn}")
        if not connection.call(fn) and not ended_ok:
            raise AssertionError(f"{self.name}: connection {conn} ended before the command ran")

    # ---- serving -------------------------------------------------------------

    def serve_negotiated(self, sock, protocol):
        if protocol != "h2":
            return False
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn_id = self._track(sock)
        connection = _Connection(self, sock, conn_id)
        with self._cond:
            self._h2[conn_id] = connection
        try:
            connection.run()
        finally:
            self._untrack(conn_id)
        return True

    def _record(self, req):
        with self._cond:
            self._requests.append(req)
            self._cond.notify_all()

    def _changed(self):
        with self._cond:
            self._cond.notify_all()


class _Connection:
    """One HTTP/2 connection, served on its own thread. Test controls are
    queued and run on that thread: the TLS socket and the h2 state machine
    are used from one thread only."""

    def __init__(self, fake, sock, number):
        self.fake = fake
        self.sock = sock
        self.number = number
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=False, header_encoding="utf-8"))
        self.partial = {}  # stream -> (fields, body) until the request is whole
        self.held = {}     # stream -> Request not answered yet
        self.highest = 0   # highest stream the client opened
        self.goaway_sent = None
        self.last_activity = time.monotonic()
        self.closing = False
        self.client_closed = False
        self._commands = queue.SimpleQueue()
        self._lock = threading.Lock()
        self._finished = False

    def call(self, fn):
        """Runs fn(self) on the connection's thread; False when the
        connection ended first."""
        done = threading.Event()
        with self._lock:
            if self._finished:
                return False
            self._commands.put((fn, done))
        done.wait(10)
        return done.is_set() and not getattr(done, "dropped", False)

    # ---- the connection's thread ---------------------------------------------

    def run(self):
        try:
            self.h2.initiate_connection()
            self.flush()
            while not self.closing:
                self._run_commands()
                if self.closing:
                    break
                data = self._read()
                if data is None:
                    self._idle()
                elif not data:
                    self.client_closed = True
                    break
                else:
                    self.last_activity = time.monotonic()
                    self._receive(data)
        except (OSError, ValueError, AttributeError):
            # The socket went away under the read: the fake closed it
            # (close_connections()), or the client reset it.
            self.client_closed = not self.fake._closing
        finally:
            with self._lock:
                self._finished = True
            while True:
                try:
                    _, done = self._commands.get_nowait()
                except queue.Empty:
                    break
                done.dropped = True
                done.set()
            ended = "client closed" if self.client_closed else "dropped"
            for req in list(self.held.values()):
                self._release(req, ended)
            if self.closing:
                self._linger()

    def _read(self):
        """Bytes from the client; None when none came in a moment; b"" at EOF."""
        self.sock.settimeout(_POLL)
        try:
            return self.sock.recv(65536)
        except (TimeoutError, socket.timeout, ssl.SSLWantReadError):
            return None
        except (ConnectionError, ssl.SSLError):
            return b""

    def _run_commands(self):
        while True:
            try:
                fn, done = self._commands.get_nowait()
            except queue.Empty:
                return
            try:
                fn(self)
            finally:
                done.set()

    def _idle(self):
        limit = self.fake.idle_timeout
        if (limit is not None and not self.held and not self.partial
                and time.monotonic() - self.last_activity >= limit):
            self.goaway(self.highest, ErrorCodes.NO_ERROR)
            self.close()

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self._write(data)

    def _write(self, data):
        self.sock.settimeout(10)
        self.sock.sendall(data)
        self.last_activity = time.monotonic()

    def _receive(self, data):
        try:
            events = self.h2.receive_data(data)
        except h2.exceptions.ProtocolError as e:
            # h2 has queued a GOAWAY with PROTOCOL_ERROR: send it and stop.
            with self.fake._cond:
                self.fake.protocol_errors.append((self.number, repr(e)))
            self.flush()
            self.close()
            return
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                self.partial[event.stream_id] = (list(event.headers), bytearray())
                self.highest = max(self.highest, event.stream_id)
            elif isinstance(event, h2.events.DataReceived):
                if event.stream_id in self.partial:
                    self.partial[event.stream_id][1].extend(event.data)
                try:
                    self.h2.acknowledge_received_data(event.flow_controlled_length,
                                                      event.stream_id)
                except h2.exceptions.StreamClosedError:
                    pass
            elif isinstance(event, h2.events.StreamEnded):
                if event.stream_id in self.partial:
                    self._request(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self.partial.pop(event.stream_id, None)
                req = self.held.get(event.stream_id)
                if req is not None:
                    req.notes["reset code"] = event.error_code
                    self._release(req, "client reset")
        self.flush()

    def _request(self, stream):
        fields, body = self.partial.pop(stream)
        pseudo = {name: value for name, value in fields if name.startswith(":")}
        headers = http.client.HTTPMessage()
        for name, value in fields:
            if not name.startswith(":"):
                headers[name] = value
        target = pseudo.get(":path", "")
        path, _, query = target.partition("?")
        req = Request(method=pseudo.get(":method", ""), target=target, path=path, query=query,
                      params=parse_query(query), headers=headers, body=bytes(body),
                      mono=time.monotonic(), wall=time.time(), conn=self.number,
                      version="HTTP/2", tls=True)
        req.notes.update(stream=stream, pseudo=pseudo, fields=fields)
        if self.goaway_sent is not None:
            req.notes["after goaway"] = self.goaway_sent
        req.endpoint = self.fake.endpoint_of(req)
        self.fake._record(req)

        fault = self.fake._take_fault(req.endpoint)
        if fault is None:
            self.respond(req, *self.fake.answer_for(req))
        elif fault.kind == "status":
            body = fault.body if fault.body is not None else self.fake.fault_body(req, fault.code)
            content_type = fault.content_type or self.fake.fault_type
            self.respond(req, fault.code,
                         [("content-type", content_type)] if content_type else [], body)
        elif fault.kind == "html":
            self.respond(req, fault.code, [("content-type", "text/html; charset=utf-8")],
                         HTML_PAGE)
        elif fault.kind == "hang":
            self.held[stream] = req
        elif fault.kind == "slow":
            self.held[stream] = req
            threading.Timer(fault.seconds, lambda: self.call(
                lambda c: c.respond(req, *c.fake.answer_for(req))
                if stream in c.held else None)).start()
        elif fault.kind == "drop":
            req.outcome = "dropped"
            self.close()
        else:
            raise ValueError(f"unknown fault {fault!r}")

    def _release(self, req, outcome):
        self.held.pop(req.notes["stream"], None)
        if not req.outcome:
            req.outcome = outcome
        req.notes.setdefault("ended", time.monotonic())
        self.fake._changed()

    # ---- what a test can make the connection do ------------------------------

    def respond(self, req, status, headers=(), body=b""):
        stream = req.notes["stream"]
        fields = [(":status", str(status)), ("content-length", str(len(body)))]
        fields += [(name.lower(), value) for name, value in headers]
        try:
            self.h2.send_headers(stream, fields, end_stream=not body)
            if body:
                self.h2.send_data(stream, body, end_stream=True)
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
            self._release(req, "client reset")
            return
        # Told before the bytes go: a client that acts on the answer must find
        # it in the record.
        self._release(req, f"answered {status}")
        self.flush()

    def reset(self, req, error_code):
        try:
            self.h2.reset_stream(req.notes["stream"], error_code)
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
            self._release(req, "client reset")
            return
        self.flush()
        self._release(req, "reset")

    def goaway(self, last_stream_id, error_code):
        # Written past the h2 state machine, which allows nothing more after a
        # GOAWAY of its own, while a server finishes the streams it kept.
        self.flush()
        frame = GoAwayFrame(0)
        frame.last_stream_id = last_stream_id
        frame.error_code = error_code
        self._write(frame.serialize())
        self.goaway_sent = last_stream_id

    def close(self):
        """Stops writing; run() then reads until the client closes too."""
        if self.closing:
            return
        self.closing = True
        try:
            self.flush()
            self.sock.shutdown(socket.SHUT_WR)
        except (OSError, ValueError):
            pass

    def _linger(self):
        # Whatever the client still sends is read and dropped until it
        # closes: closing with unread bytes would reset the connection and
        # could destroy answers it has not read yet.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                self.sock.settimeout(max(0.01, deadline - time.monotonic()))
                if not self.sock.recv(65536):
                    return
            except (OSError, ValueError, AttributeError):
                return
