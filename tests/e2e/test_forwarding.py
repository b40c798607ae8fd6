"""End-to-end tests of the AMI session and event forwarding: the session
start, the login bytes, connection keeping, the events posted to the
collector (bytes, fingerprint, timing), the events dropped, and a hostile
PBX or collector."""

import hashlib
import os
import re
import time
import unittest

import harness
from fakes.ami_server import GREETING
from harness import AMI_SECRET, AMI_USERNAME, COMMAND_CHANNEL, ORGANIZATION, Fault

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
FORWARDED = ("Dial", "Join", "Link", "Bridge", "Hangup", "MeetMe", "Transfer", "BridgeEnter",
             "QueueMemberAdded", "QueueMemberPaused", "QueueMemberStatus", "QueueMemberRemoved")
RECONNECT_FAILED = "Error: AMI Reconnect failed"
TIMED_OUT = "Error: AMI TCP ERROR: Connection timed out"


def as_bytes(value):
    return value if isinstance(value, bytes) else str(value).encode()


def event_map(fields):
    """The event map the daemon builds from (name, value) pairs: a later
    duplicate wins."""
    return {as_bytes(name): as_bytes(value) for name, value in fields}


def fingerprint(org, fields):
    fields = event_map(fields)
    return hashlib.md5(as_bytes(org) + b"".join(fields[name] for name in sorted(fields))
                       ).hexdigest()


def utf8_chars(data):
    """Characters of `data`; each byte that is not part of valid UTF-8 is
    None (the collector's JSON shows it as U+FFFD)."""
    i = 0
    while i < len(data):
        for size in (1, 2, 3, 4):
            try:
                yield data[i:i + size].decode("utf-8")
                i += size
                break
            except UnicodeDecodeError:
                continue
        else:
            yield None
            i += 1


def json_string(data):
    """A text as the daemon writes it inside a JSON string."""
    named = {'"': b'\\"', "\\": b"\\\\", "\n": b"\\n", "\r": b"\\r", "\t": b"\\t",
             "<": b"\\u003c", ">": b"\\u003e", "&": b"\\u0026", "\u2028": b"\\u2028",
             "\u2029": b"\\u2029", None: b"\\ufffd"}
    out = bytearray()
    for ch in utf8_chars(as_bytes(data)):
        if ch in named:
            out += named[ch]
        elif ord(ch) < 0x20:
            out += b"\\u%04x" % ord(ch)
        else:
            out += ch.encode()
    return bytes(out)


def posted_lines(req):
    return req.json()["event"].split("\r\n")


def posted_field(req, name):
    for line in posted_lines(req):
        key, _, value = line.partition(": ")
        if key == name:
            return value
    return None


class ForwardingTestCase(harness.E2ETestCase):
    def settings_line(self):
        return f"{AMI_USERNAME} 127.0.0.1 {self.ami.port} 0\n"

    def connected_line(self):
        return ("Connected to AMI Connected to Asterisk Call Manager/5.0.1 "
                f"127.0.0.1:{self.ami.port}")

    def logged_in(self, **overrides):
        """Starts the daemon and waits until it has logged in and handled
        the PBX's first event (so forwarding is on)."""
        daemon = self.start_daemon(**overrides)
        conn = self.ami.wait_for_login()
        daemon.wait_for_log("invalid event type FullyBooted")
        return daemon, conn

    def receive(self, n, timeout=10.0):
        return self.collector.wait_for(n, timeout=timeout, endpoint="receive")

    def assert_posts_settle(self, n, wait=0.6):
        """No post beyond the n expected comes within `wait` seconds."""
        time.sleep(wait)
        self.assertEqual(len(self.receive(0)), n, self.collector.requests)

    def assert_posted(self, req, fields, org=ORGANIZATION):
        """The request is the one POST of this event: address, headers and
        the body byte for byte (the order of the AMI text's lines is free)."""
        self.assertEqual((req.method, req.target, req.headers.get("Content-Type")),
                         ("POST", f"/receive/{org}/asterisk", "application/json"))
        lines = {}
        for name, value in event_map(fields).items():
            line = name + b": " + value
            lines["".join(c or "\ufffd" for c in utf8_chars(line))] = line
        order = posted_lines(req)
        self.assertEqual(sorted(order), sorted(lines), "lines of the AMI text")
        digest = fingerprint(org, fields).encode()
        expected = (b'{"event":"' + json_string(b"\r\n".join(lines[line] for line in order))
                    + b'","organizationId":"' + json_string(org)
                    + b'","adaptor":"asterisk","eventHash":"' + digest
                    + b'","hash":"' + digest + b'","version":"1.1.0"}')
        if req.body != expected:
            at = next((i for i, (x, y) in enumerate(zip(req.body, expected)) if x != y),
                      min(len(req.body), len(expected)))
            self.fail(f"body differs at byte {at} (lengths {len(req.body)}, {len(expected)}):"
                      f"\n got {req.body[max(0, at - 60):at + 60]!r}"
                      f"\nwant {expected[max(0, at - 60):at + 60]!r}")


