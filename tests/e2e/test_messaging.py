"""End-to-end: the daemon's PubNub session against the loopback PubNub
server: the four access grants, the command-channel subscription and its
failures. MessagingCase is also the base of the command-channel tests."""

import json
import re
import time
import unittest
from datetime import datetime, timezone

import harness
from harness import COMMAND_CHANNEL, MONITOR_CHANNEL, Fault

DATE = (r"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) "
        r"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d "
        r"\d{2}:\d{2}:\d{2} UTC \d{4}")


def go_json(value):
    """Compact JSON as the daemon writes it: keys sorted, UTF-8 kept, and
    <, >, &, U+2028 and U+2029 escaped."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    for char, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(char, escape)
    return text


def notice_text(channel, state="connected"):
    return f"Subscription to channel '{channel}' {state}"


class MessagingCase(harness.E2ETestCase):
    """Starts the daemon and talks to it over the command channel."""

    command_channel = COMMAND_CHANNEL
    monitor_channel = MONITOR_CHANNEL

    def start_subscribed(self, ami_up=True, timeout=10.0, **overrides):
        """Starts the daemon and waits until its command channel poll is held
        (and, with ami_up, until it has logged into the fake PBX)."""
        if not ami_up:
            self.ami.stop()
        daemon = self.start_daemon(**overrides)
        daemon.wait_for_log(re.escape(notice_text(self.command_channel)), timeout)
        self.pubnub.wait_for_held_poll(channel=self.command_channel, timeout=timeout)
        if ami_up:
            self.ami.wait_for_login()
            daemon.wait_for_log("Connected to AMI .*")
            # The PBX's FullyBooted event is the last line of the login.
            daemon.wait_for_log("invalid event type FullyBooted")
        self.daemon = daemon
        return daemon

    def responses(self):
        return self.pubnub.published(self.monitor_channel)

    def send(self, message, count=1, acked=True, timeout=10.0):
        """Injects one command message (a list: one batch) and returns the
        next `count` responses published on the monitor channel; with
        `acked`, also waits for the publish acknowledgement in the log."""
        before = len(self.responses())
        mark = self.daemon.mark()
        if isinstance(message, list):
            self.pubnub.inject_batch(self.command_channel, message)
        else:
            self.pubnub.inject(self.command_channel, message)
        got = self.pubnub.wait_for_published(before + count, self.monitor_channel,
                                             timeout)[before:]
        if acked:
            self.wait_count("Sent", count, since=mark)
        return got

    def wait_count(self, text_regex, count, since=0, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.daemon.count_log(text_regex, since) < count:
            if time.monotonic() > deadline:
                self.fail(f"wanted {count} log lines {text_regex!r}\n{self.daemon.describe()}")
            time.sleep(0.05)

    def assertResponse(self, published, command, body):
        """The response's exact bytes: command, a current date, sorted body."""
        prefix = '{"command":' + go_json(command) + ',"date":"'
        suffix = '","body":' + go_json(body) + "}"
        match = re.fullmatch(re.escape(prefix) + f"({DATE})" + re.escape(suffix), published.text)
        self.assertIsNotNone(match, f"response {published.text!r}\nwanted {prefix}<date>{suffix}")
        stamp = datetime.strptime(match.group(1), "%a %b %d %H:%M:%S UTC %Y")
        now = datetime.now(timezone.utc).replace(tzinfo=None)
        self.assertLess(abs((stamp - now).total_seconds()), 60, match.group(1))

    def error_deliveries(self, since=0):
        """Deliveries logged as "Command Channel Error: ...", each checked to
        be JSON with a leading 0."""
        found = re.findall(harness.log_regex("Command Channel Error: (.*)"),
                           self.daemon.stderr[since:], re.MULTILINE)
        decoded = []
        for text in found:
            try:
                value = json.loads(text)
            except ValueError:
                self.fail(f"error delivery is not JSON: {text!r}")
            self.assertEqual(value[0], 0, text)
            decoded.append(value)
        return decoded


def get_status_body(send_events, ami):
    return {"sendEvents": send_events, "status": "AMI Connected" if ami else "AMI Disconnected",
            "version": "1.1.0"}


