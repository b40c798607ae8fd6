"""End-to-end: commands published on the command channel and the daemon's
answers on the monitor channel, with the fake PBX, collector and PubNub.
RESTART is left out: it would restart the host's real service."""

import json
import re
import time
import unittest

from harness import COMMAND_CHANNEL, Fault
from test_messaging import MessagingCase, get_status_body, notice_text

UUID = rb"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
SUCCESS = {"Success": "true"}
HANGUP = [("Event", "Hangup"), ("Channel", "SIP/100-00000001"), ("Cause", "16")]
OPTIONS = {"channel": "SIP/alice", "context": "from-internal", "phoneNumber": " 100 ",
           "account": "acct-7", "callerId": '"Zoë" <100>'}


def failure(error):
    return {"Success": "false", "Error": error}


class StatusAndStatsTest(MessagingCase):
    def test_get_status_before_and_after_the_pbx_greets(self):
        self.start_subscribed(ami_up=False)
        [reply] = self.send({"command": "GET_STATUS"})
        self.assertResponse(reply, "GET_STATUS", get_status_body("false", False))

        self.ami.start()
        self.ami.wait_for_login()
        self.daemon.wait_for_log("Connected to AMI .*")
        [reply] = self.send({"command": "GET_STATUS", "options": {"ignored": 1}})
        self.assertResponse(reply, "GET_STATUS", get_status_body("true", True))

    def test_get_stats_reports_the_four_figures(self):
        self.start_subscribed(ami_up=False)
        [reply] = self.send({"command": "GET_STATS"})
        body = reply.value["body"]
        self.assertEqual(sorted(body), ["CPU", "Goroutine Count", "Memory", "Uptime"])
        self.assertResponse(reply, "GET_STATS", body)
        for key in ("CPU", "Memory", "Uptime"):
            with self.subTest(key):
                self.assertRegex(body[key], r"^\d+(?:\.\d+)?(?:e[+-]?\d+)?$")
        self.assertRegex(body["Goroutine Count"], r"^[1-9]\d*$")


class ListenerTest(MessagingCase):
    def test_names_match_exactly_and_are_echoed(self):
        self.start_subscribed(ami_up=False)
        names = ["get_stats", "GET_STATS ", "FOO", "",
                 'quote" back\\ lf\n tab\t <b>&amp; é \u2028 \x01']
        for name in names:
            with self.subTest(name=name):
                [reply] = self.send({"command": name})
                self.assertResponse(reply, name, failure("Invalid Command"))

    def test_message_without_command_gets_no_answer_and_no_log_line(self):
        self.start_subscribed()
        mark = self.daemon.mark()
        [reply] = self.send([{"options": OPTIONS}, {"command": "GET_STATUS"}])
        self.assertResponse(reply, "GET_STATUS", get_status_body("true", True))
        self.assertEqual(self.daemon.log_lines()[-1:], ["Sent"])
        self.assertEqual(self.daemon.stderr[mark:].count("\n"), 1, self.daemon.stderr[mark:])
        self.assertEqual(self.ami.actions("Originate"), [])

    def test_hostile_messages_leave_the_listener_answering(self):
        self.start_subscribed(ami_up=False)
        hostile = ['"GET_STATUS"', "42", '["GET_STATUS"]', "null", {"command": 5},
                   {"command": ["GET_STATUS"]}, {"command": None}]
        huge = {"command": "GET_STATUS", "pad": "x" * 30000}
        replies = self.send(hostile + [huge, {"command": "GET_STATUS"}], count=2)
        for reply in replies:
            self.assertResponse(reply, "GET_STATUS", get_status_body("false", False))
        # Nothing else was answered, not even a null.
        time.sleep(0.5)
        self.assertEqual(len(self.responses()), 2)
        self.assertTrue(self.daemon.alive())

    def test_a_batch_is_answered_in_order(self):
        self.start_subscribed()
        replies = self.send([{"command": "EVENTS_OFF"}, {"command": "GET_STATUS"}], count=2)
        self.assertResponse(replies[0], "EVENTS_OFF", SUCCESS)
        self.assertResponse(replies[1], "GET_STATUS", get_status_body("false", True))


