"""Fake PubNub origin: access-manager grant, publish, v2 subscribe, time.

    with FakePubNub(18490, publish_key=..., subscribe_key=..., secret_key=...) as pn:
        pn.wait_for_grants(4)
        pn.wait_for_held_poll(channel="ASTERISK_CONNECT_COMMANDS_acme")
        pn.inject("ASTERISK_CONNECT_COMMANDS_acme", {"command": "GET_STATUS"})
        [reply] = pn.wait_for_published(1, channel="ASTERISK_CONNECT_MONITOR_acme")
        reply.value["body"]["version"]

Answers in the shapes the real service uses (bodies, content types, 17-digit
time tokens). Grants must carry a valid v2 signature with a timestamp within
60 s; publish and subscribe are checked when signed, and the verdict is kept
in each request's notes["signature"] ("valid", "invalid", "stale", "absent").

A poll with tt 0 (or none) is answered at once with the current time token.
A poll with another tt gets every message of its channels published or
injected after that token, kept from the start (so a client resuming after an
outage with its old token catches up); when there is none it is held until
one comes or `hold_limit` seconds pass, then answered with no messages and
the same token. Faults per endpoint ("grant", "publish", "subscribe", "time",
"presence", "other") come from httpbase.Fault; stop()/start() refuse
connections for a while.

With `gzip=True` every answer to a request whose Accept-Encoding takes gzip
is sent gzip-compressed (Content-Encoding: gzip), as the service's CDN does;
such a request has notes["gzip"] set to the uncompressed body.
"""

import base64
import gzip
import hashlib
import hmac
import http
import json
import time
import zlib
from dataclasses import dataclass
from urllib.parse import unquote, unquote_plus, unquote_to_bytes

from .httpbase import Fault, FakeHTTPServer  # noqa: F401 - Fault re-exported for tests

PUBNUB_TYPE = 'text/javascript; charset="UTF-8"'
ACCESS_MANAGER_TYPE = "text/javascript; charset=UTF-8"
REGION = 12
DEFAULT_PUBLISHER = "hosted-service"

SIGNATURE_MISMATCH = (b'{"message":"Signature Does Not Match","error":true,'
                      b'"service":"Access Manager","status":403}')
INVALID_SUBSCRIBE_KEY = (b'{"message":"Invalid Subscribe Key","error":true,'
                         b'"service":"Access Manager","status":400}\n')

_BARE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.")


