"""Fake Asterisk Manager Interface endpoint.

    with FakeAMI(username="admin", secret="s3cret") as ami:
        ... start the daemon with host 127.0.0.1 and port ami.port ...
        conn = ami.wait_for_login()
        ami.send_event([("Event", "Hangup"), ("Channel", "SIP/100-0001")])
        action = ami.wait_for_action("Originate")
        action.raw      # the exact bytes the daemon wrote
        action["Exten"] # field lookup, case-insensitive like Asterisk's

Behaves like Asterisk where the daemon can tell: the greeting line on
accept; actions read with LF or CR LF line ends, ended by an empty line;
replies in Asterisk's layout (Response, ActionID when the action had one,
Message); a failed login answered with "Authentication failed" and the
connection closed; actions before login refused with "Permission denied";
the FullyBooted event after a login.

Challenge with AuthType MD5 is answered with a Challenge of digits, and a
Login with AuthType MD5 is accepted when its Key is the MD5 of that
challenge followed by the secret, as Asterisk does.

With `tls` (an ssl.SSLContext for the server side) every connection is TLS,
like Asterisk's tlsenable listener: the handshake first, then the greeting.
A handshake that fails closes the connection and is kept in
handshake_errors.

Originate is answered after `originate_delay` seconds with success
("Originate successfully queued"), error ("Originate failed") or not at all,
after `originate_reply`; `login_reply = "none"` leaves logins unanswered.
stop()/start() refuse connections for a while (same port); stall()/resume()
stop reading; close_connections() ends every connection with EOF,
reset_connections() with a reset.
"""

import hashlib
import random
import re
import select
import socket
import struct
import threading
import time

GREETING = b"Asterisk Call Manager/5.0.1\r\n"
_MESSAGE_END = re.compile(rb"\n\r?\n")


def render(fields):
    """AMI message bytes from (name, value) pairs or a dict; values may be
    bytes (to send text that is not UTF-8)."""
    items = fields.items() if isinstance(fields, dict) else fields
    out = bytearray()
    for name, value in items:
        out += name.encode() + b": " + (value if isinstance(value, bytes) else str(value).encode())
        out += b"\r\n"
    return bytes(out + b"\r\n")


class Action:
    """One message the client sent."""

    def __init__(self, raw, conn, mono):
        self.raw = raw
        self.conn = conn
        self.mono = mono
        self.fields = []
        for line in raw.decode("utf-8", "replace").split("\n"):
            name, colon, value = line.rstrip("\r").partition(":")
            if colon and name.strip():
                self.fields.append((name.rstrip(), value.lstrip(" \t")))

    def get(self, name, default=None):
        # The first of repeated fields counts, as in Asterisk's header lookup.
        for key, value in self.fields:
            if key.lower() == name.lower():
                return value
        return default

    def __getitem__(self, name):
        value = self.get(name)
        if value is None:
            raise KeyError(name)
        return value

    def __contains__(self, name):
        return self.get(name) is not None

    @property
    def name(self):
        return self.get("Action", "")

    def __repr__(self):
        return f"<Action conn={self.conn.number} {self.raw!r}>"


class AMIConnection:
    def __init__(self, fake, sock, number):
        self.fake = fake
        self.sock = sock
        self.number = number
        self.received = bytearray()  # every byte the client sent, in order
        self.actions = []
        self.logged_in = False
        self.challenge = None  # the last one given
        self.closed = False
        self.paused = False  # the reader has seen stall() and reads no more
        self._send_lock = threading.Lock()

    def send(self, data):
        with self._send_lock:
            if self.closed:
                return False
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False

    def reply(self, action, fields):
        """Asterisk's reply layout: Response first, then ActionID if the
        action had one, then the rest."""
        out = [fields[0]]
        if action.get("ActionID"):
            out.append(("ActionID", action.get("ActionID")))
        self.send(render(out + list(fields[1:])))

    def close(self, reset=False):
        with self._send_lock:
            if self.closed:
                return
            self.closed = True
            try:
                if reset:
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                         struct.pack("ii", 1, 0))
                else:
                    self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def __repr__(self):
        return f"<AMIConnection {self.number} logged_in={self.logged_in} closed={self.closed}>"


