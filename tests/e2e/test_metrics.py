"""End-to-end tests of the opt-in metrics and health endpoint (the `metrics`
key): the key in every format and its refusals, the series of the AMI and
PubNub sessions and of the process, the health check turning 503 and back,
and clients that would hold or swell the server leaving the daemon
forwarding. DeliveryAccountMetricsTest checks the delivery series against
what the test collector received."""

import http.client
import json
import os
import re
import resource
import signal
import socket
import threading
import time
import unittest

import harness
from harness import Fault

SERIES = re.compile(r"^([a-z_]+(?:\{[^}]*\})?) (\S+)$")


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def hangup(tag):
    return [("Event", "Hangup"), ("Channel", f"SIP/{tag}"), ("Uniqueid", tag)]


class Endpoint:
    def __init__(self, host, port):
        self.host, self.port = host, port

    def request(self, path, method="GET", timeout=5.0):
        """(status, headers, body) of one request on a new connection."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode()
        finally:
            conn.close()

    def series(self):
        status, headers, body = self.request("/metrics")
        assert status == 200, (status, body)
        out = {}
        for line in body.splitlines():
            if line.startswith("#"):
                continue
            m = SERIES.match(line)
            assert m, f"not a sample: {line!r}"
            out[m.group(1)] = float(m.group(2))
        return out

    def health(self):
        status, _, body = self.request("/health")
        return status, json.loads(body)


class MetricsCase(harness.E2ETestCase):
    def start_with_metrics(self, fmt="json", host="127.0.0.1", **overrides):
        port = free_port(socket.AF_INET6 if ":" in host else socket.AF_INET, host)
        address = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        daemon = self.start_daemon(fmt, metrics=address, **overrides)
        daemon.wait_for_log("Attempting to connect to AMI")
        return daemon, Endpoint(host, port)

    def wait_series(self, endpoint, name, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            got = endpoint.series()
            if predicate(got.get(name)) or time.monotonic() > deadline:
                return got.get(name)
            time.sleep(0.1)


class MetricsConfigTest(MetricsCase):
    def test_the_key_in_every_format(self):
        hosts = {"yaml": "::1"} if ipv6_loopback() else {}
        for run, fmt in enumerate(("json", "toml", "yaml", "properties", "hcl"), start=1):
            with self.subTest(fmt):
                host = hosts.get(fmt, "127.0.0.1")
                port = free_port(socket.AF_INET6 if ":" in host else socket.AF_INET, host)
                address = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
                settings = harness.default_settings(self.ami.port, metrics=address)
                if fmt == "hcl":
                    harness.write_config(self.workdir, fmt="hcl",
                                         text="".join(f'{k} = "{v}"\n' for k, v in settings.items()))
                else:
                    harness.write_config(self.workdir, settings, fmt)
                daemon = harness.Daemon(self.workdir)
                self.addCleanup(daemon.stop)
                self.ami.wait_for_login(n=run)
                endpoint = Endpoint(host, port)
                status, headers, body = endpoint.request("/metrics")
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
                self.assertIn('\nquorvel_build_info{version="1.1.0"} 1\n', body)
                self.assertEqual(daemon.count_log("Unknown key in config file: .*"), 0)
                daemon.process.send_signal(signal.SIGTERM)
                self.assertEqual(daemon.wait_exit(8), 0)
                os.remove(os.path.join(self.workdir, f"quorvel.{fmt}"))

    def test_refusals(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            busy = f"127.0.0.1:{taken.getsockname()[1]}"
            cases = [
                ("localhost:9840", "an IPv4 address, .*"),
                ("127.0.0.1", "an address and a port are expected"),
                ("127.0.0.1:0", "the port is .*"),
                ("127.0.0.1:65536", "the port is .*"),
                ("127.0.0.1:98x", "the port is .*"),
                ("::1:9840", "an IPv4 address, .*"),
                ("[127.0.0.1]:9840", "an IPv4 address, .*"),
                ("192.0.2.1:9840", "cannot listen there: .+"),
                (busy, "cannot listen there: Address already in use"),
            ]
            for value, why in cases:
                with self.subTest(value):
                    harness.write_config(self.workdir, harness.default_settings(self.ami.port, metrics=value))
                    result = harness.run_to_exit(cwd=self.workdir)
                    self.assertEqual(result.returncode, 1, result)
                    self.assertRegex(result.stderr.splitlines()[-1], harness.log_regex(
                        f'Could not read config file: key "metrics" is {re.escape(json.dumps(value))}: {why} '))
        text = json.dumps({**harness.default_settings(self.ami.port), "metrics": 9840})
        harness.write_config(self.workdir, fmt="json", text=text)
        result = harness.run_to_exit(cwd=self.workdir)
        self.assertEqual(result.returncode, 1, result)
        self.assertIn('Could not read config file: key "metrics" is a number, not a text', result.stderr)

    def test_empty_means_no_endpoint(self):
        daemon = self.start_daemon(metrics="")
        self.ami.wait_for_login()
        daemon.wait_for_log(r"Connected to AMI .*")


class MetricsTest(MetricsCase):
    def test_methods_and_paths(self):
        _, endpoint = self.start_with_metrics()
        cases = [
            # (method, path, status)
            ("GET", "/metrics", 200), ("HEAD", "/metrics", 200), ("GET", "/metrics?x=1", 200),
            ("GET", "/health", 200), ("HEAD", "/health", 200),
            ("GET", "/", 404), ("GET", "/metrics/", 404), ("POST", "/metrics", 405),
            ("PUT", "/health", 405), ("DELETE", "/nope", 405),
        ]
        for method, path, status in cases:
            with self.subTest(method=method, path=path):
                got, headers, body = endpoint.request(path, method)
                self.assertEqual(got, status, body)
                if method == "HEAD":
                    self.assertEqual(body, "")
                    self.assertGreater(int(headers["content-length"]), 0)
                if status == 405:
                    self.assertEqual(headers["allow"], "GET, HEAD")
        status, health = endpoint.health()
        self.assertEqual((status, health), (200, {"status": "ok"}))

    def test_the_sessions_and_the_process(self):
        _, endpoint = self.start_with_metrics()
        self.ami.wait_for_login()
        self.assertEqual(self.wait_series(endpoint, "quorvel_ami_logged_in", lambda v: v == 1), 1)
        self.assertEqual(self.wait_series(endpoint, "quorvel_pubnub_subscribed", lambda v: v == 1), 1)
        before = endpoint.series()
        self.assertEqual(before["quorvel_ami_connects_total"], 1)
        self.assertEqual(before["quorvel_ami_login_failures_total"], 0)
        self.assertEqual(before["quorvel_forwarding"], 1)
        # Every event read counts, forwarded or not.
        for n in range(3):
            self.ami.send_event(hangup(f"read-{n}"))
        self.ami.send_event([("Event", "PeerStatus")])
        self.ami.send_event([("Event", "VarSet")])
        self.collector.wait_for(3, endpoint="receive")
        read = self.wait_series(endpoint, "quorvel_ami_events_read_total",
                                lambda v: v == before["quorvel_ami_events_read_total"] + 5)
        self.assertEqual(read, before["quorvel_ami_events_read_total"] + 5)

        self.pubnub.wait_for_held_poll(channel=harness.COMMAND_CHANNEL)
        for command in ("GET_STATUS", "GET_STATUS", "NOT_A_COMMAND", "EVENTS_OFF"):
            self.pubnub.inject(harness.COMMAND_CHANNEL, {"command": command})
        self.pubnub.wait_for_published(4, channel=harness.MONITOR_CHANNEL)
        got = endpoint.series()
        commands = {c: got[f'quorvel_commands_total{{command="{c}"}}']
                    for c in ("GET_STATS", "GET_STATUS", "EVENTS_ON", "EVENTS_OFF", "ORIGINATE", "RESTART", "other")}
        self.assertEqual(commands, {"GET_STATS": 0, "GET_STATUS": 2, "EVENTS_ON": 0, "EVENTS_OFF": 1,
                                    "ORIGINATE": 0, "RESTART": 0, "other": 1})
        self.assertEqual(got["quorvel_forwarding"], 0)

        # The PBX ends the session; the daemon connects again.
        self.ami.close_connections()
        self.ami.wait_for_login(n=2)
        self.assertEqual(self.wait_series(endpoint, "quorvel_ami_connects_total", lambda v: v == 2), 2)

        got = endpoint.series()
        self.assertGreater(got["process_open_fds"], 3)
        self.assertGreater(got["process_resident_memory_bytes"], 1 << 20)
        self.assertGreaterEqual(got["process_cpu_seconds_total"], 0)
        self.assertLess(abs(got["process_start_time_seconds"] - time.time()), 120)

    def test_failed_logins_are_counted(self):
        _, endpoint = self.start_with_metrics(secret="not-the-secret")
        failures = self.wait_series(endpoint, "quorvel_ami_login_failures_total", lambda v: v >= 2)
        self.assertGreaterEqual(failures, 2)
        self.assertEqual(endpoint.series()["quorvel_ami_logged_in"], 0)

    def test_health_turns_503_and_back(self):
        self.ami.stop()
        _, endpoint = self.start_with_metrics()
        self.assertEqual(endpoint.health(), (200, {"status": "ok"}))
        deadline = time.monotonic() + 90
        while endpoint.health()[0] == 200:
            self.assertLess(time.monotonic(), deadline, "still healthy without AMI after 90 s")
            time.sleep(1)
        status, health = endpoint.health()
        self.assertEqual((status, health["status"]), (503, "failing"))
        [reason] = health["reasons"]
        seconds = int(re.fullmatch(r"AMI not logged in for (\d+) s", reason).group(1))
        self.assertGreaterEqual(seconds, 60)
        self.ami.start()
        self.ami.wait_for_login(timeout=15)
        deadline = time.monotonic() + 10
        while endpoint.health()[0] != 200:
            self.assertLess(time.monotonic(), deadline, "still failing after the login")
            time.sleep(0.2)
        self.assertEqual(endpoint.health(), (200, {"status": "ok"}))


class HostileClientTest(MetricsCase):
    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2048 <= hard or hard == resource.RLIM_INFINITY:
            resource.setrlimit(resource.RLIMIT_NOFILE, (2048, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def forwards(self, daemon, tag):
        before = len(self.collector.requests)
        self.ami.send_event(hangup(tag))
        self.collector.wait_for(before + 1, endpoint="receive", timeout=10)
        self.assertTrue(daemon.alive())

    def test_hostile_clients_leave_the_daemon_forwarding(self):
        daemon, endpoint = self.start_with_metrics()
        self.ami.wait_for_login()
        self.forwards(daemon, "before")

        with self.subTest("a 1 MiB head"):
            with socket.create_connection((endpoint.host, endpoint.port), timeout=10) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\n")
                try:
                    s.sendall(b"X-Padding: " + b"a" * (1 << 20) + b"\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass  # answered and closed before the head was sent whole
                answer = b""
                try:
                    while chunk := s.recv(65536):
                        answer += chunk
                except ConnectionResetError:
                    pass
                if answer:
                    self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:100])
            self.forwards(daemon, "after-the-big-head")

        with self.subTest("one byte a second"):
            slow = socket.create_connection((endpoint.host, endpoint.port), timeout=20)
            self.addCleanup(slow.close)
            began = time.monotonic()
            closed = False
            for byte in b"GET /metrics HTTP/1.1\r\nHost: x\r\n" * 2:
                try:
                    slow.send(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                slow.settimeout(1.0)
                try:
                    if slow.recv(1) == b"":
                        closed = True
                        break
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    closed = True
                    break
            self.assertTrue(closed, "a request still arriving after the bound")
            self.assertLess(time.monotonic() - began, 20)
            self.forwards(daemon, "after-the-slow-one")

        with self.subTest("a thousand connections"):
            held = []
            try:
                for _ in range(1000):
                    held.append(socket.create_connection((endpoint.host, endpoint.port), timeout=10))
                self.forwards(daemon, "amid-the-thousand")
            finally:
                for s in held:
                    s.close()
            # The bound's sixteen are closed within the request bound; a
            # scraper is served again.
            deadline = time.monotonic() + 15
            while True:
                try:
                    self.assertEqual(endpoint.request("/health")[0], 200)
                    break
                except (ConnectionError, http.client.HTTPException, socket.timeout):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.2)
            self.forwards(daemon, "after-the-thousand")
        self.assertLess(endpoint.series()["process_open_fds"], 64)


class DeliveryAccountMetricsTest(MetricsCase):
    """The delivery series against what the collector received: written
    from the delivery account alone."""

    def wait_kept(self, endpoint):
        self.assertGreater(self.wait_series(endpoint, "quorvel_events_kept_total", lambda v: v > 0, 5), 0)

    def test_delivered(self):
        daemon, endpoint = self.start_with_metrics()
        self.ami.wait_for_login()
        for n in range(5):
            self.ami.send_event(hangup(f"delivered-{n}"))
        self.collector.wait_for(5, endpoint="receive")
        self.wait_kept(endpoint)
        got = endpoint.series()
        self.assertEqual(self.wait_series(endpoint, 'quorvel_events_total{outcome="delivered"}', lambda v: v == 5), 5)
        got = endpoint.series()
        self.assertEqual(got["quorvel_events_kept_total"], 5)
        self.assertEqual(got["quorvel_events_waiting"], 0)
        self.assertEqual(got['quorvel_collector_requests_total{result="2xx"}'], 5)
        self.assertEqual(got['quorvel_delivery_duration_seconds_bucket{le="+Inf"}'], 5)
        self.assertEqual(got["quorvel_delivery_duration_seconds_count"], 5)
        self.assertGreaterEqual(got["quorvel_delivery_duration_seconds_sum"], 5 * 0.3)
        self.assertEqual(got['quorvel_delivery_duration_seconds_bucket{le="0.35"}'] <= 5, True)
        self.assertEqual(daemon.count_log("First event delivered to the collector: HTTP 200"), 1)

    def test_lost_with_a_collector_answering_500(self):
        daemon, endpoint = self.start_with_metrics()
        self.ami.wait_for_login()
        self.collector.set_fault(Fault.http(500), "receive")
        for n in range(3):
            self.ami.send_event(hangup(f"lost-{n}"))
        self.collector.wait_for(3, endpoint="receive")
        self.wait_kept(endpoint)
        self.assertEqual(self.wait_series(endpoint, 'quorvel_events_total{outcome="lost"}', lambda v: v == 3), 3)
        got = endpoint.series()
        self.assertEqual(got['quorvel_collector_requests_total{result="5xx"}'], 3)
        self.assertEqual(got['quorvel_events_total{outcome="delivered"}'], 0)
        self.assertEqual(got["quorvel_events_waiting"], 0)
        self.assertEqual(daemon.count_log("First event delivered to the collector: .*"), 0)

    def test_spooled_during_an_outage(self):
        daemon, endpoint = self.start_with_metrics(spool=os.path.join(self.workdir, "spool"))
        self.ami.wait_for_login()
        self.ami.send_event(hangup("spooled-first"))
        self.collector.wait_for(1, endpoint="receive")
        self.wait_kept(endpoint)
        self.collector.stop()
        self.collector.close_connections()
        for n in range(4):
            self.ami.send_event(hangup(f"spooled-{n}"))
        self.assertEqual(self.wait_series(endpoint, "quorvel_spool_events", lambda v: v == 4), 4)
        got = endpoint.series()
        self.assertGreater(got["quorvel_spool_bytes"], 0)
        self.assertEqual(got["quorvel_events_waiting"], 4)
        time.sleep(1.5)
        self.assertGreater(endpoint.series()["quorvel_spool_oldest_age_seconds"], 1)
        self.collector.start()
        daemon.wait_for_log("Collector deliveries recovered.*", timeout=30)
        self.assertEqual(self.wait_series(endpoint, "quorvel_spool_events", lambda v: v == 0, 30), 0)
        got = endpoint.series()
        self.assertEqual(got['quorvel_events_total{outcome="delivered"}'], 5)
        self.assertEqual(got["quorvel_spool_oldest_age_seconds"], 0)
        daemon.wait_for_log("First event delivered to the collector: HTTP 200", since=daemon.stderr.index(
            "Collector deliveries recovered"))
        self.assertEqual(daemon.count_log("First event delivered to the collector: HTTP 200"), 2)


if __name__ == "__main__":
    unittest.main()