def encode(text):
    """PubNub's escaping of query values and path segments."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    return "".join(chr(b) if b in _BARE else f"%{b:02X}" for b in data)


def query_pairs(raw_query):
    """Decoded (key, value) pairs of a raw query, in wire order; '+' reads as
    a space, as the service reads it."""
    pairs = []
    for part in raw_query.split("&"):
        if part:
            key, _, value = part.partition("=")
            pairs.append((unquote_plus(key), unquote_plus(value)))
    return pairs


def sign_v2(secret_key, publish_key, method, path, pairs, body=""):
    """v2 request signature over the decoded query `pairs` (the "signature"
    pair, if any, is left out)."""
    canonical = "&".join(f"{k}={encode(v)}"
                         for k, v in sorted((p for p in pairs if p[0] != "signature"),
                                            key=lambda p: p[0].encode("utf-8")))
    text = f"{method}\n{publish_key}\n{path}\n{canonical}\n{body}"
    mac = hmac.new(secret_key.encode("utf-8"), text.encode("utf-8"), hashlib.sha256).digest()
    return "v2." + base64.urlsafe_b64encode(mac).decode("ascii").rstrip("=")


def _compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


@dataclass
class Message:
    """One message on a channel, as subscribers get it."""
    tt: str          # publish time token
    channel: str
    text: str        # JSON text, delivered verbatim as "d"
    publisher: str | None

    @property
    def value(self):
        return json.loads(self.text)


@dataclass
class Published(Message):
    request: object = None


@dataclass
class Grant:
    channel: str
    flags: dict      # r, w, m, d, g, u, j as ints
    ttl: int
    request: object


class FakePubNub(FakeHTTPServer):
    name = "pubnub"
    fault_type = PUBNUB_TYPE

    def __init__(self, port, publish_key, subscribe_key, secret_key, certfile=None,
                 keyfile=None, hold_limit=280.0, max_batch=100, clock=time.time,
                 require_signature=("grant",), gzip=False):
        self.gzip = gzip
        self.publish_key = publish_key
        self.subscribe_key = subscribe_key
        self.secret_key = secret_key
        self.hold_limit = hold_limit
        self.max_batch = max_batch
        self.clock = clock  # judges request timestamps (tokens follow the real clock)
        self.require_signature = set(require_signature)
        self._history = []
        self._published = []
        self._grants = []
        self._held = []
        self._last_tt = 0
        super().__init__(port, certfile, keyfile)

    # ---- test controls ---------------------------------------------------

    def inject(self, channel, message, publisher=DEFAULT_PUBLISHER):
        """Publishes `message` on `channel` as the hosted service would; a str
        is taken as JSON text and delivered verbatim. Returns its time token."""
        return self.inject_batch(channel, [message], publisher)[0]

    def inject_batch(self, channel, messages, publisher=DEFAULT_PUBLISHER):
        """Several messages at once, so that a held poll gets them in one answer."""
        texts = []
        for m in messages:
            text = m if isinstance(m, str) else _compact(m)
            json.loads(text)  # a test's typo should fail here, not in the daemon
            texts.append(text)
        with self._cond:
            added = [self._add(Message(self._next_tt(), channel, t, publisher)) for t in texts]
            self._cond.notify_all()
        return [m.tt for m in added]

    def published(self, channel=None):
        with self._cond:
            return [p for p in self._published if channel is None or p.channel == channel]

    def wait_for_published(self, n, channel=None, timeout=10.0):
        """At least n messages published by the client (on `channel`)."""
        self._wait(lambda: len(self._match(self._published, channel)) >= n, timeout,
                   lambda: f"pubnub: wanted {n} publishes on {channel}, got "
                           f"{self._match(self._published, channel)}; requests {self.requests}")
        return self.published(channel)

    def grants(self):
        with self._cond:
            return list(self._grants)

    def wait_for_grants(self, n, timeout=10.0):
        self._wait(lambda: len(self._grants) >= n, timeout,
                   lambda: f"pubnub: wanted {n} grants, got {self._grants}; "
                           f"requests {self.requests}")
        return self.grants()

    def held_polls(self):
        with self._cond:
            return list(self._held)

    def wait_for_held_poll(self, channel=None, timeout=10.0):
        """Waits until a long poll (tt not 0) of `channel` is being held;
        returns its request."""
        def held():
            return [r for r in self._held if channel is None or channel in r.notes["channels"]]
        self._wait(lambda: held(), timeout,
                   lambda: f"pubnub: no held poll of {channel}; requests {self.requests}")
        with self._cond:
            return held()[0]

    def current_tt(self):
        with self._cond:
            return self._next_tt()

    # ---- tokens and history (callers hold the lock) ----------------------

    def _next_tt(self):
        self._last_tt = max(time.time_ns() // 100, self._last_tt + 1)
        return str(self._last_tt)

    def _add(self, message):
        self._history.append(message)
        return message

    def _after(self, channels, tt):
        return [m for m in self._history if int(m.tt) > tt and m.channel in channels]

    @staticmethod
    def _match(items, channel):
        return [p for p in items if channel is None or p.channel == channel]

    # ---- serving ---------------------------------------------------------

    def send(self, handler, req, code, body, content_type=None, headers=()):
        if self.gzip and _takes_gzip(req.headers.get("Accept-Encoding", "")):
            req.notes["gzip"] = body
            body = gzip.compress(body)
            headers = (*headers, ("Content-Encoding", "gzip"))
        super().send(handler, req, code, body, content_type, headers)

    def endpoint_of(self, req):
        for prefix, name in (("/v2/auth/grant/", "grant"), ("/publish/", "publish"),
                             ("/v2/subscribe/", "subscribe"), ("/time/", "time"),
                             ("/v2/presence/", "presence")):
            if req.path.startswith(prefix):
                return name
        return "other"

    def fault_body(self, req, code):
        try:
            reason = http.HTTPStatus(code).phrase
        except ValueError:
            reason = "Error"
        if code == 403:
            return _compact({"message": "Forbidden", "payload": {"channels": self._channels_of(req)},
                             "error": True, "service": "Access Manager",
                             "status": 403}).encode()
        if req.endpoint == "publish":
            return _compact([0, reason, self.current_tt()]).encode()
        return _compact({"message": reason, "error": True, "service": "Balancer",
                         "status": code}).encode()

    def _channels_of(self, req):
        parts = req.path.split("/")
        if req.endpoint == "grant":
            return req.params.get("channel", "").split(",")
        if req.endpoint == "publish" and len(parts) > 5:
            return [unquote(parts[5])]
        if req.endpoint == "subscribe" and len(parts) > 4:
            return [unquote(c) for c in parts[4].split(",")]
        return []

    def _signature(self, req):
        pairs = query_pairs(req.query)
        given = dict(pairs).get("signature")
        if given is None:
            return "absent"
        try:
            stamp = int(dict(pairs).get("timestamp", ""))
        except ValueError:
            return "stale"
        if abs(self.clock() - stamp) > 60:
            return "stale"
        candidates = [sign_v2(self.secret_key, self.publish_key, req.method, req.path, pairs,
                              req.body.decode("utf-8", "replace"))]
        if req.method == "POST":  # some clients sign a POST publish as a GET
            candidates.append(sign_v2(self.secret_key, self.publish_key, "GET", req.path, pairs))
        return "valid" if any(hmac.compare_digest(given, c) for c in candidates) else "invalid"

    def serve(self, handler, req):
        verdict = self._signature(req)
        req.notes["signature"] = verdict
        req.notes["channels"] = self._channels_of(req)
        if verdict in ("invalid", "stale") or (verdict == "absent"
                                               and req.endpoint in self.require_signature):
            self.send(handler, req, 403, SIGNATURE_MISMATCH, ACCESS_MANAGER_TYPE)
            return
        getattr(self, "_serve_" + req.endpoint)(handler, req)

    def _serve_grant(self, handler, req):
        sub = unquote(req.path[len("/v2/auth/grant/sub-key/"):])
        if sub != self.subscribe_key:
            self.send(handler, req, 400, INVALID_SUBSCRIBE_KEY, ACCESS_MANAGER_TYPE)
            return
        try:
            flags = {k: int(req.params.get(k) or 0) for k in "rwmdguj"}
            ttl = int(req.params.get("ttl", 1440))
        except ValueError:
            self.send(handler, req, 400, b'{"message":"Invalid Arguments","error":true,'
                      b'"service":"Access Manager","status":400}', ACCESS_MANAGER_TYPE)
            return
        channels = req.notes["channels"] if "channel" in req.params else []
        with self._cond:
            self._grants.extend(Grant(ch, flags, ttl, req) for ch in channels)
            self._cond.notify_all()
        payload = {"level": "channel", "subscribe_key": sub, "ttl": ttl,
                   "channels": {ch: flags for ch in channels}}
        if not channels:
            payload = {"level": "subkey", "subscribe_key": sub, "ttl": ttl, **flags}
        body = _compact({"message": "Success", "payload": payload,
                         "service": "Access Manager", "status": 200})
        self.send(handler, req, 200, body.encode(), ACCESS_MANAGER_TYPE)

    def _serve_publish(self, handler, req):
        # /publish/<pub>/<sub>/<signature slot>/<channel>/<callback>[/<message>]
        parts = req.path.split("/")
        if len(parts) < 7 or (req.method == "GET" and len(parts) < 8):
            self.send(handler, req, 400, b'[0,"Invalid Arguments"]', PUBNUB_TYPE)
            return
        if unquote(parts[3]) != self.subscribe_key:
            self.send(handler, req, 400, INVALID_SUBSCRIBE_KEY, ACCESS_MANAGER_TYPE)
            return
        if unquote(parts[2]) != self.publish_key:
            self.send(handler, req, 400, _compact([0, "Invalid Key", self.current_tt()]).encode(),
                      PUBNUB_TYPE)
            return
        channel = unquote(parts[5])
        raw = unquote_to_bytes("/".join(parts[7:])) if req.method == "GET" else _inflate(req)
        text = raw.decode("utf-8", "replace")
        try:
            json.loads(text)
        except ValueError:
            self.send(handler, req, 400, _compact([0, "Invalid JSON", self.current_tt()]).encode(),
                      PUBNUB_TYPE)
            return
        with self._cond:
            tt = self._next_tt()
            publisher = req.params.get("uuid")
            self._add(Message(tt, channel, text, publisher))
            self._published.append(Published(tt, channel, text, publisher, req))
            self._cond.notify_all()
        self.send(handler, req, 200, _compact([1, "Sent", tt]).encode(), PUBNUB_TYPE)

    def _serve_subscribe(self, handler, req):
        # /v2/subscribe/<sub>/<channels>/<callback>
        parts = req.path.split("/")
        if len(parts) < 5 or unquote(parts[3]) != self.subscribe_key:
            self.send(handler, req, 400, INVALID_SUBSCRIBE_KEY, ACCESS_MANAGER_TYPE)
            return
        channels = req.notes["channels"]
        tt_text = req.params.get("tt", "0")
        if tt_text in ("", "0"):
            self.send(handler, req, 200, self._answer(self.current_tt(), []), PUBNUB_TYPE)
            return
        try:
            tt = int(tt_text)
        except ValueError:
            self.send(handler, req, 400, b'{"message":"Invalid Timetoken","error":true,'
                      b'"service":"Balancer","status":400}', PUBNUB_TYPE)
            return
        with self._cond:
            self._held.append(req)
            self._cond.notify_all()
        try:
            how = self.hold(handler, lambda: bool(self._after(channels, tt)), self.hold_limit)
        finally:
            with self._cond:
                self._held.remove(req)
        if how == "client":
            req.outcome = "client closed"
            return
        if how == "closed":
            req.outcome = "dropped"
            self.drop(handler)
            return
        with self._cond:
            pending = self._after(channels, tt)
            batch = pending[:self.max_batch]
            if not batch:
                next_tt = tt_text
            elif len(pending) > len(batch):
                next_tt = batch[-1].tt
            else:
                next_tt = self._next_tt()
        self.send(handler, req, 200, self._answer(next_tt, batch), PUBNUB_TYPE)

    def _answer(self, tt, messages):
        entries = []
        for m in messages:
            head = {"a": "2", "f": 0}
            if m.publisher is not None:
                head["i"] = m.publisher
            head.update({"p": {"t": m.tt, "r": REGION}, "k": self.subscribe_key, "c": m.channel})
            entries.append(_compact(head)[:-1] + ',"d":' + m.text + "}")
        return ('{"t":{"t":"%s","r":%d},"m":[%s]}' % (tt, REGION, ",".join(entries))).encode()

    def _serve_time(self, handler, req):
        self.send(handler, req, 200, f"[{self.current_tt()}]".encode(), PUBNUB_TYPE)

    def _serve_presence(self, handler, req):
        self.send(handler, req, 200, b'{"status":200,"message":"OK","service":"Presence"}',
                  PUBNUB_TYPE)

    def _serve_other(self, handler, req):
        self.send(handler, req, 404, b'{"status":404,"error":true,"message":"Not Found"}',
                  PUBNUB_TYPE)


def _takes_gzip(accept_encoding):
    """Whether an Accept-Encoding value accepts gzip (q=0 refuses it)."""
    for item in accept_encoding.split(","):
        coding, _, params = item.strip().partition(";")
        if coding.strip().lower() in ("gzip", "x-gzip", "*"):
            q = params.strip().lower()
            try:
                return not (q.startswith("q=") and float(q[2:] or 0) == 0)
            except ValueError:
                return True
    return False


def _inflate(req):
    encoding = req.headers.get("Content-Encoding", "").lower()
    if encoding == "gzip":
        return gzip.decompress(req.body)
    if encoding == "deflate":
        try:
            return zlib.decompress(req.body)
        except zlib.error:
            return zlib.decompress(req.body, -15)
    return req.body
