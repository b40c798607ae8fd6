"""End-to-end: a PBX on another host. AMI over TLS (ami_tls, ami_ca_file)
against the test PBX with a certificate from a test CA made at test time;
the MD5 challenge (ami_auth); the warning for a secret sent in the clear;
the commands an operator allows (commands) and the lines that tell what the
command channel asked for; the new keys in the five formats and their
refusals."""

import hashlib
import json
import os
import re
import ssl
import time
import unittest

import harness
from harness import AMI_SECRET, AMI_USERNAME, FakeAMI, run_to_exit
from test_commands import OPTIONS, SUCCESS, UUID
from test_forwarding import ForwardingTestCase
from test_messaging import MessagingCase, get_status_body, notice_text
from test_sandbox import spy_service
from test_startup import base_settings, config_failure

NOT_ALLOWED = {"Error": "Command Not Allowed", "Success": "false"}
SIX = ("GET_STATS", "GET_STATUS", "EVENTS_ON", "EVENTS_OFF", "ORIGINATE", "RESTART")
HANGUP = [("Event", "Hangup"), ("Channel", "SIP/100-00000001"), ("Cause", "16")]
CLEAR_WARNING = "AMI secret sent in the clear to {}: set ami_tls or ami_auth"


def server_context(cert, key, names=None):
    """The PBX's side of TLS; the server names clients ask for go to `names`."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if names is not None:
        ctx.sni_callback = lambda sock, name, _ctx: names.append(name)
    return ctx


class PbxCase(MessagingCase):
    """The command-channel case with the test PBX replaced as a test asks:
    over TLS, or knowing another secret."""

    def setUp(self):
        super().setUp()
        self.ca, self.cert, self.key = harness.make_certs(harness.certs_dir())
        self.spy_log = spy_service(os.path.join(self.workdir, "spy"))
        self.spy_env = {"PATH": os.path.dirname(self.spy_log) + ":" + os.environ["PATH"]}

    def use_pbx(self, tls=None, secret=AMI_SECRET):
        self.ami.close()
        self.ami = FakeAMI(username=AMI_USERNAME, secret=secret, tls=tls)
        self.addCleanup(self.ami.close)
        return self.ami

    def use_tls_pbx(self, names=None):
        return self.use_pbx(tls=server_context(self.cert, self.key, names))

    def start_text(self, fmt, text):
        """The daemon on a configuration written out whole, once subscribed
        and logged in."""
        harness.write_config(self.workdir, fmt=fmt, text=text)
        daemon = harness.Daemon(self.workdir, env=self.spy_env)
        self.addCleanup(daemon.stop)
        daemon.wait_for_log(re.escape(notice_text(self.command_channel)))
        self.pubnub.wait_for_held_poll(channel=self.command_channel)
        self.daemon = daemon
        return daemon

    def received(self, conn):
        with self.ami._cond:
            return bytes(conn.received)

    def assertRefused(self, name, message):
        mark = self.daemon.mark()
        [reply] = self.send(message)
        self.assertResponse(reply, name, NOT_ALLOWED)
        # The one line, and the publish acknowledgement: nothing else.
        self.assertEqual(self.daemon.log_lines()[-2:],
                         [f"Command {name} refused: not in the commands list", "Sent"])
        self.assertEqual(self.daemon.stderr[mark:].count("\n"), 2, self.daemon.stderr[mark:])


class TlsTest(PbxCase):
    def test_trusted_through_the_ca_file_the_session_is_as_in_clear(self):
        self.use_tls_pbx()
        daemon = self.start_subscribed(ami_tls="true", ami_ca_file=self.ca, env=self.spy_env)
        port = self.ami.port
        daemon.wait_for_log(re.escape(f"Connected to AMI Connected to Asterisk Call Manager/5.0.1 "
                                      f"127.0.0.1:{port}"))
        self.assertEqual(daemon.stdout, f"{AMI_USERNAME} 127.0.0.1 {port} 0\n")
        conn = self.ami.wait_for_login()
        login = self.ami.wait_for_action("Login")
        self.assertRegex(login.raw, rb"^Action: Login\nUsername: quorvel\nSecret: s3cret\n"
                                    rb"ActionID: " + UUID + rb"\n\n$")

        self.ami.send_event(HANGUP)
        [post] = self.collector.wait_for(1, endpoint="receive")
        ForwardingTestCase.assert_posted(self, post, HANGUP)  # byte for byte as in clear

        [reply] = self.send({"command": "ORIGINATE", "options": OPTIONS})
        self.assertResponse(reply, "ORIGINATE", SUCCESS)
        originate = self.ami.wait_for_action("Originate")
        self.assertEqual(originate.conn, conn)
        self.assertIn(b"\nExten:  100 \n", originate.raw)
        self.assertNotIn("in the clear", daemon.stderr)

        # The PBX ending the connection reads as over TCP, and the next
        # one is TLS again.
        mark = daemon.mark()
        self.ami.close_connections()
        daemon.wait_for_log("Error: AMI TCP ERROR: EOF", since=mark)
        self.ami.wait_for_login(n=2)
        daemon.wait_for_log("Connected to AMI .*", since=mark)

    def test_a_host_name_is_sent_as_the_server_name_and_verified(self):
        names = []
        self.use_tls_pbx(names)
        daemon = self.start_subscribed(ami_tls="true", ami_ca_file=self.ca, host="localhost")
        daemon.wait_for_log(re.escape("Connected to AMI Connected to Asterisk Call Manager/5.0.1 "
                                      f"localhost:{self.ami.port}"))
        self.assertEqual(names[:1], ["localhost"])

    def test_certificates_the_daemon_must_refuse(self):
        # Each handshake that fails is a failed connection: the PBX-link line
        # tells why, the specified error line stays, and no login is sent.
        refused = harness.make_refused_certs(os.path.join(self.workdir, "refused"),
                                             harness.certs_dir())
        cases = [
            ("no ami_ca_file", (self.cert, self.key), None, "127.0.0.1",
             "certificate verify failed: unable to get local issuer certificate"),
            ("another CA", refused["untrusted CA"], self.ca, "127.0.0.1",
             "certificate verify failed: unable to get local issuer certificate"),
            ("another address", refused["other host"], self.ca, "127.0.0.1",
             "certificate verify failed: IP address mismatch"),
            ("another name", refused["other host"], self.ca, "localhost",
             "certificate verify failed: hostname mismatch"),
            ("no TLS at all", None, self.ca, "127.0.0.1", r".+"),
        ]
        for name, pair, ca, host, reason in cases:
            with self.subTest(name):
                pbx = self.use_pbx(tls=server_context(*pair) if pair else None)
                harness.write_config(self.workdir, harness.default_settings(
                    pbx.port, ami_tls="true", ami_ca_file=ca, host=host))
                daemon = harness.Daemon(self.workdir)
                try:
                    endpoint = re.escape(f"{host}:{pbx.port}")
                    daemon.wait_for_log(f"AMI connect to {endpoint} failed: TLS handshake: "
                                        + (reason if reason == ".+" else re.escape(reason)))
                    daemon.wait_for_log("Error: AMI Reconnect failed")
                    if pair:
                        pbx.wait_for_handshake_errors(1)
                    self.assertEqual(pbx.login_count, 0)
                    self.assertEqual(pbx.actions("Login"), [])
                    self.assertNotIn("Connected to AMI", daemon.stderr)
                finally:
                    daemon.stop()


class Md5Test(PbxCase):
    def test_the_challenge_is_answered_and_no_secret_is_written(self):
        daemon = self.start_subscribed(ami_auth="md5")
        conn = self.ami.wait_for_login()
        key = hashlib.md5((conn.challenge + AMI_SECRET).encode()).hexdigest()
        self.assertRegex(self.received(conn),
                         rb"^Action: Challenge\nAuthType: MD5\nActionID: " + UUID + rb"\n\n"
                         rb"Action: Login\nAuthType: MD5\nUsername: quorvel\nKey: "
                         + key.encode() + rb"\nActionID: " + UUID + rb"\n\n$")
        [reply] = self.send({"command": "ORIGINATE", "options": OPTIONS})
        self.assertResponse(reply, "ORIGINATE", SUCCESS)
        self.assertNotIn(b"Secret", self.received(conn))
        self.assertNotIn(AMI_SECRET.encode(), self.received(conn))
        self.assertNotIn(AMI_SECRET, daemon.stderr + daemon.stdout)

    def test_a_refused_key_is_a_failed_login(self):
        self.use_pbx(secret="another")
        daemon = self.start_daemon(ami_auth="md5")
        self.ami.wait_for_connections(2)
        daemon.wait_for_log(re.escape("Error: Asterisk login error: Login failed: "
                                      "Authentication failed"))
        self.assertEqual(self.ami.login_count, 0)
        first = self.ami.connections[0]
        self.assertEqual([a.name for a in first.actions], ["Challenge", "Login"])
        self.assertNotIn(b"Secret", self.received(first))


class ClearTextWarningTest(PbxCase):
    def warnings(self, daemon):
        return [t for t in daemon.log_lines() if "in the clear" in t]

    def test_plain_login_to_another_host_is_told_once(self):
        daemon = self.start_subscribed(ami_up=False, host="192.0.2.1")
        self.assertEqual(self.warnings(daemon), [CLEAR_WARNING.format(f"192.0.2.1:{self.ami.port}")])
        # A second session (EVENTS_ON before the PBX ever greeted) is not
        # told again.
        mark = daemon.mark()
        self.send({"command": "EVENTS_ON"})
        daemon.wait_for_log("Attempting to connect to AMI", since=mark)
        self.send({"command": "GET_STATUS"})
        self.assertEqual(len(self.warnings(daemon)), 1)

    def test_no_warning_where_the_secret_is_safe(self):
        cases = [{"host": "127.0.0.1"}, {"host": "localhost"}, {"host": "::1"},
                 {"host": "192.0.2.1", "ami_auth": "md5"},
                 {"host": "192.0.2.1", "ami_tls": "true"}]
        for overrides in cases:
            with self.subTest(**overrides):
                harness.write_config(self.workdir, harness.default_settings(self.ami.port,
                                                                            **overrides))
                daemon = harness.Daemon(self.workdir)
                try:
                    # The warning would come before the command channel's
                    # first line.
                    daemon.wait_for_log("Subscibing to .*")
                    self.assertEqual(self.warnings(daemon), [])
                finally:
                    daemon.stop()


class CommandsTest(PbxCase):
    def test_each_command_outside_the_list_is_refused_and_does_nothing(self):
        for allowed in (["GET_STATUS"], [c for c in SIX if c != "GET_STATUS"]):
            with self.subTest(allowed=allowed):
                self.ami.close_connections()
                text = json.dumps({**base_settings(self.ami.port), "commands": allowed})
                daemon = self.start_text("json", text)
                self.ami.wait_for_login(n=self.ami.login_count + 1)
                daemon.wait_for_log("invalid event type FullyBooted")
                for name in SIX:
                    if name in allowed:
                        continue
                    options = {"options": OPTIONS} if name == "ORIGINATE" else {}
                    self.assertRefused(name, {"command": name, **options})
                if "GET_STATUS" in allowed:
                    # EVENTS_OFF refused: forwarding is still on.
                    [reply] = self.send({"command": "GET_STATUS"})
                    self.assertResponse(reply, "GET_STATUS", get_status_body("true", True))
                    self.assertEqual(self.ami.actions("Originate"), [])
                    self.assertFalse(os.path.exists(self.spy_log))
                # A name that is none of the six stays an invalid command.
                [reply] = self.send({"command": "REBOOT"})
                self.assertResponse(reply, "REBOOT", {"Error": "Invalid Command",
                                                      "Success": "false"})
                daemon.stop()

    def test_originate_and_restart_are_logged_before_they_act(self):
        daemon = self.start_subscribed(env=self.spy_env)
        [reply] = self.send({"command": "ORIGINATE", "options": OPTIONS})
        self.assertResponse(reply, "ORIGINATE", SUCCESS)
        texts = daemon.log_lines()
        requested = texts.index("Originate requested: channel SIP/alice, context from-internal, "
                                "exten  100 ")
        self.assertTrue(texts[requested + 1].startswith("Originate success: "), texts)

        [reply] = self.send({"command": "RESTART"})
        self.assertEqual(reply.value["body"], None)
        self.assertIn("Restart requested", daemon.log_lines())
        with open(self.spy_log) as f:
            self.assertEqual(f.read(), "service quorvel restart\n")


class KeysTest(PbxCase):
    def test_the_keys_in_each_format(self):
        # TLS trusted through the file, the MD5 login inside it, and a
        # command left out of the list refused.
        full = base_settings(0)
        texts = {
            "json": lambda s: json.dumps({**s, "ami_tls": True, "ami_ca_file": self.ca,
                                          "ami_auth": "md5", "commands": ["GET_STATUS"]}),
            "yaml": lambda s: "".join(f"{k}: '{v}'\n" for k, v in s.items())
            + f"AMI_TLS: true\nami_ca_file: {self.ca}\nami_auth: md5\ncommands: [GET_STATUS]\n",
            "toml": lambda s: "".join(f'{k} = "{v}"\n' for k, v in s.items())
            + f'ami_tls = true\nami_ca_file = "{self.ca}"\nami_auth = "md5"\n'
              'commands = ["GET_STATUS"]\n',
            "hcl": lambda s: "".join(f'{k} = "{v}"\n' for k, v in s.items())
            + f'ami_tls = "true"\nami_ca_file = "{self.ca}"\nami_auth = "md5"\n'
              'commands = ["GET_STATUS"]\n',
            "properties": lambda s: "".join(f"{k}={v}\n" for k, v in s.items())
            + f"ami_tls=true\nami_ca_file={self.ca}\nami_auth=md5\ncommands=GET_STATUS\n",
        }
        for fmt, render in texts.items():
            with self.subTest(fmt=fmt):
                pbx = self.use_tls_pbx()
                daemon = self.start_text(fmt, render({**full, "port": str(pbx.port)}))
                try:
                    conn = pbx.wait_for_login()
                    self.assertEqual([a.name for a in conn.actions], ["Challenge", "Login"])
                    daemon.wait_for_log("invalid event type FullyBooted")
                    self.assertNotIn("Unknown key", daemon.stderr)
                    self.assertRefused("EVENTS_OFF", {"command": "EVENTS_OFF"})
                finally:
                    daemon.stop()
                    os.remove(os.path.join(self.workdir, f"quorvel.{fmt}"))

    def test_values_the_daemon_refuses(self):
        full = base_settings(5038)
        props = "".join(f"{k}={v}\n" for k, v in full.items())
        toml = "".join(f'{k} = "{v}"\n' for k, v in full.items())
        yaml = "".join(f"{k}: '{v}'\n" for k, v in full.items())
        no_cert = os.path.join(self.workdir, "no-cert.pem")
        with open(no_cert, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\nnot a certificate\n-----END PRIVATE KEY-----\n")
        missing = os.path.join(self.workdir, "missing.pem")
        one_of = ": a command is one of GET_STATS, GET_STATUS, EVENTS_ON, EVENTS_OFF, ORIGINATE, RESTART"

        def js(**more):
            return json.dumps({**full, **more})
        cases = [
            ("json", js(ami_tls="yes"), 'key "ami_tls" is "yes": it is "false" or "true"'),
            ("yaml", yaml + "ami_tls: on\n", 'key "ami_tls" is "on": it is "false" or "true"'),
            ("properties", props + "ami_tls=TRUE\n",
             'key "ami_tls" is "TRUE": it is "false" or "true"'),
            ("toml", toml + 'ami_auth = "sha1"\n',
             'key "ami_auth" is "sha1": it is "plain" or "md5"'),
            ("json", js(ami_auth=["md5"]), 'key "ami_auth" is a list, not a text'),
            ("json", js(ami_ca_file=missing),
             f'key "ami_ca_file": cannot read {missing}: No such file or directory'),
            ("properties", props + f"ami_ca_file={no_cert}\n",
             f'key "ami_ca_file": {no_cert} holds no certificate'),
            ("hcl", toml + f'ami_ca_file = "{self.workdir}"\n',
             f'key "ami_ca_file": cannot read {self.workdir}: Is a directory'),
            ("json", js(commands=[]), 'key "commands" is an empty list'),
            ("properties", props + "commands=\n", 'key "commands" is an empty list'),
            ("json", js(commands="GET_STATUS"), 'key "commands" is a text, not a list'),
            ("json", js(commands=["GET_STATUS", "REBOOT"]), 'key "commands" holds "REBOOT"' + one_of),
            ("yaml", yaml + "commands: [get_status]\n", 'key "commands" holds "get_status"' + one_of),
            ("properties", props + "commands=GET_STATUS;RESTART\n",
             'key "commands" holds "GET_STATUS;RESTART"' + one_of),
            ("toml", toml + "commands = [5]\n", 'key "commands" holds a number' + one_of),
        ]
        for fmt, text, error in cases:
            with self.subTest(fmt=fmt, error=error):
                path = harness.write_config(self.workdir, fmt=fmt, text=text)
                try:
                    self.assertEqual(config_failure(run_to_exit([], cwd=self.workdir)), error)
                finally:
                    os.remove(path)


if __name__ == "__main__":
    unittest.main()