class GrantTest(MessagingCase):
    def grant_lines(self, kind):
        """The decoded deliveries of the four grant log lines, all of `kind`
        ("success" or "failed"), once no fifth line has come."""
        self.wait_count("Grant (?:success|failed) .*", 4)
        time.sleep(0.5)
        logged = re.findall(harness.log_regex("Grant (success|failed) (.*)"),
                            self.daemon.stderr, re.MULTILINE)
        self.assertEqual([k for k, _ in logged], [kind] * 4)
        return [json.loads(text) for _, text in logged]

    def test_startup_grants_and_subscription(self):
        daemon = self.start_subscribed(ami_up=False)
        grants = self.pubnub.wait_for_grants(4)
        expected = {"QUORVEL_PHONE_EVENTS": (0, 1), "ASTERISK_CONNECT_ALERTS": (0, 1),
                    COMMAND_CHANNEL: (1, 0), MONITOR_CHANNEL: (0, 1)}
        self.assertEqual({g.channel: (g.flags["r"], g.flags["w"]) for g in grants}, expected)
        for g in grants:
            with self.subTest(g.channel):
                self.assertEqual(g.ttl, 0)
                self.assertEqual({k: v for k, v in g.flags.items() if k not in "rw"},
                                 dict.fromkeys("mdguj", 0))
                self.assertEqual(g.request.notes["signature"], "valid")
                self.assertEqual(g.request.params.get("uuid"), "asterisk-binary-acme")
                self.assertNotIn("auth", g.request.params)

        replies = self.grant_lines("success")
        self.assertEqual(sorted(ch for r in replies for ch in r["payload"]["channels"]),
                         sorted(expected))

        texts = daemon.log_lines()
        self.assertEqual(texts[0], "Starting Quorvel Daemon")
        self.assertIn("System Stats Watcher Initialized", texts)
        order = ["Subscibing to " + COMMAND_CHANNEL, "Listening to command channel",
                 notice_text(COMMAND_CHANNEL)]
        self.assertEqual([t for t in texts if t in order], order)
        self.assertNotIn(harness.SECRET_KEY, daemon.stderr + daemon.stdout)

        first_poll = self.pubnub.wait_for(1, endpoint="subscribe")[0]
        self.assertEqual(first_poll.params.get("tt", "0"), "0")
        self.assertEqual(first_poll.params.get("uuid"), "asterisk-binary-acme")

    def test_refused_grants_are_logged_once_each_and_start_up_goes_on(self):
        self.pubnub.set_fault(Fault.http(403), endpoint="grant")
        self.start_subscribed(ami_up=False)
        deliveries = self.grant_lines("failed")
        self.assertEqual(sorted(d[-1] for d in deliveries),
                         sorted(["QUORVEL_PHONE_EVENTS", "ASTERISK_CONNECT_ALERTS",
                                 COMMAND_CHANNEL, MONITOR_CHANNEL]))
        self.assertEqual({d[0] for d in deliveries}, {0})
        [reply] = self.send({"command": "GET_STATUS"})
        self.assertResponse(reply, "GET_STATUS", get_status_body("false", False))


class OrganizationEscapingTest(MessagingCase):
    """Channel names holding a quotation mark and a backslash: the client's
    deliveries must still parse, so the notice and the commands get through."""

    organization = 'ac"me\\'
    command_channel = "ASTERISK_CONNECT_COMMANDS_" + organization
    monitor_channel = "ASTERISK_CONNECT_MONITOR_" + organization

    def test_channel_names_are_escaped_in_deliveries(self):
        self.start_subscribed(ami_up=False, organization=self.organization)
        [reply] = self.send({"command": "GET_STATUS"})
        self.assertResponse(reply, "GET_STATUS", get_status_body("false", False))
        self.assertEqual({g.channel for g in self.pubnub.grants()},
                         {"QUORVEL_PHONE_EVENTS", "ASTERISK_CONNECT_ALERTS",
                          self.command_channel, self.monitor_channel})
        self.assertEqual(self.daemon.count_log("Grant success .*"), 4)


class SubscribeFailureTest(MessagingCase):
    def test_garbage_answers_are_errors_and_the_subscription_recovers(self):
        # The handshake gets an HTML page; the client pauses 10 s and retries.
        self.pubnub.set_fault(Fault.html(200), endpoint="subscribe", times=1)
        self.start_subscribed(ami_up=False, timeout=25)
        self.assertEqual(len(self.error_deliveries()), 1, self.daemon.describe())

        # Mid-session: the poll after a delivered command gets cut-off JSON.
        mark = self.daemon.mark()
        self.pubnub.set_fault(Fault.http(200, body=b'{"t":{"t":"1', content_type="text/javascript"),
                              endpoint="subscribe", times=1)
        [reply] = self.send({"command": "GET_STATUS"})
        self.assertResponse(reply, "GET_STATUS", get_status_body("false", False))
        self.daemon.wait_for_log("Command Channel Error: .*", since=mark)
        self.assertEqual(len(self.error_deliveries(mark)), 1)
        # Sent while the client pauses: answered once it polls again.
        [reply] = self.send({"command": "GET_STATUS"}, timeout=25)
        self.assertResponse(reply, "GET_STATUS", get_status_body("false", False))
        self.assertTrue(self.daemon.alive())


if __name__ == "__main__":
    unittest.main()
