"""End-to-end tests of the daemon's shared HTTP client, seen from loopback
servers: the protocol ALPN picks and the request the collector gets either
way, HTTP/2 streams (multiplexing, GOAWAY, RST_STREAM), redirects, proxies
named by the environment, connections the collector closes when idle or
leaves hanging, certificates that must be refused, and PubNub answers that
come gzip-compressed."""

import collections
import os
import re
import time
import unittest

import harness
from fakes.ami_server import render
from fakes.collector import FakeCollector
from fakes.connect_proxy import ConnectProxy
from fakes.h2_collector import ErrorCodes, H2Collector
from harness import COLLECTOR_PORT, ORGANIZATION, Fault
from test_forwarding import ForwardingTestCase, posted_field
from test_messaging import MessagingCase, get_status_body

AUTHORITY = f"127.0.0.1:{COLLECTOR_PORT}"
RECEIVE_PATH = f"/receive/{ORGANIZATION}/asterisk"
USER_AGENT = "quorvel/1.1.0"


def uid(req):
    """The Uniqueid of the event a request carries; None without a body."""
    return posted_field(req, "Uniqueid") if req.body else None


def event_fields(tag):
    return [("Event", "Hangup"), ("Channel", f"SIP/{tag}"), ("Uniqueid", tag)]


def header_fields(req):
    """(name, value) pairs of a request as the collector got them, names in
    lower case; HTTP/2's :authority stands for Host, the other pseudo-header
    fields are left out."""
    if req.version == "HTTP/2":
        return [("host" if name == ":authority" else name, value)
                for name, value in req.notes["fields"]
                if not name.startswith(":") or name == ":authority"]
    return [(name.lower(), value) for name, value in req.headers.items()]