class SessionTest(ForwardingTestCase):
    def test_start_login_bytes_and_socket(self):
        daemon = self.start_daemon()
        daemon.wait_for_stdout(r"\n", timeout=5)
        shown = time.monotonic()
        self.assertEqual(daemon.stdout, self.settings_line())

        conn = self.ami.wait_for_login()
        login = conn.actions[0]
        self.assertGreaterEqual(login.mono - shown, 0.9, "first connection about 1 s after start")
        self.assertLess(login.mono - shown, 2.5)

        # The login is the first and only thing the daemon writes: LF line
        # ends, the fields in any order, a fresh version-4 UUID as ActionID.
        raw = bytes(conn.received)
        self.assertEqual(raw, login.raw)
        self.assertTrue(raw.endswith(b"\n\n") and b"\r" not in raw, raw)
        fields = [line.decode() for line in raw[:-2].split(b"\n")]
        action_ids = [f for f in fields if f.startswith("ActionID: ")]
        self.assertEqual(len(action_ids), 1, raw)
        self.assertRegex(action_ids[0], "^ActionID: " + UUID4.pattern + "$")
        self.assertEqual(sorted(fields), sorted(["Action: Login", f"Username: {AMI_USERNAME}",
                                                 f"Secret: {AMI_SECRET}", action_ids[0]]))

        daemon.wait_for_log(re.escape(self.connected_line()))
        daemon.wait_for_log("invalid event type FullyBooted")
        texts = daemon.log_lines()
        self.assertEqual(texts[0], "Starting Quorvel Daemon")
        self.assertLess(texts.index("Attempting to connect to AMI"),
                        texts.index(self.connected_line()))
        self.assertLess(texts.index(self.connected_line()),
                        texts.index("invalid event type FullyBooted"))

        self.assertKeepAlive(daemon.pid, self.ami.port)
        # Nothing is sent at the AMI level to keep the session alive.
        self.assertEqual(bytes(conn.received), raw)
        self.assertEqual(daemon.stdout, self.settings_line())

    def assertKeepAlive(self, pid, remote_port):  # noqa: N802 - unittest style
        """The daemon's TCP socket to the PBX has its keep-alive timer running
        with about 30 s to go (seen in the kernel's socket table)."""
        deadline = time.monotonic() + 3
        timer = None
        while time.monotonic() < deadline:
            timer = tcp_timer(pid, remote_port)
            if timer and timer[0] == 2:
                break
            time.sleep(0.1)
        self.assertIsNotNone(timer, "no established connection to the PBX found")
        kind, ticks = timer
        seconds = ticks / os.sysconf("SC_CLK_TCK")
        self.assertEqual(kind, 2, "keep-alive timer (2) on the AMI socket")
        self.assertTrue(15 <= seconds <= 31, f"keep-alive due in {seconds} s")

    def test_wrong_secret_and_unanswered_login(self):
        daemon = self.start_daemon(secret="wrong")
        logins = [self.ami.wait_for_action("Login", n=n, timeout=6) for n in (1, 2, 3)]
        for earlier, later in zip(logins, logins[1:]):
            self.assertTrue(0.9 <= later.mono - earlier.mono <= 1.8,
                            [a.mono for a in logins])
        self.assertEqual(self.ami.login_count, 0)
        refused = "Error: Asterisk login error: Login failed: Authentication failed"
        daemon.wait_for_log(re.escape(refused), since=0)
        session = [t for t in daemon.log_lines() if t in (self.connected_line(), refused)]
        self.assertEqual(session[:4], [self.connected_line(), refused] * 2)

        # A login left unanswered times out after 3 s, with an empty message.
        self.ami.login_reply = "none"
        login = self.ami.wait_for_action("Login", n=len(self.ami.actions("Login")) + 1)
        mark = daemon.mark()
        daemon.wait_for_log(re.escape("Error: Asterisk login error: Login failed: "),
                            since=mark, timeout=6)
        waited = time.monotonic() - login.mono
        self.assertTrue(2.9 <= waited <= 4.0, f"login timed out after {waited} s")

    def test_unreachable_pbx_is_retried_every_second(self):
        self.ami.stop()
        daemon = self.start_daemon()
        seen, since = [], 0
        for _ in range(3):
            match = daemon.wait_for_log(re.escape(RECONNECT_FAILED), since=since, timeout=4)
            seen.append(time.monotonic())
            since = match.end()
        for earlier, later in zip(seen, seen[1:]):
            self.assertTrue(0.6 <= later - earlier <= 1.6, seen)
        self.assertEqual(daemon.count_log("Connected to AMI.*"), 0)

        self.ami.start()
        self.ami.wait_for_login(timeout=4)
        daemon.wait_for_log(re.escape(self.connected_line()))
        fields = [("Event", "Hangup"), ("Channel", "SIP/7-1")]
        daemon.wait_for_log("invalid event type FullyBooted")
        self.ami.send_event(fields)
        self.assert_posted(self.receive(1)[0], fields)

    def test_silent_pbx_is_left_after_10_s_and_retried(self):
        # The PBX takes the connection and never greets: the daemon gives up
        # on it 10 s after connecting and tries again a second later.
        self.ami.greeting = None
        daemon = self.start_daemon()
        silent = self.ami.wait_for_connections(1, timeout=4)
        connected = time.monotonic()
        self.ami.wait_for_disconnect(silent, timeout=13)
        closed = time.monotonic()
        self.assertTrue(9.5 <= closed - connected <= 11.5, f"left after {closed - connected} s")
        self.ami.greeting = GREETING
        daemon.wait_for_log(re.escape(TIMED_OUT), timeout=2)
        conn = self.ami.wait_for_login(timeout=4)
        self.assertTrue(0.9 <= conn.actions[0].mono - closed <= 2.5)
        self.assertEqual(bytes(silent.received), b"", "nothing written before a greeting")
        daemon.wait_for_log(re.escape(self.connected_line()))
        texts = daemon.log_lines()
        self.assertEqual([t for t in texts if t.startswith(("Error:", "Connected to AMI"))],
                         [TIMED_OUT, self.connected_line()])
        self.assertEqual(self.ami.connection_count, 2)

    def test_pbx_closing_or_resetting_the_session(self):
        daemon, first = self.logged_in()
        for n, (how, error) in enumerate([(self.ami.close_connections, "EOF"),
                                          (self.ami.reset_connections, r"\S.*")], start=2):
            with self.subTest(error=error):
                mark = daemon.mark()
                closed = time.monotonic()
                how()
                daemon.wait_for_log("Error: AMI TCP ERROR: " + error, since=mark, timeout=3)
                conn = self.ami.wait_for_login(n=n, timeout=4)
                self.assertTrue(0.9 <= conn.actions[0].mono - closed <= 2.5)
                self.assertNotEqual(conn.actions[0]["ActionID"], first.actions[0]["ActionID"])
                daemon.wait_for_log(re.escape(self.connected_line()), since=mark)
                daemon.wait_for_log("invalid event type FullyBooted", since=mark)
                fields = [("Event", "Hangup"), ("Uniqueid", f"after-{n}")]
                self.ami.send_event(fields)
                self.assert_posted(self.receive(n - 1)[-1], fields)
        self.assert_posts_settle(2)
        self.assertEqual(self.ami.connection_count, 3)

    def test_a_new_session_replaces_the_earlier_one(self):
        # EVENTS_ON while the PBX has never greeted runs the AMI session
        # again; the earlier client stops, so each event is posted once.
        self.ami.stop()
        daemon = self.start_daemon()
        daemon.wait_for_log(re.escape(RECONNECT_FAILED), timeout=4)
        self.pubnub.wait_for_held_poll(COMMAND_CHANNEL)
        self.pubnub.inject(COMMAND_CHANNEL, {"command": "EVENTS_ON"})
        first = daemon.wait_for_log("Attempting to connect to AMI")
        daemon.wait_for_log("Attempting to connect to AMI", since=first.end())
        daemon.wait_for_stdout(r"\n.*\n")
        self.assertEqual(daemon.stdout, self.settings_line() * 2)

        mark = daemon.mark()
        time.sleep(2.5)
        failures = daemon.count_log(re.escape(RECONNECT_FAILED), since=mark)
        self.assertLessEqual(failures, 3, "one client retrying, not two")

        self.ami.start()
        self.ami.wait_for_login(timeout=4)
        daemon.wait_for_log("invalid event type FullyBooted")
        time.sleep(1.5)
        self.assertEqual((self.ami.connection_count, self.ami.login_count), (1, 1))
        fields = [("Event", "Hangup"), ("Uniqueid", "once")]
        self.ami.send_event(fields)
        self.assert_posted(self.receive(1)[0], fields)
        self.assert_posts_settle(1)