class EventsSwitchTest(MessagingCase):
    def assertPostsOnce(self):
        """A Hangup from the PBX reaches the collector exactly once."""
        before = len(self.collector.events())
        self.ami.send_event(HANGUP)
        self.collector.wait_for(before + 1, endpoint="receive")
        time.sleep(1.0)
        self.assertEqual(len(self.collector.events()), before + 1)

    def test_events_off_and_on_with_the_pbx_connected(self):
        self.start_subscribed()
        mark = self.daemon.mark()
        [reply] = self.send({"command": "EVENTS_OFF"})
        self.assertResponse(reply, "EVENTS_OFF", SUCCESS)
        self.daemon.wait_for_log("Events OFF", since=mark)
        self.ami.send_event(HANGUP)
        self.daemon.wait_for_log("invalid event type Hangup", since=mark)
        time.sleep(1.0)
        self.assertEqual(self.collector.events(), [])

        mark = self.daemon.mark()
        [reply] = self.send({"command": "EVENTS_ON"})
        self.assertResponse(reply, "EVENTS_ON", SUCCESS)
        self.daemon.wait_for_log("Events ON", since=mark)
        self.assertPostsOnce()
        self.assertEqual(self.daemon.count_log("Connecting AMI for first time"), 0)
        self.assertEqual(self.daemon.count_log("Attempting to connect to AMI"), 1)
        self.assertEqual(self.ami.login_count, 1)
        [reply] = self.send({"command": "GET_STATUS"})
        self.assertResponse(reply, "GET_STATUS", get_status_body("true", True))

    def test_repeated_events_on_before_the_pbx_answers_leaves_one_session(self):
        self.start_subscribed(ami_up=False)
        for n in range(1, 4):
            [reply] = self.send({"command": "EVENTS_ON"})
            self.assertResponse(reply, "EVENTS_ON", SUCCESS)
            self.assertEqual(self.daemon.count_log("Events ON"), n)
            self.assertEqual(self.daemon.count_log("Connecting AMI for first time"), n)
            self.wait_count("Attempting to connect to AMI", 1 + n)
        [reply] = self.send({"command": "GET_STATUS"})
        self.assertResponse(reply, "GET_STATUS", get_status_body("true", False))

        self.ami.start()
        self.ami.wait_for_login()
        time.sleep(3.0)  # an earlier client would have connected by now
        self.assertEqual(self.ami.login_count, 1, self.ami.connections)
        self.assertEqual(self.daemon.count_log("Connected to AMI .*"), 1)
        self.assertPostsOnce()