class HttpCase(ForwardingTestCase):
    def use_collector(self, cls=H2Collector, cert=None, key=None, **options):
        """Puts a collector of class `cls` on the collector's port in place of
        the one there; open connections to the old one are closed."""
        if cert is None:
            _, cert, key = harness.make_certs(harness.certs_dir())
        self.collector.close()
        self.collector = cls(COLLECTOR_PORT, certfile=cert, keyfile=key, **options)
        self.addCleanup(self.collector.close)
        return self.collector

    def logged_in(self, **overrides):
        self.daemon, conn = super().logged_in(**overrides)
        return self.daemon, conn

    def event(self, tag):
        fields = event_fields(tag)
        self.ami.send_event(fields)
        return fields

    def burst(self, tags):
        """The events in one write, so that the daemon posts them at once."""
        self.ami.send_raw(b"".join(render(event_fields(tag)) for tag in tags))

    def receive(self, n, timeout=10.0):
        try:
            return self.collector.wait_for(n, timeout=timeout, endpoint="receive")
        except AssertionError as e:
            errors = getattr(self.collector, "protocol_errors", [])
            raise AssertionError(f"{e}\nHTTP/2 protocol errors: {errors}\n"
                                 f"TLS handshake errors: {self.collector.handshake_errors}\n"
                                 f"{self.daemon.describe()}") from None

    def settle(self, quiet=1.0, timeout=20.0):
        """The collector's requests once none has come for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        count, since = -1, time.monotonic()
        while time.monotonic() - since < quiet:
            self.assertLess(time.monotonic(), deadline, "requests still arriving")
            if len(self.collector.requests) != count:
                count, since = len(self.collector.requests), time.monotonic()
            time.sleep(0.05)
        return self.collector.requests

    def wait_until(self, predicate, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                self.fail(f"{what} within {timeout} s\n{self.daemon.describe()}")
            time.sleep(0.05)

    def assert_only_delivery_lines(self, since):
        """Failed deliveries show in the log only as lost deliveries (and the
        first delivery after them as such)."""
        texts = [harness.strip_log_prefix(line)
                 for line in self.daemon.stderr[since:].split("\n")[:-1]]
        self.assertTrue(texts, "the lost deliveries are logged")
        self.assertEqual([t for t in texts if not t.startswith(("Collector deliveries ", "First event delivered "))],
                         [])

    def assert_each_once(self, reqs, tags):
        counts = collections.Counter(uid(r) for r in reqs)
        self.assertEqual({tag: counts[tag] for tag in tags}, dict.fromkeys(tags, 1),
                         [(uid(r), r.conn, r.outcome) for r in reqs])


class ProtocolTest(HttpCase):
    def test_alpn_picks_the_protocol_and_the_request_is_the_same(self):
        self.use_collector(H2Collector)
        self.logged_in()
        sent = self.event("via-h2")
        [over_h2] = self.receive(1)
        self.assertEqual(over_h2.version, "HTTP/2")
        self.assertEqual({k: over_h2.notes["pseudo"].get(k) for k in (":method", ":scheme",
                                                                       ":authority", ":path")},
                         {":method": "POST", ":scheme": "https", ":authority": AUTHORITY,
                          ":path": RECEIVE_PATH})
        self.assert_posted(over_h2, sent)

        # A collector that offers only HTTP/1.1 (after a restart, say).
        self.use_collector(FakeCollector)
        sent = self.event("via-h1")
        [over_http1] = self.receive(1)
        self.assertEqual(over_http1.version, "HTTP/1.1")
        self.assert_posted(over_http1, sent)

        fields = {"HTTP/2": header_fields(over_h2), "HTTP/1.1": header_fields(over_http1)}
        self.assertEqual(sorted(fields["HTTP/2"]), sorted(fields["HTTP/1.1"]),
                         "the same header fields either way")
        for version, got in fields.items():
            with self.subTest(version):
                body = over_h2.body if version == "HTTP/2" else over_http1.body
                self.assertEqual(sorted(got), sorted([
                    ("host", AUTHORITY), ("user-agent", USER_AGENT),
                    ("content-type", "application/json"),
                    ("content-length", str(len(body))), ("accept-encoding", "gzip")]))

    def test_http2_streams_share_one_connection_and_goaway_resends_the_unprocessed(self):
        collector = self.use_collector(H2Collector)
        self.logged_in()
        # Held unanswered until all have come: they are in flight together.
        collector.set_fault(Fault.hang(), "receive")
        burst = [f"burst-{n}" for n in range(20)]
        self.burst(burst)
        reqs = self.receive(20)
        self.assertEqual({r.conn for r in reqs}, {reqs[0].conn}, "one connection")
        self.assertEqual(len({r.notes["stream"] for r in reqs}), 20)
        for req in reqs:
            collector.answer(req)

        # The collector shuts down gracefully while six streams are open:
        # GOAWAY keeps the three lowest, the client sends the other three
        # again on a new connection.
        tags = [f"goaway-{n}" for n in range(6)]
        self.burst(tags)
        held = sorted(self.receive(26)[20:], key=lambda r: r.notes["stream"])
        conn = held[0].conn
        self.assertEqual({r.conn for r in held}, {conn})
        collector.clear_faults()
        last = held[2].notes["stream"]
        collector.goaway(conn, last_stream_id=last)
        for req in held[:3]:
            collector.answer(req)
        collector.close_connection(conn)

        resent = self.receive(29, timeout=15)[26:]
        reqs = [r for r in self.settle() if r.endpoint == "receive"]
        self.assertEqual(len(reqs), 29, [(uid(r), r.conn, r.outcome) for r in reqs])
        self.assertEqual(sorted(uid(r) for r in resent), sorted(uid(r) for r in held[3:]))
        self.assertNotIn(conn, {r.conn for r in resent})
        self.assertEqual([r for r in reqs if "after goaway" in r.notes], [],
                         "no stream opened on the connection after its GOAWAY")
        for req in resent:
            self.assertEqual(req.body, next(r for r in held if uid(r) == uid(req)).body)
        processed = [r for r in reqs if r.outcome == "answered 200"]
        self.assert_each_once(processed, burst + tags)

    def test_redirects(self):
        # Each event starts a case of its own: (status, redirects before the
        # 200). A redirect's Location names the case and the hop
        # ("/r/<case>/<hop>"), every other one as an absolute URL.
        cases = {"s301": (301, 1), "s302": (302, 1), "s303": (303, 1), "s307": (307, 1),
                 "s308": (308, 1), "ten": (307, 10), "eleven": (308, 11)}

        def route(req):
            match = re.fullmatch(r"/r/(\w+)/(\d+)", req.path)
            case, hop = (match[1], int(match[2])) if match else (uid(req), 0)
            status, redirects = cases.get(case, (None, 0))
            if hop >= redirects:
                return None
            location = f"/r/{case}/{hop + 1}"
            if hop % 2:
                location = f"https://{AUTHORITY}{location}"
            return status, [("Location", location)]

        self.logged_in()
        for cls in (FakeCollector, H2Collector):
            with self.subTest(cls.name):
                collector = self.use_collector(cls)
                collector.route = route
                sent = {case: event_fields(case) for case in cases}
                self.burst(cases)
                collector.wait_for(sum(min(n, 10) + 1 for _, n in cases.values()))
                chains = collections.defaultdict(list)
                for req in self.settle():
                    match = re.fullmatch(r"/r/(\w+)/\d+", req.path)
                    chains[match[1] if match else uid(req)].append(req)
                self.assertEqual(sorted(chains), sorted(cases))
                for case, (status, redirects) in cases.items():
                    first, *later = chains[case]
                    self.assert_posted(first, sent[case])
                    followed = range(1, min(redirects, 10) + 1)
                    self.assertEqual([r.path for r in later],
                                     [f"/r/{case}/{hop}" for hop in followed], case)
                    self.assertEqual(later[-1].outcome, "answered 200" if redirects <= 10
                                     else f"answered {status}", case)
                    for req in later:
                        if status in (307, 308):
                            self.assertEqual((req.method, req.body,
                                              req.headers.get("content-type")),
                                             ("POST", first.body, "application/json"), case)
                        else:
                            self.assertEqual((req.method, req.body), ("GET", b""), case)
                            self.assertIn(req.headers.get("content-length"), (None, "0"), case)

    def test_idle_connections_closed_by_the_collector(self):
        # The collector closes a connection after 1 s without a request.
        # Events are posted 0.3 s after the PBX sends them: well after the
        # close, then right around it, when the client may be writing to a
        # connection the collector is closing.
        self.logged_in()
        for cls in (FakeCollector, H2Collector):
            with self.subTest(cls.name):
                collector = self.use_collector(cls)
                collector.idle_timeout = 1.0
                tags, arrived = [], None
                for n, after in enumerate((None, 1.6, 0.95, 1.0, 1.005, 1.01, 1.02, 1.05)):
                    if after is not None:
                        time.sleep(max(0.0, arrived + after - 0.3 - time.monotonic()))
                    tags.append(f"{cls.name}-{n}")
                    self.event(tags[-1])
                    arrived = self.receive(n + 1)[n].mono
                reqs = [r for r in self.settle() if r.endpoint == "receive"]
                self.assertGreater(len({r.conn for r in reqs}), 1, "connections were closed")
                self.assert_each_once(reqs, tags)
                self.assertEqual({r.outcome for r in reqs}, {"answered 200"})


class FailureTest(HttpCase):
    def test_a_failed_delivery_fails_alone(self):
        # Over HTTP/2, where the failures share the connection with the
        # deliveries that must go on.
        collector = self.use_collector(H2Collector)
        self.logged_in()
        mark = self.daemon.mark()
        collector.set_fault(Fault.hang(), "receive", times=1)
        self.event("hung")
        [hung] = self.receive(1)

        # Three streams in flight; the collector resets one.
        collector.set_fault(Fault.hang(), "receive", times=3)
        self.burst(["reset", "kept-1", "kept-2"])
        trio = {uid(r): r for r in self.receive(4)[1:]}
        collector.reset(trio["reset"], ErrorCodes.INTERNAL_ERROR)
        collector.answer(trio["kept-1"])
        collector.answer(trio["kept-2"])

        collector.set_fault(Fault.http(500), "receive", times=1)
        self.event("answered-500")
        self.receive(5)
        self.event("after-500")
        self.receive(6)
        self.assertEqual(hung.outcome, "", "still held while the others came and went")

        # The client gives up on the hung request after 30 s and resets its
        # stream (or closes the connection) then, not at its next write.
        while not hung.outcome and time.monotonic() < hung.mono + 34:
            time.sleep(0.1)
        gave_up = hung.notes.get("ended")
        self.event("after-timeout")
        self.receive(7)

        reqs = self.settle()
        self.assert_each_once(reqs, ["hung", "reset", "kept-1", "kept-2", "answered-500",
                                     "after-500", "after-timeout"])
        self.assertEqual([r.outcome for r in reqs if uid(r) == "answered-500"], ["answered 500"])
        self.assertTrue(self.daemon.alive())
        self.assert_only_delivery_lines(mark)
        late = hung.notes.get("ended", hung.mono) - hung.mono
        self.assertIsNotNone(gave_up, f"the hung request was still open 34 s after it came "
                                      f"(then: {hung.outcome or 'open'} at {late:.1f} s)")
        self.assertIn(hung.outcome, ("client reset", "client closed"))
        self.assertGreaterEqual(gave_up - hung.mono, 29)

    def test_refused_certificates(self):
        refused = harness.make_refused_certs(os.path.join(self.workdir, "refused"),
                                             harness.certs_dir())
        self.logged_in()
        mark = self.daemon.mark()
        for name, (cert, key) in refused.items():
            with self.subTest(name):
                collector = self.use_collector(H2Collector, cert, key)
                self.event(name.replace(" ", "-"))
                self.wait_until(lambda: collector.accepted, "no connection to the collector")
                time.sleep(0.5)
                self.assertEqual(collector.requests, [], collector.handshake_errors)
                self.assertTrue(self.daemon.alive())

        # The collector with the trusted certificate gets the next event.
        self.use_collector(H2Collector)
        sent = self.event("trusted")
        reqs = self.receive(1)
        self.assert_posted(next(r for r in reqs if uid(r) == "trusted"), sent)
        self.assert_only_delivery_lines(mark)


class ProxyTest(HttpCase):
    def test_proxies_from_the_environment(self):
        # (variables naming the proxy, whether the collector's requests go
        # through it, whether PubNub's do, whether the proxy refuses the
        # first tunnel)
        cases = [({"https_proxy": "{proxy}", "http_proxy": "{proxy}"}, True, True, False),
                 ({"HTTPS_PROXY": "{proxy}"}, True, False, True),
                 ({"https_proxy": "{proxy}", "http_proxy": "{proxy}", "no_proxy": "127.0.0.1"},
                  False, False, False),
                 ({"HTTPS_PROXY": "{proxy}", "NO_PROXY": "127.0.0.1"}, False, False, False)]
        self.use_collector(H2Collector)
        for n, (env, tunnels, forwards, refuse) in enumerate(cases):
            with self.subTest(sorted(env)):
                proxy = ConnectProxy()
                self.addCleanup(proxy.close)
                posted = len(self.receive(0))
                pubnub_seen = len(self.pubnub.requests)
                daemon, _ = self.logged_in(env={k: v.format(proxy=proxy.url)
                                                for k, v in env.items()})
                daemon.wait_for_log(re.escape(f"Subscription to channel "
                                              f"'{harness.COMMAND_CHANNEL}' connected"))
                if refuse:
                    # A proxy that refuses the tunnel: nothing is posted.
                    proxy.refuse = 403
                    self.event(f"refused-{n}")
                    [tunnel] = proxy.wait_for_tunnels(1)
                    time.sleep(0.5)
                    self.assertEqual(tunnel.status, 403)
                    self.assertEqual(len(self.receive(0)), posted)
                    self.assertTrue(daemon.alive())
                    proxy.refuse = None
                sent = self.event(f"case-{n}")
                req = self.receive(posted + 1)[-1]
                self.assert_posted(req, sent)

                if tunnels:
                    tunnel = proxy.tunnels[-1]
                    self.assertEqual((tunnel.target, tunnel.headers.get("Host"), tunnel.status),
                                     (AUTHORITY, AUTHORITY, 200))
                else:
                    self.assertEqual(proxy.tunnels, [])
                if forwards:
                    origin = harness.PUBNUB_ORIGIN
                    forwarded = [r.target for r in proxy.forwarded]
                    self.assertTrue(all(t.startswith(origin + "/") for t in forwarded), forwarded)
                    for path in ("/v2/auth/grant/", "/v2/subscribe/"):
                        self.assertTrue(any(t.startswith(origin + path) for t in forwarded), path)
                    direct = [r.target for r in self.pubnub.requests[pubnub_seen:]
                              if origin + r.target not in forwarded]
                    self.assertEqual(direct, [], "PubNub requests that bypassed the proxy")
                else:
                    self.assertEqual(proxy.forwarded, [])
                daemon.stop()


class PubNubGzipTest(MessagingCase):
    fake_pubnub_options = {"gzip": True}

    def test_gzip_answers_are_read_like_plain_ones(self):
        daemon = self.start_subscribed(ami_up=False)
        self.wait_count("Grant success .*", 4)
        logged = re.findall(harness.log_regex("Grant success (.*)"), daemon.stderr, re.MULTILINE)
        grants = [r for r in self.pubnub.requests if r.endpoint == "grant"]
        self.assertEqual(sorted(logged),
                         sorted(r.notes.get("gzip", b"(sent plain)").decode() for r in grants))

        [reply] = self.send({"command": "GET_STATUS"})
        self.assertResponse(reply, "GET_STATUS", get_status_body("false", False))
        answered = [r for r in self.pubnub.requests if r.outcome.startswith("answered")]
        self.assertEqual({r.endpoint for r in answered}, {"grant", "subscribe", "publish"})
        self.assertEqual([r for r in answered if "gzip" not in r.notes], [],
                         "every answer went out compressed")
        self.assertEqual(self.error_deliveries(), [])


if __name__ == "__main__":
    unittest.main()