def settled(req, timeout=5.0):
    """The outcome of a request once the fake has answered it."""
    deadline = time.monotonic() + timeout
    while not req.outcome and time.monotonic() < deadline:
        time.sleep(0.02)
    return req.outcome


def tcp_timer(pid, remote_port):
    """(timer kind, ticks to go) of the process's established IPv4 TCP
    connection to `remote_port`, or None."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            match = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
        if match:
            inodes.add(match.group(1))
    with open(f"/proc/{pid}/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    for row in rows:
        remote, state, timer, inode = row[2], row[3], row[5], row[9]
        if inode in inodes and state == "01" and int(remote.split(":")[1], 16) == remote_port:
            kind, ticks = timer.split(":")
            return int(kind, 16), int(ticks, 16)
    return None


class EventTest(ForwardingTestCase):
    def test_hangup_is_posted_once_after_300_ms(self):
        daemon, _ = self.logged_in()
        fields = [("Event", "Hangup"), ("Privilege", "call,all"), ("Channel", "SIP/100-00000001"),
                  ("Uniqueid", "1700000000.1"), ("Cause", "16"), ("Cause-txt", "Normal Clearing")]
        sent = time.monotonic()
        self.ami.send_event(fields)
        [req] = self.receive(1)
        delay = req.mono - sent
        self.assertTrue(0.29 <= delay < 1.5, f"posted {delay:.3f} s after the event")
        self.assert_posted(req, fields)
        self.assertNotIn(b"<", req.body)

        # Line ends CR LF or LF, the first colon splits, blanks around it
        # go, trailing blanks of a value stay, the later duplicate wins,
        # lines without a name add nothing; the JSON escapes.
        special = '<SIP/1>&"q"\\x\ty\x01\x1f\x7f\u2028\u2029\u00e9\u20ac a\rb'
        raw = (b"Event: Hangup\r\nCause: 1\r\nCause  :\t 16  \r\nno colon here\r\n: nameless\n"
               b"Linkedid:a:b\nChannel: " + special.encode() + b"\r\n"
               b"CallerIDName: x\xffy\xe2\x82z\r\n\r\n")
        self.ami.send_raw(raw)
        req = self.receive(2)[1]
        self.assert_posted(req, [("Event", "Hangup"), ("Cause", "16  "), ("Linkedid", "a:b"),
                                 ("Channel", special), ("CallerIDName", b"x\xffy\xe2\x82z")])
        for raw_char in (b"<", b">", b"&"):
            self.assertNotIn(raw_char, req.body)
        self.assert_posts_settle(2)

    def test_empty_organization(self):
        self.logged_in(organization="")
        fields = [("Event", "Dial"), ("Channel", "SIP/1")]
        self.ami.send_event(fields)
        self.assert_posted(self.receive(1)[0], fields, org="")

    def test_forwarded_and_dropped_event_types(self):
        daemon, _ = self.logged_in()
        mark = daemon.mark()
        dropped = ("Newchannel", "hangup", "HANGUP", "HangupRequest", "Hangup ", "Dia",
                   "QueueMember", "BridgeEnterX")
        for n, kind in enumerate(FORWARDED + dropped):
            self.ami.send_event([("Event", kind), ("Seq", str(n))])
        # No log line and no post: a reply no action waits for, an empty type.
        self.ami.send_raw(b"Response: Success\r\nActionID: nobody-waits\r\nMessage: x\r\n\r\n")
        self.ami.send_raw(b"Event: \r\nSeq: empty\r\n\r\n")
        reqs = self.receive(len(FORWARDED))
        self.assert_posts_settle(len(FORWARDED))
        self.assertEqual(sorted(posted_field(r, "Event") for r in reqs), sorted(FORWARDED))
        for req in reqs:
            seq = posted_field(req, "Seq")
            self.assert_posted(req, [("Event", FORWARDED[int(seq)]), ("Seq", seq)])
        for kind in dropped:
            self.assertEqual(daemon.count_log(re.escape(f"invalid event type {kind}"), mark), 1,
                             kind)
        self.assertEqual(daemon.count_log("invalid event type.*", mark), len(dropped),
                         daemon.stderr[mark:])


class HostileTest(ForwardingTestCase):
    def test_hostile_pbx_stream(self):
        daemon, _ = self.logged_in()
        mark = daemon.mark()
        self.ami.send_raw(bytes(range(256)) * 64 + b"\r\n\r\n")
        big = [("Event", "Hangup"), ("Uniqueid", "big-line")]
        self.ami.send_raw(b"Event: Hangup\r\nUniqueid: big-line\r\n" + b"x" * (1 << 20)
                          + b"\r\n\r\n")
        many = [("Event", "Hangup"), ("Uniqueid", "many-fields")] + [
            (f"Field{n:05d}", f"v{n}") for n in range(10000)]
        self.ami.send_event(many)
        self.ami.send_raw(b"\x00\x00no colon\r\n::::\r\n\xff\xfe\r\n\r\n")
        after = [("Event", "Hangup"), ("Uniqueid", "after")]
        self.ami.send_event(after)

        reqs = {posted_field(r, "Uniqueid"): r for r in self.receive(3, timeout=15)}
        self.assertEqual(sorted(reqs), ["after", "big-line", "many-fields"])
        for fields in (big, many, after):
            self.assert_posted(reqs[fields[1][1]], fields)
        self.assert_posts_settle(3)
        self.assertTrue(daemon.alive())
        self.assertEqual(self.ami.connection_count, 1, "the session was kept")
        self.assertEqual(daemon.count_log("Error: .*", mark), 0, daemon.stderr[mark:])
        self.assertEqual(daemon.stdout, self.settings_line())

    def event(self, name):
        fields = [("Event", "Hangup"), ("Uniqueid", name)]
        self.ami.send_event(fields)
        return fields

    def test_collector_failures_do_not_stop_later_deliveries(self):
        daemon, _ = self.logged_in()
        mark = daemon.mark()
        self.collector.set_fault(Fault.http(500), "receive", times=1)
        sent = [self.event("answered-500")]
        self.assertEqual(settled(self.receive(1)[0]), "answered 500")
        sent.append(self.event("after-500"))
        self.receive(2)

        self.collector.set_fault(Fault.hang(), "receive", times=1)
        self.event("hung")
        hung = self.receive(3)[2]
        sent.append(self.event("while-hung"))
        self.receive(4)
        self.assertEqual(hung.outcome, "", "still held when the next one arrived")
        self.collector.clear_faults()
        sent.append(self.event("after-hang"))
        time.sleep(0.6)

        posted = [posted_field(r, "Uniqueid") for r in self.receive(0)]
        for fields in sent:
            self.assertEqual(posted.count(fields[1][1]), 1, posted)
            req = next(r for r in self.receive(0) if posted_field(r, "Uniqueid") == fields[1][1])
            self.assert_posted(req, fields)
        # The lost delivery is logged as such, once; the hung one is still
        # counted for the minute's line; the first delivery after the
        # recovery is told.
        self.assertEqual(daemon.stderr[mark:].count("\n"), 3, daemon.stderr[mark:])
        self.assertEqual(daemon.log_lines()[-3:], [
            "Collector deliveries failing: 1 lost in the last minute (last: HTTP 500)",
            "Collector deliveries recovered after 1 lost",
            "First event delivered to the collector: HTTP 200"])

    def test_a_delivery_dropped_on_a_reused_connection_is_sent_again_once(self):
        # The collector takes the request on a kept-alive connection and
        # closes it without an answer. A connection that dies before any
        # answer is most often one the server closed as idle: the request
        # goes out once more on a fresh connection, and only once.
        self.logged_in()
        self.event("opens-the-connection")
        self.receive(1)
        self.collector.set_fault(Fault.drop(), "receive", times=1)
        self.event("dropped")
        posts = self.receive(3)
        self.assertEqual([settled(p) for p in posts[1:]], ["dropped", "answered 200"])
        self.assertEqual(posts[1].body, posts[2].body)
        self.assertNotEqual(posts[1].conn, posts[2].conn)
        self.assert_posts_settle(3)

# The event list for Asterisk 12 and later that the documentation shows.
MODERN = ["DialBegin", "DialEnd", "BridgeEnter", "BridgeLeave", "Hangup", "QueueCallerJoin",
          "QueueCallerLeave", "QueueMemberAdded", "QueueMemberRemoved", "QueueMemberPause",
          "QueueMemberStatus", "BlindTransfer", "AttendedTransfer", "ConfbridgeJoin",
          "ConfbridgeLeave"]
RECORDINGS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data",
                          "asterisk22")


def recorded_events():
    """The events a real Asterisk 22 sent in the recordings: (raw bytes,
    fields) of each message with an Event field, in order."""
    events = []
    for name in sorted(os.listdir(RECORDINGS)):
        if not name.endswith(".ami"):
            continue
        with open(os.path.join(RECORDINGS, name), "rb") as f:
            data = f.read()
        for message in data.split(b"\r\n\r\n"):
            fields = []
            for line in message.split(b"\r\n"):
                key, colon, value = line.partition(b":")
                if colon and key.rstrip():
                    fields.append((key.rstrip(), value.lstrip(b" \t")))
            if any(key == b"Event" for key, _ in fields):
                events.append((message + b"\r\n\r\n", fields))
    return events


def event_type(fields):
    return event_map(fields)[b"Event"].decode()


class EventListTest(ForwardingTestCase):
    """The configuration's `events` list replaces the twelve forwarded
    types; without it the twelve stay."""

    def replay(self, forwarded):
        """Sends the recorded events; checks that exactly those of the
        `forwarded` types are posted, each byte for byte, and that every
        other one gets its "invalid event type" line."""
        daemon, _ = self.logged_in(**({"events": forwarded} if forwarded else {}))
        forwarded = forwarded or FORWARDED
        mark = daemon.mark()
        events = recorded_events()
        for raw, _ in events:
            self.ami.send_raw(raw)
        kept = [fields for _, fields in events if event_type(fields) in forwarded]
        reqs = self.receive(len(kept), timeout=15)
        self.assert_posts_settle(len(kept))
        by_hash = {fingerprint(ORGANIZATION, fields): fields for fields in kept}
        self.assertEqual(len(by_hash), len(kept), "the recorded events are all different")
        self.assertEqual(sorted(r.json()["eventHash"] for r in reqs), sorted(by_hash))
        for req in reqs:
            self.assert_posted(req, by_hash[req.json()["eventHash"]])
        dropped = [event_type(fields) for _, fields in events
                   if event_type(fields) not in forwarded]
        self.assertEqual(daemon.count_log("invalid event type .*", mark), len(dropped))
        return sorted({event_type(fields) for fields in kept})

    def test_modern_list_forwards_what_asterisk_22_sends(self):
        posted = self.replay(MODERN)
        self.assertEqual(posted, sorted(
            ["BlindTransfer", "BridgeEnter", "BridgeLeave", "DialBegin", "DialEnd", "Hangup",
             "QueueCallerJoin", "QueueCallerLeave", "QueueMemberAdded", "QueueMemberPause",
             "QueueMemberRemoved", "QueueMemberStatus"]))

    def test_without_a_list_the_twelve_stay(self):
        posted = self.replay(None)
        self.assertEqual(posted, ["BridgeEnter", "Hangup", "QueueMemberAdded",
                                  "QueueMemberRemoved", "QueueMemberStatus"])

    def test_the_list_replaces_the_twelve_and_names_match_exactly(self):
        daemon, _ = self.logged_in(events=["DialBegin", "Custom_Event-2", "dial"])
        mark = daemon.mark()
        sent = ["Dial", "Hangup", "DialBegin", "dialbegin", "Custom_Event-2", "dial", "DIAL",
                "DialBeginX"]
        for n, kind in enumerate(sent):
            self.ami.send_event([("Event", kind), ("Seq", str(n))])
        posted = ["DialBegin", "Custom_Event-2", "dial"]
        reqs = self.receive(len(posted))
        self.assert_posts_settle(len(posted))
        for req in reqs:
            seq = posted_field(req, "Seq")
            self.assert_posted(req, [("Event", sent[int(seq)]), ("Seq", seq)])
        self.assertEqual(sorted(posted_field(r, "Event") for r in reqs), sorted(posted))
        for kind in sent:
            if kind not in posted:
                self.assertEqual(
                    daemon.count_log(re.escape(f"invalid event type {kind}"), mark), 1, kind)
        self.assertEqual(daemon.count_log("invalid event type.*", mark), len(sent) - len(posted))


if __name__ == "__main__":
    unittest.main()