class OriginateTest(MessagingCase):
    def originate(self, options):
        [reply] = self.send({"command": "ORIGINATE", "options": options}, timeout=15)
        return reply

    def test_originate_outcomes_by_pbx_reply(self):
        self.start_subscribed()
        extra = dict(OPTIONS, **{"async": "true", "variable": "X=1", "application": "Dial",
                                  "timeout": 5})
        cases = [  # PBX reply mode, expected body, log line (regex)
            ("success", SUCCESS, r"Originate success: map\[(.*)\]"),
            ("error", failure("Originate failed"), r"Originate failed: Originate failed"),
            ("none", SUCCESS, r"Originate success: map\[Error:Timeout\]"),
        ]
        for n, (mode, body, line) in enumerate(cases, 1):
            with self.subTest(mode):
                self.ami.originate_reply = mode
                mark = self.daemon.mark()
                started = time.monotonic()
                reply = self.originate(extra)
                took = reply.request.mono - started
                self.assertResponse(reply, "ORIGINATE", body)
                action = self.ami.wait_for_action("Originate", n=n)
                self.assertOriginateBytes(action.raw)
                logged = self.daemon.wait_for_log(line, since=mark)
                if mode == "success":
                    pairs = logged.group(1)
                    for pair in ("Response:Success", "Message:Originate successfully queued",
                                 "ActionID:" + action["ActionID"]):
                        self.assertIn(pair, pairs)
                if mode == "none":
                    self.assertTrue(2.5 <= took <= 6.0, f"timeout reply after {took:.2f}s")
                else:
                    self.assertLess(took, 2.5)

    def assertOriginateBytes(self, raw):
        """Exactly the seven fields and an ActionID, LF line ends, values as
        given; the field order is free."""
        self.assertTrue(raw.endswith(b"\n\n") and b"\r" not in raw, raw)
        lines = raw[:-2].split(b"\n")
        ids = [line for line in lines if re.fullmatch(b"ActionID: " + UUID, line)]
        self.assertEqual(len(ids), 1, raw)
        expected = [b"Action: Originate", b"Priority: 1", b"Channel: SIP/alice",
                    b"Context: from-internal", b"Exten:  100 ", b"Account: acct-7",
                    'CallerID: "Zoë" <100>'.encode()]
        self.assertEqual(sorted(line for line in lines if line not in ids), sorted(expected))

    def test_originate_refusals_send_nothing(self):
        self.start_subscribed(ami_up=False)
        for options in (OPTIONS, None):
            with self.subTest("AMI never connected", options=options):
                mark = self.daemon.mark()
                message = {"command": "ORIGINATE"}
                if options is not None:
                    message["options"] = options
                [reply] = self.send(message)
                self.assertResponse(reply, "ORIGINATE", failure("AMI is not connected"))
                self.assertEqual(self.daemon.count_log("Originate.*", since=mark), 0)

        self.ami.start()
        self.ami.wait_for_login()
        self.daemon.wait_for_log("invalid event type FullyBooted")
        without_caller = {k: v for k, v in OPTIONS.items() if k != "callerId"}
        cases = [  # options, the option the error must name, silent in the log
            (dict(OPTIONS, phoneNumber="100\nAction: Hangup"), "phoneNumber", True),
            (dict(OPTIONS, channel="SIP/a\r"), "channel", True),
            (without_caller, "callerId", False),
            (dict(OPTIONS, account=7), "account", False),
            (dict(OPTIONS, context=None), "context", False),
            ("SIP/alice", "options", False),
            ([OPTIONS], "options", False),
            (None, "options", False),
        ]
        actions = len(self.ami.actions())
        for options, name, silent in cases:
            with self.subTest(options=options):
                mark = self.daemon.mark()
                message = {"command": "ORIGINATE"}
                if options is not None:
                    message["options"] = options
                [reply] = self.send(message)
                body = reply.value["body"]
                self.assertEqual(sorted(body), ["Error", "Success"])
                self.assertEqual(body["Success"], "false")
                self.assertIn(name, body["Error"])
                self.assertResponse(reply, "ORIGINATE", body)
                self.assertEqual(self.daemon.count_log("Originate success.*", since=mark), 0)
                if silent:
                    self.assertEqual(self.daemon.count_log("Originate.*", since=mark), 0)
        self.assertEqual(len(self.ami.actions()), actions, self.ami.actions())


class ChannelFailureTest(MessagingCase):
    def test_outage_then_a_command_sent_meanwhile_is_answered(self):
        self.start_subscribed(ami_up=False)
        mark = self.daemon.mark()
        self.pubnub.stop()
        self.pubnub.close_connections()
        self.daemon.wait_for_log("Command Channel Error: .*", since=mark)
        self.pubnub.inject(COMMAND_CHANNEL, {"command": "GET_STATUS"})
        # The retry 10 s later is refused too.
        self.wait_count("Command Channel Error: .*", 2, since=mark, timeout=15)
        self.pubnub.start()
        # Only a client that resumes from its last time token gets it.
        replies = self.pubnub.wait_for_published(1, self.monitor_channel, timeout=15)
        self.assertResponse(replies[0], "GET_STATUS", get_status_body("false", False))
        errors = self.error_deliveries(mark)
        self.assertTrue(all(e[-1] == COMMAND_CHANNEL for e in errors), errors)
        self.daemon.wait_for_log(re.escape(notice_text(COMMAND_CHANNEL, "reconnected")),
                                 since=mark)
        [reply] = self.send({"command": "GET_STATUS"})
        self.assertResponse(reply, "GET_STATUS", get_status_body("false", False))

    def test_a_refused_response_is_logged_and_the_listener_goes_on(self):
        self.start_subscribed(ami_up=False)
        self.pubnub.set_fault(Fault.http(403), endpoint="publish", times=1)
        mark = self.daemon.mark()
        self.pubnub.inject(COMMAND_CHANNEL, {"command": "GET_STATUS"})
        self.daemon.wait_for_log("Command Channel Error: .*", since=mark)
        [error] = self.error_deliveries(mark)
        self.assertEqual(error[2:], [403, self.monitor_channel], error)
        self.assertEqual(json.loads(error[1])["status"], 403)
        self.assertEqual(self.responses(), [])
        [reply] = self.send({"command": "EVENTS_OFF"})
        self.assertResponse(reply, "EVENTS_OFF", SUCCESS)


if __name__ == "__main__":
    unittest.main()
