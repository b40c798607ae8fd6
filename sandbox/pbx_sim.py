"""A PBX that plays call flows as AMI events, on the loopback AMI server of
tests/fakes (which greets, checks the login and answers actions as Asterisk
does).

Flows, played in a loop: agents join the support queue; an outside caller
waits in the queue and an agent answers; an internal call that is answered
and blind-transferred; an agent pauses and comes back; a call nobody
answers; an agent leaves the queue; a call transferred after a consultation
(attended); a conference that two callers join and leave. An Originate
action from the daemon (the ORIGINATE command) is answered by the server and
played as a call of its own, between two flows.

Events are written in the shape of Asterisk 13 and later (DialBegin,
BridgeEnter, QueueCallerJoin, BlindTransfer, AttendedTransfer,
ConfbridgeJoin, QueueMemberPause) or, with dialect "11", of Asterisk 11
(Dial with SubEvent, Bridge, Join, Transfer, MeetmeJoin, QueueMemberPaused).
The daemon forwards the event types its configuration's `events` list
names, by default twelve names of Asterisk 11 (of which the dialect "13"
flows send only Hangup, BridgeEnter and the QueueMember ones); the rest
shows as "invalid event type" in its log. EVENT_TYPES holds, per dialect,
every type the flows send; MODERN_EVENTS is the list for Asterisk 12 and
later that the documentation shows.
"""

import itertools
import threading
import time

QUEUE = "support"
CONFERENCE = "standup"
AGENTS = {"201": "Alice Martin", "202": "Bob Chen", "203": "Carol Diaz"}

# The event types the flows send, per dialect.
EVENT_TYPES = {
    "13": ("Newchannel", "Newstate", "DialBegin", "DialEnd", "BridgeEnter", "BridgeLeave",
           "Hangup", "QueueCallerJoin", "QueueCallerLeave", "QueueMemberAdded",
           "QueueMemberPause", "QueueMemberStatus", "QueueMemberRemoved", "BlindTransfer",
           "AttendedTransfer", "ConfbridgeJoin", "ConfbridgeLeave"),
    "11": ("Newchannel", "Newstate", "Dial", "Bridge", "Hangup", "Join", "Leave",
           "QueueMemberAdded", "QueueMemberPaused", "QueueMemberStatus", "QueueMemberRemoved",
           "Transfer", "MeetmeJoin", "MeetmeLeave"),
}

# The `events` list for Asterisk 12 and later (README, quorvel(8), the
# sample configurations).
MODERN_EVENTS = ("DialBegin", "DialEnd", "BridgeEnter", "BridgeLeave", "Hangup",
                 "QueueCallerJoin", "QueueCallerLeave", "QueueMemberAdded",
                 "QueueMemberRemoved", "QueueMemberPause", "QueueMemberStatus", "BlindTransfer",
                 "AttendedTransfer", "ConfbridgeJoin", "ConfbridgeLeave")


class Channel:
    """One channel of a call, with the fields Asterisk puts on its events."""

    _numbers = itertools.count(1)

    def __init__(self, sim, peer, number, name, context="from-internal", exten="s",
                 linked=None):
        seq = next(self._numbers)
        self.sim = sim
        self.name = f"{peer}-{seq:08x}"
        self.uniqueid = f"{sim.epoch}.{seq}"
        self.linkedid = linked.linkedid if linked else self.uniqueid
        self.number, self.caller = number, name
        self.connected_number, self.connected_name = "<unknown>", "<unknown>"
        self.context, self.exten = context, exten
        self.state = (0, "Down")

    def fields(self, prefix=""):
        if self.sim.dialect == "11":
            return [(prefix + "Channel", self.name), (prefix + "ChannelState", str(self.state[0])),
                    (prefix + "ChannelStateDesc", self.state[1]),
                    (prefix + "CallerIDNum", self.number), (prefix + "CallerIDName", self.caller),
                    (prefix + "AccountCode", ""), (prefix + "Exten", self.exten),
                    (prefix + "Context", self.context), (prefix + "Uniqueid", self.uniqueid)]
        return [(prefix + "Channel", self.name), (prefix + "ChannelState", str(self.state[0])),
                (prefix + "ChannelStateDesc", self.state[1]),
                (prefix + "CallerIDNum", self.number), (prefix + "CallerIDName", self.caller),
                (prefix + "ConnectedLineNum", self.connected_number),
                (prefix + "ConnectedLineName", self.connected_name),
                (prefix + "Language", "en"), (prefix + "AccountCode", ""),
                (prefix + "Context", self.context), (prefix + "Exten", self.exten),
                (prefix + "Priority", "1"), (prefix + "Uniqueid", self.uniqueid),
                (prefix + "Linkedid", self.linkedid)]