class FakeAMI:
    def __init__(self, username="admin", secret="secret", port=0, greeting=GREETING,
                 originate_reply="success", originate_delay=0.0, login_reply="auto",
                 fully_booted=True, tls=None):
        self.username = username
        self.secret = secret
        self.greeting = greeting          # None: say nothing on accept
        self.originate_reply = originate_reply  # "success", "error" or "none"
        self.originate_delay = originate_delay
        self.login_reply = login_reply    # "auto" (check credentials) or "none"
        self.fully_booted = fully_booted
        self.tls = tls
        self.handshake_errors = []        # why each failed TLS handshake failed
        self._cond = threading.Condition()
        self._connections = []
        self._logins = []                 # connections, in order of successful login
        self._stalled = False
        self._closing = False
        self._want_listen = True
        self._listener = None
        self._listen_error = None
        self.port = port
        self._thread = threading.Thread(target=self._accept_loop, name="ami accept", daemon=True)
        self._thread.start()
        self._await_listening(True)

    # ---- listening -------------------------------------------------------

    def _open_listener(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.port))
        sock.listen(16)
        self.port = sock.getsockname()[1]
        return sock

    def _accept_loop(self):
        # This thread alone opens and closes the listening socket, so that no
        # other thread closes it under a select() in progress.
        while True:
            with self._cond:
                if self._closing and self._listener is None:
                    return
                want = self._want_listen and not self._closing
                if want and self._listener is None:
                    try:
                        self._listener = self._open_listener()
                        self._listen_error = None
                    except OSError as e:
                        self._listen_error = e
                        self._want_listen = False
                    self._cond.notify_all()
                elif not want and self._listener is not None:
                    self._listener.close()
                    self._listener = None
                    self._cond.notify_all()
                listener = self._listener
                if listener is None:
                    self._cond.wait(0.05)
                    continue
            readable, _, _ = select.select([listener], [], [], 0.05)
            if readable:
                try:
                    sock, _ = listener.accept()
                except OSError:
                    continue
                self._accepted(sock)

    def _accepted(self, sock):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._cond:
            conn = AMIConnection(self, sock, len(self._connections) + 1)
            self._connections.append(conn)
            self._cond.notify_all()
        threading.Thread(target=self._serve, args=(conn,),
                         name=f"ami conn {conn.number}", daemon=True).start()

    def _serve(self, conn):
        if self.tls is not None:
            try:
                conn.sock.settimeout(10)
                conn.sock = self.tls.wrap_socket(conn.sock, server_side=True)
                conn.sock.settimeout(None)
            except (OSError, ValueError) as e:
                with self._cond:
                    self.handshake_errors.append(str(e))
                    self._cond.notify_all()
                conn.close()
                return
        if self.greeting is not None:
            conn.send(self.greeting)
        self._read_loop(conn)

    def _await_listening(self, listening):
        with self._cond:
            self._cond.wait_for(lambda: (self._listener is not None) == listening
                                or self._listen_error is not None, 5)
            if listening and self._listener is None:
                raise OSError(f"fake AMI cannot listen on port {self.port}: {self._listen_error}")

    def start(self):
        """Listen again, on the same port."""
        with self._cond:
            self._want_listen = True
            self._cond.notify_all()
        self._await_listening(True)

    def stop(self):
        """Close the listening socket: connection attempts are refused until
        start(). Open connections are left alone."""
        with self._cond:
            self._want_listen = False
            self._cond.notify_all()
        self._await_listening(False)

    def close(self):
        with self._cond:
            self._closing = True
            self._cond.notify_all()
        self._thread.join(5)
        self.close_connections()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- reading ---------------------------------------------------------

    def stall(self, timeout=5.0):
        """Stop reading from every connection (the client's writes back up).
        Returns once no reader will take another byte."""
        with self._cond:
            self._stalled = True
            self._cond.notify_all()
            if not self._cond.wait_for(
                    lambda: all(c.paused or c.closed for c in self._connections), timeout):
                raise AssertionError("fake AMI: readers did not pause")

    def resume(self):
        with self._cond:
            self._stalled = False
            self._cond.notify_all()

    def _read_loop(self, conn):
        buf = b""
        while not conn.closed:
            with self._cond:
                if self._stalled:
                    conn.paused = True
                    self._cond.notify_all()
                    self._cond.wait(0.05)
                    continue
                conn.paused = False
            try:
                # Over TLS, bytes already decrypted wait in the socket
                # object, where select() does not see them.
                pending = self.tls is not None and conn.sock.pending() > 0
                readable = pending or select.select([conn.sock], [], [], 0.05)[0]
                if not readable:
                    continue
                if self.tls is None:
                    data = conn.sock.recv(65536)
                else:
                    # One TLS object must not read and write at once.
                    with conn._send_lock:
                        data = b"" if conn.closed else conn.sock.recv(65536)
            except (OSError, ValueError):
                data = b""
            if not data:
                conn.close()
                break
            with self._cond:
                conn.received += data
            buf += data
            while True:
                stripped = buf.lstrip(b"\r\n")  # blank lines between messages
                match = _MESSAGE_END.search(stripped)
                if match is None:
                    buf = stripped
                    break
                raw, buf = stripped[:match.end()], stripped[match.end():]
                self._on_action(conn, Action(raw, conn, time.monotonic()))
        with self._cond:
            self._cond.notify_all()

    def _on_action(self, conn, action):
        with self._cond:
            conn.actions.append(action)
            self._cond.notify_all()
        name = action.name.lower()
        if name == "login":
            self._login(conn, action)
        elif name == "challenge":
            if action.get("AuthType", "").lower() != "md5":
                conn.reply(action, [("Response", "Error"), ("Message", "Must specify AuthType")])
                return
            conn.challenge = str(random.randrange(10**8, 10**9))
            conn.reply(action, [("Response", "Success"), ("Challenge", conn.challenge)])
        elif name == "logoff":
            conn.reply(action, [("Response", "Goodbye"), ("Message", "Thanks for all the fish.")])
            conn.close()
        elif not conn.logged_in:
            conn.reply(action, [("Response", "Error"), ("Message", "Permission denied")])
        elif name == "originate":
            self._originate(conn, action)
        elif name == "ping":
            conn.reply(action, [("Response", "Success"), ("Ping", "Pong"),
                                ("Timestamp", f"{time.time():.6f}")])
        elif not name:
            conn.reply(action, [("Response", "Error"), ("Message", "Missing action in request")])
        else:
            conn.reply(action, [("Response", "Error"), ("Message", "Invalid/unknown command")])

    def _login(self, conn, action):
        if self.login_reply == "none":
            return
        if action.get("AuthType", "").lower() == "md5":
            expected = conn.challenge and hashlib.md5(
                (conn.challenge + self.secret).encode()).hexdigest()
            accepted = action.get("Username") == self.username and action.get("Key") == expected
        else:
            accepted = (action.get("Username") == self.username
                        and action.get("Secret") == self.secret)
        if accepted:
            with self._cond:
                conn.logged_in = True
                self._logins.append(conn)
                self._cond.notify_all()
            conn.reply(action, [("Response", "Success"), ("Message", "Authentication accepted")])
            if self.fully_booted:
                conn.send(render([("Event", "FullyBooted"), ("Privilege", "system,all"),
                                  ("Uptime", "1234"), ("LastReload", "1234"),
                                  ("Status", "Fully Booted")]))
        else:
            conn.reply(action, [("Response", "Error"), ("Message", "Authentication failed")])
            conn.close()

    def _originate(self, conn, action):
        mode, delay = self.originate_reply, self.originate_delay
        if mode == "none":
            return
        fields = ([("Response", "Success"), ("Message", "Originate successfully queued")]
                  if mode == "success" else
                  [("Response", "Error"), ("Message", "Originate failed")])
        if delay > 0:
            timer = threading.Timer(delay, conn.reply, args=(action, fields))
            timer.daemon = True
            timer.start()
        else:
            conn.reply(action, fields)

    # ---- writing ---------------------------------------------------------

    def send_event(self, fields):
        """Writes one event to every logged-in connection; returns how many
        connections it went to."""
        return self._send_all(render(fields), logged_in_only=True)

    def send_raw(self, data, logged_in_only=True):
        return self._send_all(data, logged_in_only)

    def _send_all(self, data, logged_in_only):
        sent = 0
        for conn in self.connections:
            if not conn.closed and (conn.logged_in or not logged_in_only):
                sent += conn.send(data)
        return sent

    def close_connections(self):
        """The PBX closes every connection: the client reads EOF."""
        for conn in self.connections:
            conn.close()

    def reset_connections(self):
        """Every connection is reset (RST) instead of closed."""
        for conn in self.connections:
            conn.close(reset=True)

    # ---- records and waiting ---------------------------------------------

    @property
    def connections(self):
        with self._cond:
            return list(self._connections)

    @property
    def connection_count(self):
        with self._cond:
            return len(self._connections)

    @property
    def login_count(self):
        with self._cond:
            return len(self._logins)

    def actions(self, name=None):
        """Every action received, over all connections, in arrival order."""
        with self._cond:
            found = [a for c in self._connections for a in c.actions
                     if name is None or a.name.lower() == name.lower()]
        return sorted(found, key=lambda a: a.mono)

    def _wait(self, predicate, timeout, describe):
        with self._cond:
            if not self._cond.wait_for(predicate, timeout):
                raise AssertionError(describe())

    def wait_for_connections(self, n, timeout=10.0):
        self._wait(lambda: len(self._connections) >= n, timeout,
                   lambda: f"fake AMI: wanted {n} connections, got {self._connections}")
        return self.connections[n - 1]

    def wait_for_login(self, timeout=10.0, n=1):
        """Waits for the n-th successful login; returns its connection."""
        self._wait(lambda: len(self._logins) >= n, timeout,
                   lambda: f"fake AMI: wanted login #{n} within {timeout}s; connections "
                           f"{self._connections}, actions {[c.actions for c in self._connections]}")
        with self._cond:
            return self._logins[n - 1]

    def wait_for_action(self, name, timeout=10.0, n=1):
        """Waits for the n-th action called `name`; returns it."""
        self._wait(lambda: len(self.actions(name)) >= n, timeout,
                   lambda: f"fake AMI: wanted {n} {name} actions, got {self.actions()}")
        return self.actions(name)[n - 1]

    def wait_for_handshake_errors(self, n, timeout=10.0):
        """Waits for the n-th failed TLS handshake; returns their reasons."""
        self._wait(lambda: len(self.handshake_errors) >= n, timeout,
                   lambda: f"fake AMI: wanted {n} failed handshakes, got {self.handshake_errors}")
        with self._cond:
            return list(self.handshake_errors)

    def wait_for_disconnect(self, conn, timeout=10.0):
        """Waits until `conn` is closed (by either side)."""
        self._wait(lambda: conn.closed, timeout,
                   lambda: f"fake AMI: {conn} still open after {timeout}s")
