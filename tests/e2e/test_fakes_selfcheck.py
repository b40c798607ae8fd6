"""The e2e fakes checked with plain Python clients, so that a failing e2e
test points at the daemon and not at its stand-ins."""

import concurrent.futures
import http.client
import json
import os
import pathlib
import shutil
import socket
import ssl
import tempfile
import unittest

import harness
from fakes.ami_server import GREETING, FakeAMI
from fakes.collector import FakeCollector
from fakes.httpbase import Fault
from fakes.pubnub_server import SIGNATURE_MISMATCH, FakePubNub

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "..", "data", "pubnub", "fake_vector.json")


def read_messages(sock, count):
    """Reads until `count` AMI messages (each ended by an empty line) are in."""
    data = b""
    while data.count(b"\r\n\r\n") < count:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError(f"EOF after {data!r}")
        data += chunk
    return data


class FakeAMITest(unittest.TestCase):
    def setUp(self):
        self.ami = FakeAMI(username="admin", secret="pw")
        self.addCleanup(self.ami.close)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.ami.port), timeout=5)
        self.addCleanup(sock.close)
        self.assertEqual(sock.recv(100), GREETING)
        return sock

    def test_login_events_and_actions_on_the_wire(self):
        bad = self.connect()
        bad.sendall(b"Action: Login\nUsername: admin\nSecret: nope\nActionID: 1\n\n")
        self.assertEqual(read_messages(bad, 1),
                         b"Response: Error\r\nActionID: 1\r\nMessage: Authentication failed\r\n\r\n")
        self.assertEqual(bad.recv(100), b"")  # Asterisk hangs up after a failed login

        sock = self.connect()
        login = b"Action: Login\nUsername: admin\nSecret: pw\nActionID: a-2\n\n"
        sock.sendall(login)
        self.assertEqual(read_messages(sock, 2),
                         b"Response: Success\r\nActionID: a-2\r\nMessage: Authentication accepted"
                         b"\r\n\r\nEvent: FullyBooted\r\nPrivilege: system,all\r\nUptime: 1234\r\n"
                         b"LastReload: 1234\r\nStatus: Fully Booted\r\n\r\n")
        conn = self.ami.wait_for_login()
        self.assertEqual(conn.actions[-1].raw, login)
        self.assertEqual(self.ami.login_count, 1)

        self.assertEqual(self.ami.send_event([("Event", "Hangup"), ("Channel", "SIP/1-0")]), 1)
        self.assertEqual(read_messages(sock, 1),
                         b"Event: Hangup\r\nChannel: SIP/1-0\r\n\r\n")

        cases = [("success", b"Response: Success\r\nActionID: o-1\r\n"
                             b"Message: Originate successfully queued\r\n\r\n"),
                 ("error", b"Response: Error\r\nActionID: o-1\r\nMessage: Originate failed\r\n\r\n")]
        for mode, reply in cases:
            with self.subTest(mode):
                self.ami.originate_reply = mode
                sent = b"Action: Originate\r\nExten:  100 \r\nActionID: o-1\r\n\r\n"
                sock.sendall(sent)
                self.assertEqual(read_messages(sock, 1), reply)
                action = self.ami.actions("Originate")[-1]
                self.assertEqual((action.raw, action["exten"]), (sent, "100 "))

        self.ami.close_connections()
        self.assertEqual(sock.recv(100), b"")

    def test_stop_refuses_connections_and_start_reopens_the_same_port(self):
        port = self.ami.port
        self.connect()
        self.ami.stop()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)
        self.ami.start()
        self.assertEqual(self.ami.port, port)
        self.connect()
        self.assertEqual(self.ami.connection_count, 2)


class FakeCollectorTest(unittest.TestCase):
    def test_records_posts_over_tls_and_obeys_faults(self):
        directory = os.environ.get("QUORVEL_E2E_CERTS")
        if not directory:
            directory = tempfile.mkdtemp(prefix="quorvel-certs-")
            self.addCleanup(shutil.rmtree, directory, True)
        self.ca, self.cert, self.key = harness.make_certs(directory)
        before = pathlib.Path(self.cert).read_bytes()
        harness.make_certs(directory)
        self.assertEqual(pathlib.Path(self.cert).read_bytes(), before, "certificates kept")

        collector = FakeCollector(0, certfile=self.cert, keyfile=self.key)
        self.addCleanup(collector.close)
        ctx = ssl.create_default_context(cafile=self.ca)  # checks the 127.0.0.1 IP SAN
        client = http.client.HTTPSConnection("127.0.0.1", collector.port, context=ctx, timeout=5)
        self.addCleanup(client.close)

        def post(body):
            client.request("POST", "/receive/acme/asterisk", body=body,
                           headers={"Content-Type": "application/json"})
            resp = client.getresponse()
            return resp.status, resp.getheader("Content-Length"), resp.read()

        self.assertEqual(post(b'{"event":"a"}'), (200, "0", b""))
        collector.set_fault(Fault.http(500), times=1)
        self.assertEqual(post(b'{"event":"b"}')[0], 500)
        self.assertEqual(post(b'{"event":"c"}')[0], 200)

        reqs = collector.wait_for(3)
        self.assertEqual([(r.method, r.path, r.body, r.tls) for r in reqs[:1]],
                         [("POST", "/receive/acme/asterisk", b'{"event":"a"}', True)])
        self.assertEqual(reqs[0].headers["Content-Type"], "application/json")
        self.assertEqual(len({r.conn for r in reqs}), 1, "keep-alive connection reused")
        self.assertEqual([e["event"] for e in collector.events()], ["a", "b", "c"])

        collector.set_fault(Fault.drop())
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            post(b"{}")


class FakePubNubTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(VECTORS, encoding="utf-8") as f:
            cls.vectors = json.load(f)

    def setUp(self):
        keys = self.vectors["keys"]
        self.pn = FakePubNub(0, keys["publish_key"], keys["subscribe_key"], keys["secret_key"],
                             clock=lambda: self.vectors["timestamp"])
        self.addCleanup(self.pn.close)
        self.sub = keys["subscribe_key"]

    def get(self, target):
        client = http.client.HTTPConnection("127.0.0.1", self.pn.port, timeout=10)
        try:
            client.request("GET", target)
            resp = client.getresponse()
            return resp.status, resp.getheader("Content-Type"), resp.read().decode()
        finally:
            client.close()

    def test_grant_checks_the_signature_and_timestamp(self):
        for vector in self.vectors["grant"]:
            with self.subTest(vector["name"]):
                req = vector["request"]
                self.assertEqual(self.get(req["path"] + "?" + req["query"]),
                                 (200, "text/javascript; charset=UTF-8", vector["reply"]["body"]))
                tampered = req["query"].replace("ttl=0", "ttl=1")
                self.assertEqual(self.get(req["path"] + "?" + tampered)[::2],
                                 (403, SIGNATURE_MISMATCH.decode()))
        self.assertEqual([(g.channel, g.flags["r"], g.flags["w"]) for g in self.pn.grants()],
                         [("ASTERISK_CONNECT_COMMANDS_acme", 1, 0),
                          ("ASTERISK_CONNECT_MONITOR_acme", 0, 1),
                          ("ASTERISK_CONNECT_MONITOR_o'brien (1)~!* \u00e9\u20ac", 0, 1)])
        self.pn.clock = lambda: self.vectors["timestamp"] + 61
        req = self.vectors["grant"][0]["request"]
        self.assertEqual(self.get(req["path"] + "?" + req["query"])[0], 403)

    def test_publish_records_the_decoded_message(self):
        for vector in self.vectors["publish"]:
            with self.subTest(vector["name"]):
                req = vector["request"]
                status, ctype, body = self.get(req["path"] + "?" + req["query"])
                self.assertEqual((status, ctype), (200, 'text/javascript; charset="UTF-8"'))
                one, sent, tt = json.loads(body)
                self.assertEqual((one, sent, len(tt)), (1, "Sent", 17))
                published = self.pn.published(vector["channel"])[-1]
                self.assertEqual((published.text, published.tt), (vector["json_text"], tt))
                self.assertEqual(published.request.notes["signature"], "valid")

    def test_subscribe_handshake_held_poll_and_resume(self):
        channel = "ASTERISK_CONNECT_COMMANDS_acme"
        path = f"/v2/subscribe/{self.sub}/{channel}/0?uuid=asterisk-binary-acme"
        status, ctype, body = self.get(path + "&tt=0")
        tt0 = json.loads(body)["t"]["t"]
        self.assertEqual((status, ctype, body),
                         (200, 'text/javascript; charset="UTF-8"',
                          '{"t":{"t":"%s","r":12},"m":[]}' % tt0))

        pool = concurrent.futures.ThreadPoolExecutor(2)
        self.addCleanup(pool.shutdown)
        held = pool.submit(self.get, f"{path}&tt={tt0}&tr=12")
        self.pn.wait_for_held_poll(channel)
        tts = self.pn.inject_batch(channel, [{"command": "GET_STATUS"}, '{"command":"EVENTS_ON"}'])
        answer = json.loads(held.result(10)[2])
        self.assertEqual(answer["m"], [
            {"a": "2", "f": 0, "i": "hosted-service", "p": {"t": tt, "r": 12}, "k": self.sub,
             "c": channel, "d": d} for tt, d in zip(tts, [{"command": "GET_STATUS"},
                                                           {"command": "EVENTS_ON"}])])
        tt1 = answer["t"]["t"]
        self.assertTrue(len(tt1) == 17 and tt0 < tts[0] < tts[1] < tt1)

        # A message published by a client reaches a held poll, with its uuid.
        held = pool.submit(self.get, f"{path}&tt={tt1}&tr=12")
        self.pn.wait_for_held_poll(channel)
        self.get(f"/publish/{self.vectors['keys']['publish_key']}/{self.sub}/0/{channel}/0/"
                 f"%7B%22command%22%3A%22GET_STATS%22%7D?uuid=tester")
        [entry] = json.loads(held.result(10)[2])["m"]
        self.assertEqual((entry["i"], entry["d"]), ("tester", {"command": "GET_STATS"}))

        # Resuming from an old token catches up on everything since.
        resumed = json.loads(self.get(f"{path}&tt={tt0}&tr=12")[2])
        self.assertEqual([m["d"]["command"] for m in resumed["m"]],
                         ["GET_STATUS", "EVENTS_ON", "GET_STATS"])

        # An idle poll ends after the hold limit with no messages and the same token.
        self.pn.hold_limit = 0.2
        last = resumed["t"]["t"]
        self.assertEqual(json.loads(self.get(f"{path}&tt={last}&tr=12")[2]),
                         {"t": {"t": last, "r": 12}, "m": []})

        self.pn.set_fault(Fault.http(403), "subscribe", times=1)
        status, _, body = self.get(f"{path}&tt={last}&tr=12")
        self.assertEqual((status, json.loads(body)["payload"]), (403, {"channels": [channel]}))


if __name__ == "__main__":
    unittest.main()