class PBXSimulator:
    def __init__(self, ami, say, dialect="13", speed=1.0):
        if dialect not in ("11", "13"):
            raise ValueError("dialect is 11 or 13")
        self.ami = ami
        self.say = say
        self.dialect = dialect
        self.speed = speed
        self.epoch = int(time.time())
        self.members = {}   # interface -> paused
        self.calls_taken = {}
        self._originates_seen = 0
        self._stop = threading.Event()
        self._thread = None

    # ---- running -----------------------------------------------------------

    def start(self):
        self._thread = threading.Thread(target=self._run, name="pbx simulator", daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)

    def _run(self):
        flows = [self.shift_starts, self.queue_call, self.transferred_call, self.agent_pauses,
                 self.unanswered_call, self.agent_returns, self.shift_ends,
                 self.attended_transfer, self.conference]
        try:
            for flow in itertools.cycle(flows):
                self._wait_for_login()
                flow()
                self.pause(2.0)
        except _Stopped:
            pass

    def _wait_for_login(self):
        while not any(c.logged_in and not c.closed for c in self.ami.connections):
            self.pause(0.2, originates=False)

    def pause(self, seconds, originates=True):
        """Waits, playing the calls the daemon originates in the meantime."""
        deadline = time.monotonic() + seconds / self.speed
        while True:
            if originates:
                self._play_originates()
            left = deadline - time.monotonic()
            if left <= 0:
                return
            if self._stop.wait(min(left, 0.1)):
                raise _Stopped()

    def send(self, event, privilege, fields):
        self.ami.send_event([("Event", event), ("Privilege", privilege), *fields])

    # ---- building blocks ---------------------------------------------------

    def new_channel(self, channel):
        self.send("Newchannel", "call,all", channel.fields())

    def set_state(self, channel, state):
        channel.state = state
        self.send("Newstate", "call,all", channel.fields())

    def dial_begin(self, caller, callee, dialstring):
        if self.dialect == "11":
            self.send("Dial", "call,all", [
                ("SubEvent", "Begin"), ("Channel", caller.name), ("Destination", callee.name),
                ("CallerIDNum", caller.number), ("CallerIDName", caller.caller),
                ("ConnectedLineNum", callee.number), ("ConnectedLineName", callee.caller),
                ("UniqueID", caller.uniqueid), ("DestUniqueID", callee.uniqueid),
                ("Dialstring", dialstring)])
        else:
            self.send("DialBegin", "call,all",
                      caller.fields() + callee.fields("Dest") + [("DialString", dialstring)])

    def dial_end(self, caller, callee, status):
        if self.dialect == "11":
            self.send("Dial", "call,all", [("SubEvent", "End"), ("Channel", caller.name),
                                           ("UniqueID", caller.uniqueid), ("DialStatus", status)])
        else:
            self.send("DialEnd", "call,all",
                      caller.fields() + callee.fields("Dest") + [("DialStatus", status)])

    def bridge(self, a, b):
        for x, y in ((a, b), (b, a)):
            x.connected_number, x.connected_name = y.number, y.caller
        if self.dialect == "11":
            self.send("Bridge", "call,all", [
                ("Bridgestate", "Link"), ("Bridgetype", "core"), ("Channel1", a.name),
                ("Channel2", b.name), ("Uniqueid1", a.uniqueid), ("Uniqueid2", b.uniqueid),
                ("CallerID1", a.number), ("CallerID2", b.number)])
            return None
        bridge_id = f"{self.epoch:08x}-{a.uniqueid.replace('.', '')}-bridge"
        for count, channel in enumerate((a, b), 1):
            self.send("BridgeEnter", "call,all", [
                ("BridgeUniqueid", bridge_id), ("BridgeType", "basic"),
                ("BridgeTechnology", "simple_bridge"), ("BridgeCreator", "<unknown>"),
                ("BridgeName", "<unknown>"), ("BridgeNumChannels", str(count)),
                ("BridgeVideoSourceMode", "none")] + channel.fields())
        return bridge_id

    def unbridge(self, bridge_id, channel, left):
        if self.dialect == "13" and bridge_id:
            self.send("BridgeLeave", "call,all", [
                ("BridgeUniqueid", bridge_id), ("BridgeType", "basic"),
                ("BridgeTechnology", "simple_bridge"), ("BridgeCreator", "<unknown>"),
                ("BridgeName", "<unknown>"), ("BridgeNumChannels", str(left)),
                ("BridgeVideoSourceMode", "none")] + channel.fields())

    def hangup(self, channel, cause=16, text="Normal Clearing"):
        self.send("Hangup", "call,all", channel.fields() + [("Cause", str(cause)),
                                                            ("Cause-txt", text)])

    def answer(self, *channels):
        for channel in channels:
            self.set_state(channel, (6, "Up"))

    def ring_and_answer(self, caller, callee, dialstring, ring_seconds):
        self.new_channel(callee)
        self.dial_begin(caller, callee, dialstring)
        self.set_state(callee, (5, "Ringing"))
        self.pause(ring_seconds)
        self.answer(callee)
        self.dial_end(caller, callee, "ANSWER")

    def hang_up_bridged(self, bridge_id, first, second):
        self.unbridge(bridge_id, first, 1)
        self.hangup(first)
        self.unbridge(bridge_id, second, 0)
        self.hangup(second)

    def agent_channel(self, agent, linked, number, name):
        channel = Channel(self, f"PJSIP/{agent}", agent, AGENTS[agent], linked=linked)
        channel.connected_number, channel.connected_name = number, name
        return channel

    # ---- queue members -----------------------------------------------------

    def member_fields(self, interface, paused=False, reason="", in_call=False):
        agent = interface.split("/")[1]
        status = "2" if in_call else "1"  # AST_DEVICE_INUSE, AST_DEVICE_NOT_INUSE
        if self.dialect == "11":
            return [("Queue", QUEUE), ("Location", interface), ("MemberName", AGENTS[agent]),
                    ("StateInterface", interface), ("Membership", "dynamic"), ("Penalty", "0"),
                    ("CallsTaken", str(self.calls_taken.get(interface, 0))),
                    ("LastCall", "0"), ("Status", status), ("Paused", "1" if paused else "0")]
        return [("Queue", QUEUE), ("MemberName", AGENTS[agent]), ("Interface", interface),
                ("StateInterface", interface), ("Membership", "dynamic"), ("Penalty", "0"),
                ("CallsTaken", str(self.calls_taken.get(interface, 0))), ("LastCall", "0"),
                ("LastPause", "0"), ("InCall", "1" if in_call else "0"), ("Status", status),
                ("Paused", "1" if paused else "0"), ("PausedReason", reason),
                ("Ringinuse", "0")]

    def member_added(self, agent):
        interface = f"PJSIP/{agent}"
        self.members[interface] = False
        self.send("QueueMemberAdded", "agent,all", self.member_fields(interface))

    def member_paused(self, agent, paused, reason=""):
        interface = f"PJSIP/{agent}"
        self.members[interface] = paused
        name = "QueueMemberPaused" if self.dialect == "11" else "QueueMemberPause"
        fields = self.member_fields(interface, paused, reason)
        if self.dialect == "11":
            fields = fields[:3] + [("Paused", "1" if paused else "0"), ("Reason", reason)]
        self.send(name, "agent,all", fields)

    def member_status(self, agent, in_call):
        interface = f"PJSIP/{agent}"
        self.send("QueueMemberStatus", "agent,all",
                  self.member_fields(interface, self.members.get(interface, False),
                                     in_call=in_call))

    def member_removed(self, agent):
        interface = f"PJSIP/{agent}"
        self.members.pop(interface, None)
        self.send("QueueMemberRemoved", "agent,all", self.member_fields(interface))

    # ---- flows -------------------------------------------------------------

    def shift_starts(self):
        self.say("pbx", f"agents {', '.join(AGENTS.values())} join queue '{QUEUE}'")
        for agent in AGENTS:
            if f"PJSIP/{agent}" not in self.members:
                self.member_added(agent)
                self.pause(0.3)

    def queue_call(self):
        caller = Channel(self, "PJSIP/trunk", "+4930555012", "Customer",
                         context="from-trunk", exten="100")
        self.say("pbx", f"outside call from {caller.number} waits in queue '{QUEUE}'; "
                        f"{AGENTS['201']} answers")
        self.new_channel(caller)
        self.answer(caller)
        if self.dialect == "11":
            self.send("Join", "call,all", [
                ("Channel", caller.name), ("CallerIDNum", caller.number),
                ("CallerIDName", caller.caller), ("ConnectedLineNum", "unknown"),
                ("ConnectedLineName", "unknown"), ("Queue", QUEUE), ("Position", "1"),
                ("Count", "1"), ("Uniqueid", caller.uniqueid)])
        else:
            self.send("QueueCallerJoin", "agent,all",
                      caller.fields() + [("Queue", QUEUE), ("Position", "1"), ("Count", "1")])
        self.pause(1.0)
        agent = self.agent_channel("201", caller, caller.number, caller.caller)
        self.ring_and_answer(caller, agent, "PJSIP/201", 1.5)
        if self.dialect == "11":
            self.send("Leave", "call,all", [("Channel", caller.name), ("Queue", QUEUE),
                                            ("Count", "0"), ("Position", "1"),
                                            ("Uniqueid", caller.uniqueid)])
        else:
            self.send("QueueCallerLeave", "agent,all",
                      caller.fields() + [("Queue", QUEUE), ("Count", "0"), ("Position", "1")])
        bridge = self.bridge(caller, agent)
        self.member_status("201", in_call=True)
        self.pause(3.0)
        self.say("pbx", f"{AGENTS['201']} hangs up the queue call")
        self.hang_up_bridged(bridge, agent, caller)
        self.calls_taken["PJSIP/201"] = self.calls_taken.get("PJSIP/201", 0) + 1
        self.member_status("201", in_call=False)

    def transferred_call(self):
        bob = Channel(self, "PJSIP/202", "202", AGENTS["202"], exten="201")
        self.say("pbx", f"{AGENTS['202']} calls {AGENTS['201']}, who transfers the call to "
                        f"{AGENTS['203']}")
        self.new_channel(bob)
        alice = self.agent_channel("201", bob, bob.number, bob.caller)
        self.ring_and_answer(bob, alice, "PJSIP/201", 1.0)
        self.answer(bob)
        bridge = self.bridge(bob, alice)
        self.pause(2.0)
        if self.dialect == "11":
            self.send("Transfer", "call,all", [
                ("TransferMethod", "SIP"), ("TransferType", "Blind"),
                ("Channel", alice.name), ("Uniqueid", alice.uniqueid),
                ("SIP-Callid", f"{alice.uniqueid}@127.0.0.1"), ("TargetChannel", bob.name),
                ("TargetUniqueid", bob.uniqueid), ("TransferExten", "203"),
                ("TransferContext", "from-internal")])
        else:
            self.send("BlindTransfer", "call,all", [("Result", "Success")]
                      + alice.fields("Transferer") + bob.fields("Transferee")
                      + [("IsExternal", "No"), ("Context", "from-internal"),
                         ("Extension", "203")])
        self.unbridge(bridge, alice, 1)
        self.hangup(alice)
        carol = self.agent_channel("203", bob, bob.number, bob.caller)
        self.ring_and_answer(bob, carol, "PJSIP/203", 1.0)
        self.unbridge(bridge, bob, 0)
        bridge = self.bridge(bob, carol)
        self.pause(2.0)
        self.say("pbx", f"{AGENTS['202']} hangs up the transferred call")
        self.hang_up_bridged(bridge, bob, carol)

    def agent_pauses(self):
        self.say("pbx", f"{AGENTS['202']} pauses in queue '{QUEUE}' (lunch)")
        self.member_paused("202", True, "lunch")
        self.member_status("202", in_call=False)

    def agent_returns(self):
        self.say("pbx", f"{AGENTS['202']} is back in queue '{QUEUE}'")
        self.member_paused("202", False)
        self.member_status("202", in_call=False)

    def unanswered_call(self):
        carol = Channel(self, "PJSIP/203", "203", AGENTS["203"], exten="0049891234567")
        outside = Channel(self, "PJSIP/trunk", "0049891234567", "", context="from-internal",
                          linked=carol)
        self.say("pbx", f"{AGENTS['203']} calls {outside.number}; nobody answers")
        self.new_channel(carol)
        self.new_channel(outside)
        self.dial_begin(carol, outside, "PJSIP/0049891234567@trunk")
        self.set_state(outside, (5, "Ringing"))
        self.pause(3.0)
        self.dial_end(carol, outside, "NOANSWER")
        self.hangup(outside, 19, "User alerted, no answer")
        self.hangup(carol, 19, "User alerted, no answer")

    def shift_ends(self):
        self.say("pbx", f"{AGENTS['203']} leaves queue '{QUEUE}'")
        self.member_removed("203")

    def attended_transfer(self):
        """Alice takes a call from Bob, consults Carol on a second call, and
        transfers Bob to Carol."""
        bob = Channel(self, "PJSIP/202", "202", AGENTS["202"], exten="201")
        self.say("pbx", f"{AGENTS['202']} calls {AGENTS['201']}, who consults "
                        f"{AGENTS['203']} and then transfers the call to her")
        self.new_channel(bob)
        alice = self.agent_channel("201", bob, bob.number, bob.caller)
        self.ring_and_answer(bob, alice, "PJSIP/201", 1.0)
        self.answer(bob)
        first = self.bridge(bob, alice)
        self.pause(1.0)
        consult = Channel(self, "PJSIP/201", "201", AGENTS["201"], exten="203")
        self.new_channel(consult)
        carol = self.agent_channel("203", consult, consult.number, consult.caller)
        self.ring_and_answer(consult, carol, "PJSIP/203", 1.0)
        self.answer(consult)
        second = self.bridge(consult, carol)
        self.pause(1.0)
        if self.dialect == "11":
            self.send("Transfer", "call,all", [
                ("TransferMethod", "SIP"), ("TransferType", "Attended"),
                ("Channel", alice.name), ("Uniqueid", alice.uniqueid),
                ("SIP-Callid", f"{alice.uniqueid}@127.0.0.1"), ("TargetChannel", consult.name),
                ("TargetUniqueid", consult.uniqueid)])
        else:
            self.send("AttendedTransfer", "call,all", [("Result", "Success")]
                      + alice.fields("OrigTransferer")
                      + [("OrigBridgeUniqueid", first or ""), ("OrigBridgeType", "basic")]
                      + consult.fields("SecondTransferer")
                      + [("SecondBridgeUniqueid", second or ""), ("SecondBridgeType", "basic")]
                      + bob.fields("Transferee") + carol.fields("TransferTarget")
                      + [("IsExternal", "No"), ("DestType", "Bridge"),
                         ("DestBridgeUniqueid", second or "")])
        self.unbridge(first, alice, 1)
        self.hangup(alice)
        self.unbridge(second, consult, 1)
        self.hangup(consult)
        self.unbridge(first, bob, 0)
        bridge = self.bridge(bob, carol)
        self.pause(2.0)
        self.say("pbx", f"{AGENTS['203']} hangs up the transferred call")
        self.hang_up_bridged(bridge, carol, bob)

    def conference(self):
        """Two callers dial into a conference room, talk, and leave."""
        self.say("pbx", f"{AGENTS['201']} and {AGENTS['203']} meet in conference "
                        f"'{CONFERENCE}'")
        bridge_id = f"{self.epoch:08x}-conference-{CONFERENCE}"
        members = []
        for agent in ("201", "203"):
            channel = Channel(self, f"PJSIP/{agent}", agent, AGENTS[agent], exten="8000")
            self.new_channel(channel)
            self.answer(channel)
            members.append(channel)
            if self.dialect == "11":
                self.send("MeetmeJoin", "call,all", [
                    ("Meetme", CONFERENCE), ("Usernum", str(len(members))),
                    ("Channel", channel.name), ("Uniqueid", channel.uniqueid),
                    ("CallerIDNum", channel.number), ("CallerIDName", channel.caller)])
            else:
                self.send("ConfbridgeJoin", "call,all", [
                    ("Conference", CONFERENCE), ("BridgeUniqueid", bridge_id),
                    ("BridgeType", "base"), ("BridgeTechnology", "softmix"),
                    ("BridgeCreator", "ConfBridge"), ("BridgeName", CONFERENCE),
                    ("BridgeNumChannels", str(len(members))),
                    ("BridgeVideoSourceMode", "none")] + channel.fields()
                    + [("Admin", "No"), ("Muted", "No")])
            self.pause(0.5)
        self.pause(2.0)
        for left, channel in enumerate(reversed(members)):
            if self.dialect == "11":
                self.send("MeetmeLeave", "call,all", [
                    ("Meetme", CONFERENCE), ("Usernum", str(len(members) - left)),
                    ("Channel", channel.name), ("Uniqueid", channel.uniqueid),
                    ("CallerIDNum", channel.number), ("CallerIDName", channel.caller),
                    ("Duration", "3")])
            else:
                self.send("ConfbridgeLeave", "call,all", [
                    ("Conference", CONFERENCE), ("BridgeUniqueid", bridge_id),
                    ("BridgeType", "base"), ("BridgeTechnology", "softmix"),
                    ("BridgeCreator", "ConfBridge"), ("BridgeName", CONFERENCE),
                    ("BridgeNumChannels", str(len(members) - left - 1)),
                    ("BridgeVideoSourceMode", "none")] + channel.fields() + [("Admin", "No")])
            self.hangup(channel)

    def _play_originates(self):
        actions = self.ami.actions("Originate")
        while self._originates_seen < len(actions):
            action = actions[self._originates_seen]
            self._originates_seen += 1
            self.originated_call(action)

    def originated_call(self, action):
        """The call an Originate action places: the PBX rings the channel
        first, then dials the extension once it answers."""
        peer = action.get("Channel", "PJSIP/201")
        exten = action.get("Exten", "")
        number, _, name = action.get("CallerID", "").partition(" <")
        self.say("pbx", f"originate: ringing {peer}, then dialling {exten} "
                        f"in context {action.get('Context', '')}")
        first = Channel(self, peer, number or peer, name.rstrip(">"),
                        context=action.get("Context", ""), exten=exten)
        self.new_channel(first)
        self.set_state(first, (5, "Ringing"))
        self.answer(first)
        callee = Channel(self, "PJSIP/" + (exten or "s"), exten, "", linked=first)
        self.ring_and_answer(first, callee, callee.name.split("-")[0], 0.5)
        bridge = self.bridge(first, callee)
        self.pause(1.0)
        self.hang_up_bridged(bridge, callee, first)


class _Stopped(Exception):
    pass
