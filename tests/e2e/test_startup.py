"""End-to-end tests of the process entry and the configuration: the -v
option and its errors, the configuration search, the formats, the defaults
and how values are taken, and the fatal configuration lines."""

import contextlib
import json
import os
import re
import shutil
import time
import unittest

import harness
from harness import (AMI_SECRET, AMI_USERNAME, PUBLISH_KEY, SECRET_KEY, SUBSCRIBE_KEY,
                     run_to_exit, strip_log_prefix)

START_LINE = "Starting Quorvel Daemon"
ARGV0 = "quorvel-under-test"
USAGE = f"Usage of {ARGV0}:\n  -v\tVersion\n"
EXTENSIONS = ("json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl")
KEYS = {"publish_key": PUBLISH_KEY, "subscribe_key": SUBSCRIBE_KEY, "secret_key": SECRET_KEY}


def etc_configs():
    """Configuration files of this machine that the daemon would find."""
    return [p for ext in EXTENSIONS
            for p in (f"/etc/quorvel.{ext}", f"/etc/quorvel/quorvel.{ext}")
            if os.path.lexists(p)]


def go_quote(text):
    """The double-quoted form the not-found message uses (printable ASCII)."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def log_texts(stderr):
    """Texts of the stderr log lines, each checked for its date prefix."""
    lines = stderr.split("\n")
    if lines[-1] != "":
        raise AssertionError(f"stderr does not end with a line break: {stderr!r}")
    return [strip_log_prefix(line) for line in lines[:-1]]


def config_failure(result):
    """The error text of a run that ended on a configuration failure: status
    1, nothing on stdout, the start line and then the fatal line."""
    if result.returncode != 1 or result.stdout != "":
        raise AssertionError(f"expected status 1 and no stdout: {result!r}")
    texts = log_texts(result.stderr)
    fatal = "\n".join(texts[1:])  # a parser's message may span lines
    if texts[0] != START_LINE or not fatal.startswith("Could not read config file: ") \
            or not fatal.endswith(" "):
        raise AssertionError(f"expected the start line, then the fatal line: {result!r}")
    return fatal[len("Could not read config file: "):-1]


def json_text(**settings):
    """A JSON configuration; values are written as given (None: null)."""
    return json.dumps(settings) + "\n"


def yaml_text(settings):
    """YAML with plain scalars: the values read by YAML's own rules."""
    return "".join(f"{k}: {v}\n" for k, v in settings.items())


def toml_text(settings):
    """TOML (or HCL) with every value quoted."""
    return "".join(f'{k} = "{v}"\n' for k, v in settings.items())


def base_settings(ami_port, **overrides):
    settings = {"organization": "acme", "username": AMI_USERNAME, "secret": AMI_SECRET,
                "host": "127.0.0.1", "port": str(ami_port), **KEYS}
    settings.update(overrides)
    return {k: v for k, v in settings.items() if v is not ...}


class ExitTestCase(unittest.TestCase):
    """Runs that end by themselves, each in an empty working directory."""

    def setUp(self):
        self.cwd = os.path.realpath(harness.make_workdir())
        self.addCleanup(shutil.rmtree, self.cwd, True)

    def need_no_etc_config(self):
        found = etc_configs()
        if found:
            self.skipTest(f"this machine has a configuration the daemon would find: {found}")

    def failure_of(self, ext, text):
        """The error text of a run with this configuration file."""
        path = harness.write_config(self.cwd, fmt=ext, text=text)
        try:
            return config_failure(run_to_exit([], cwd=self.cwd))
        finally:
            os.remove(path)

    def not_found_text(self, *dirs):
        return 'Config File "quorvel" Not Found in ' + go_quote("[" + " ".join(dirs) + "]")


class OptionTest(ExitTestCase):
    def test_version(self):
        # No configuration anywhere is needed, and nothing is logged.
        for args in (["-v"], ["--v"], ["-v=true"], ["-v=1"], ["--v=TRUE"], ["-v=T"],
                     ["-v", "x", "-x"], ["-v=false", "-v"]):
            with self.subTest(args=args):
                result = run_to_exit(args, cwd=self.cwd, argv0=ARGV0)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "v1.0.2\n", ""))

    def test_wrong_options_print_usage_and_end_with_status_2(self):
        cases = [
            (["-h"], ""),
            (["-help"], ""),
            (["--help"], ""),
            (["--h"], ""),
            (["-x"], "flag provided but not defined: -x\n"),
            (["--x=1"], "flag provided but not defined: -x\n"),
            (["-vv"], "flag provided but not defined: -vv\n"),
            # Every option is parsed before -v acts.
            (["-v", "-x"], "flag provided but not defined: -x\n"),
            (["-v=maybe"], 'invalid boolean value "maybe" for -v: parse error\n'),
            (["--v=yes"], 'invalid boolean value "yes" for -v: parse error\n'),
            (["-v="], 'invalid boolean value "" for -v: parse error\n'),
            (["---v"], "bad flag syntax: ---v\n"),
            (["-=v"], "bad flag syntax: -=v\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run_to_exit(args, cwd=self.cwd, argv0=ARGV0)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (2, "", message + USAGE))

    def test_usage_names_the_invocation(self):
        binary = harness.daemon_binary()
        result = run_to_exit(["-h"], cwd=self.cwd)
        self.assertEqual((result.returncode, result.stderr),
                         (2, f"Usage of {binary}:\n  -v\tVersion\n"))

    def test_options_that_start_the_daemon(self):
        # Started, the daemon finds no configuration here and ends on it.
        self.need_no_etc_config()
        expected = [START_LINE, "Could not read config file: "
                    + self.not_found_text(self.cwd, "/etc", "/etc/quorvel") + " "]
        for args in ([], ["-v=false"], ["--v=F"], ["-v=0"], ["x", "-v"], ["--", "-v"],
                     ["-", "-v"]):
            with self.subTest(args=args):
                result = run_to_exit(args, cwd=self.cwd, argv0=ARGV0)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result)
                self.assertEqual(log_texts(result.stderr), expected)
                self.assertTrue(result.stderr.endswith(" \n"), result)


class ConfigSearchTest(ExitTestCase):
    def test_not_found_lists_each_search_directory_once(self):
        self.need_no_etc_config()
        # Names are compared exactly: none of these is the configuration.
        for name in ("quorvel.JSON", "Quorvel.json", "quorvel.json5", "quorvel"):
            open(os.path.join(self.cwd, name), "w").close()
        odd = os.path.join(self.cwd, 'a "quoted" \\ dir')
        os.mkdir(odd)
        for cwd, dirs in ((self.cwd, [self.cwd, "/etc", "/etc/quorvel"]),
                          (odd, [odd, "/etc", "/etc/quorvel"]),
                          ("/etc", ["/etc", "/etc/quorvel"])):
            with self.subTest(cwd=cwd):
                result = run_to_exit([], cwd=cwd)
                self.assertEqual(config_failure(result), self.not_found_text(*dirs))

    def test_extension_order_and_unreadable_paths(self):
        # A directory with a configuration's name is present: the search
        # stops there and reading it fails, naming the path. Taking them away
        # one by one walks the extension order. A dangling link is absent.
        os.symlink("missing", os.path.join(self.cwd, "quorvel.json"))
        for ext in EXTENSIONS[1:]:
            os.mkdir(os.path.join(self.cwd, f"quorvel.{ext}"))
        for ext in EXTENSIONS[1:]:
            path = os.path.join(self.cwd, f"quorvel.{ext}")
            with self.subTest(ext=ext):
                text = config_failure(run_to_exit([], cwd=self.cwd))
                self.assertRegex(text, rf"^(?:open|read) {re.escape(path)}: \S")
            os.rmdir(path)

    def test_files_that_do_not_parse(self):
        cases = [
            ("json", '{"organization": "acme",'),
            ("json", '["organization", "acme"]'),
            ("toml", 'organization = "acme\n'),
            ("yaml", "organization: [acme\n"),
            ("yml", "organization: acme: x\n"),
            ("properties", "organization=${unclosed\n"),
            ("props", "a=${b}\nb=${a}\norganization=${a}\n"),
            ("hcl", 'organization = "acme\n'),
        ]
        for ext, text in cases:
            with self.subTest(ext=ext, text=text):
                error = self.failure_of(ext, text)
                self.assertTrue(error.startswith("While parsing config: "), error)

    def test_settings_the_daemon_cannot_take(self):
        # A key without a value and without a default, or given as a list or
        # a table, is refused at start-up with a fatal line naming the key.
        cases = [(key, "json", json_text(**base_settings(5038, **{key: ...})))
                 for key in ("organization", "secret", "publish_key", "subscribe_key",
                             "secret_key")]
        cases += [
            ("secret", "json", json_text(**base_settings(5038, secret=None))),
            ("secret", "yaml", yaml_text(base_settings(5038, secret="~"))),
            ("host", "json", json_text(**base_settings(5038, host=["127.0.0.1"]))),
            ("port", "yaml", yaml_text(base_settings(5038, port="{a: 1}"))),
            ("username", "toml", toml_text(base_settings(5038, username=...))
             + "[username]\nname = 'admin'\n"),
        ]
        for key, ext, text in cases:
            with self.subTest(key=key, ext=ext):
                self.assertRegex(self.failure_of(ext, text),
                                 rf"(?<![A-Za-z_]){key}(?![A-Za-z_])")

    def test_events_lists_the_daemon_cannot_take(self):
        # The events list ends start-up when it is empty, not a list, or
        # holds a name that is empty or has a character other than letters,
        # digits, "_" and "-".
        key = 'key "events"'
        charset = ': a name is made of letters, digits, "_" and "-"'
        full = base_settings(5038)
        props = "".join(f"{k}={v}\n" for k, v in full.items())
        cases = [
            ("json", json_text(**full, events=[]), f"{key} is an empty list"),
            ("yaml", yaml_text(full) + "events: []\n", f"{key} is an empty list"),
            ("toml", toml_text(full) + "events = []\n", f"{key} is an empty list"),
            ("hcl", toml_text(full) + "events = []\n", f"{key} is an empty list"),
            ("properties", props + "events=\n", f"{key} is an empty list"),
            ("json", json_text(**full, events="Hangup"), f"{key} is a text, not a list"),
            ("yaml", yaml_text(full) + "events: Hangup, Dial\n", f"{key} is a text, not a list"),
            ("toml", toml_text(full) + "events = 5\n", f"{key} is a number, not a list"),
            ("yaml", yaml_text(full) + "events: {Hangup: 1}\n", f"{key} is a table, not a list"),
            ("json", json_text(**full, events=["Hangup", ""]), f"{key} holds an empty name"),
            ("yaml", yaml_text(full) + "events:\n  - Hangup\n  -\n", f"{key} holds an empty name"),
            ("properties", props + "events=Hangup,,Dial\n", f"{key} holds an empty name"),
            ("props", props + "events=Hangup,\n", f"{key} holds an empty name"),
            ("json", json_text(**full, events=[["Hangup"]]),
             f"{key} holds a list where a name is expected"),
            ("hcl", toml_text(full) + 'events = ["Hangup", {a = 1}]\n',
             f"{key} holds a table where a name is expected"),
            ("json", json_text(**full, events=["Dial Begin"]),
             f'{key} holds the name "Dial Begin"' + charset),
            ("yaml", yaml_text(full) + "events: [Hangup, Queue.Join]\n",
             f'{key} holds the name "Queue.Join"' + charset),
            ("properties", props + "events=Hangup;Dial\n",
             f'{key} holds the name "Hangup;Dial"' + charset),
            ("toml", toml_text(full) + 'events = ["Hangup\\n"]\n',
             f'{key} holds the name "Hangup\\n"' + charset),
            ("json", json_text(**full, events=["Ha\u0308ngup"]),
             f'{key} holds the name "Ha\u0308ngup"' + charset),
        ]
        for ext, text, error in cases:
            with self.subTest(ext=ext, error=error):
                self.assertEqual(self.failure_of(ext, text), error)

    def test_unknown_keys_are_reported_before_a_failure(self):
        # A misspelt key is one line of its own, before the fatal line that
        # the missing key then causes.
        text = yaml_text(base_settings(5038, secret=..., Secret_Ky="s3", organisation="acme"))
        path = harness.write_config(self.cwd, fmt="yaml", text=text)
        self.addCleanup(os.remove, path)
        result = run_to_exit([], cwd=self.cwd)
        self.assertEqual((result.returncode, result.stdout), (1, ""), result)
        self.assertEqual(log_texts(result.stderr), [
            START_LINE, "Unknown key in config file: organisation",
            "Unknown key in config file: secret_ky",
            'Could not read config file: no value for key "secret" '])


def format_text(fmt, org, port):
    """A complete configuration in each format's own idiom."""
    pk, sk, xk = PUBLISH_KEY, SUBSCRIBE_KEY, SECRET_KEY
    if fmt == "json":
        return json_text(organization=org, username=AMI_USERNAME, secret=AMI_SECRET,
                         host="127.0.0.1", port=str(port), **KEYS)
    if fmt == "toml":
        return (f'# quorvel\norganization = "{org}"\nusername = \'{AMI_USERNAME}\'\n'
                f'secret = """{AMI_SECRET}"""\nhost = "127.0.0.1"\nport = "{port}"\n'
                f'publish_key = "{pk}"\nsubscribe_key = "{sk}"\nsecret_key = "{xk}"\n')
    if fmt == "yaml":
        return (f"---\norganization: {org}\nusername: {AMI_USERNAME}  # the AMI user\n"
                f"secret: '{AMI_SECRET}'\nhost: 127.0.0.1\nport: \"{port}\"\n"
                f"publish_key: {pk}\nsubscribe_key: {sk}\nsecret_key: {xk}\n")
    if fmt == "yml":
        return (f'{{organization: "{org}", username: "{AMI_USERNAME}", secret: "{AMI_SECRET}",'
                f' host: "127.0.0.1", port: "{port}", publish_key: "{pk}",'
                f' subscribe_key: "{sk}", secret_key: "{xk}"}}\n')
    if fmt in ("properties", "props", "prop"):
        return (f"# quorvel\n! settings\norganization={org}\nusername: {AMI_USERNAME}\n"
                f"secret {AMI_SECRET}\nhost = 127.0.0.1\nport={port}\n"
                f"publish_key={pk}\nsubscribe_key={sk}\nsecret_key={xk}\n")
    if fmt == "hcl":
        return (f'// quorvel\norganization = "{org}"\nusername = "{AMI_USERNAME}"\n'
                f'# the AMI secret\nsecret = "{AMI_SECRET}"\nhost = "127.0.0.1"\n'
                f'port = "{port}"\npublish_key = "{pk}"\nsubscribe_key = "{sk}"\n'
                f'secret_key = "{xk}"\n')
    raise ValueError(fmt)


class ConfigValuesTest(harness.E2ETestCase):
    """Runs that start the daemon against the fakes."""

    def run_daemon(self, fmt, text, env=None):
        harness.write_config(self.workdir, fmt=fmt, text=text)
        daemon = harness.Daemon(self.workdir, env=env)
        self.addCleanup(daemon.stop)
        return daemon

    @contextlib.contextmanager
    def running(self, fmt, text, env=None):
        """The daemon started on this configuration, stopped on leaving."""
        path = harness.write_config(self.workdir, fmt=fmt, text=text)
        daemon = harness.Daemon(self.workdir, env=env)
        try:
            yield daemon
        finally:
            daemon.stop()
            os.remove(path)

    def settings_line(self, daemon):
        daemon.wait_for_stdout(r"\n", timeout=5)
        return daemon.stdout

    def test_each_format(self):
        port = self.ami.port
        for fmt in EXTENSIONS:
            with self.subTest(fmt=fmt):
                org = f"org-{fmt}"
                logins = self.ami.login_count
                posts = len(self.collector.wait_for(0, endpoint="receive"))
                with self.running(fmt, format_text(fmt, org, port)) as daemon:
                    self.assertEqual(self.settings_line(daemon),
                                     f"{AMI_USERNAME} 127.0.0.1 {port} 0\n")
                    self.ami.wait_for_login(n=logins + 1)
                    self.ami.send_event([("Event", "Hangup"), ("Channel", fmt)])
                    req = self.collector.wait_for(posts + 1, endpoint="receive")[-1]
                    self.assertEqual((req.path, req.json()["organizationId"]),
                                     (f"/receive/{org}/asterisk", org))
                    self.assertEqual(daemon.log_lines()[0], START_LINE)

    def test_how_values_are_taken(self):
        port = self.ami.port
        full = base_settings(port)
        hidden_env = {"HOST": "192.0.2.1", "USERNAME": "nobody", "PORT": "1",
                      "ORGANIZATION": "other"}
        cases = [
            # name, format, text, environment, settings line
            ("defaults, environment ignored", "json",
             json_text(organization="acme", secret=AMI_SECRET, **KEYS), hidden_env,
             "admin 127.0.0.1 5038 0\n"),
            ("json null takes the default", "json",
             json_text(**base_settings(port, username=None, host=None)), None,
             f"admin 127.0.0.1 {port} 0\n"),
            ("yaml null takes the default", "yaml",
             yaml_text(base_settings(port, username="~", host="null")), None,
             f"admin 127.0.0.1 {port} 0\n"),
            ("empty strings stay empty", "json",
             json_text(**base_settings(port, username="", host="")), None,
             f"  {port} 0\n"),
            ("keys in any case", "yaml",
             yaml_text({"Organization": "acme", "USERNAME": "upper", "Secret": AMI_SECRET,
                        "HoSt": "localhost", "PORT": port, "Publish_Key": PUBLISH_KEY,
                        "SUBSCRIBE_KEY": SUBSCRIBE_KEY, "secret_KEY": SECRET_KEY}), None,
             f"upper localhost {port} 0\n"),
            ("yaml number and boolean as written", "yaml",
             yaml_text(base_settings(port, username="yes", port=f"{port}")), None,
             f"yes 127.0.0.1 {port} 0\n"),
            ("json number and boolean as written", "json",
             json_text(**base_settings(port, username=True, port=port)), None,
             f"true 127.0.0.1 {port} 0\n"),
            ("toml number as written", "toml",
             toml_text(base_settings(port, port=...)) + f"port = {port}\n", None,
             f"{AMI_USERNAME} 127.0.0.1 {port} 0\n"),
            ("hcl number as written", "hcl",
             toml_text(base_settings(port, port=...)) + f"port = {port}\n", None,
             f"{AMI_USERNAME} 127.0.0.1 {port} 0\n"),
            ("properties references", "properties",
             "base=quor\nusername=${base}vel\nhost=${QV_E2E_HOST}\n"
             "organization=acme${QV_E2E_UNSET}\n"
             + "".join(f"{k}={v}\n" for k, v in full.items()
                       if k not in ("username", "host", "organization")),
             {"QV_E2E_HOST": "localhost"}, f"quorvel localhost {port} 0\n"),
        ]
        for name, fmt, text, env, line in cases:
            with self.subTest(name), self.running(fmt, text, env) as daemon:
                self.assertEqual(self.settings_line(daemon), line)

    def test_unknown_keys_are_reported_and_the_daemon_goes_on(self):
        port = self.ami.port
        cases = [
            ("json", json_text(**base_settings(port), secret_ky="x", Hots="h", events=["Hangup"],
                               extra={"a": 1}, nothing=None),
             ["extra", "hots", "nothing", "secret_ky"]),
            ("yaml", yaml_text(base_settings(port)) + "Secret_Ky: x\nevents: [Hangup]\n"
             + 'base: &b {a: 1}\n"multi\\nline": 1\n',
             ["base", '"multi\\nline"', "secret_ky"]),
            ("properties", "".join(f"{k}={v}\n" for k, v in base_settings(port).items())
             + "secret_ky=x\nEvents=Hangup\n", ["secret_ky"]),
            ("toml", toml_text(base_settings(port)), []),
        ]
        for fmt, text, unknown in cases:
            with self.subTest(fmt=fmt), self.running(fmt, text) as daemon:
                self.assertEqual(self.settings_line(daemon), f"{AMI_USERNAME} 127.0.0.1 {port} 0\n")
                self.ami.wait_for_login(n=self.ami.login_count + 1)
                texts = daemon.log_lines()
                self.assertEqual(texts[0], START_LINE)
                self.assertEqual([t for t in texts if t.startswith("Unknown key")],
                                 [f"Unknown key in config file: {k}" for k in unknown])
                # Before anything else the daemon logs.
                self.assertEqual(texts[1:1 + len(unknown)],
                                 [f"Unknown key in config file: {k}" for k in unknown])

    def test_events_list_in_each_format(self):
        # The list replaces the twelve: a listed modern name is posted, a
        # name of the twelve that the list leaves out is not.
        port = self.ami.port
        full = base_settings(port)
        lines = {"json": json_text(**full, events=["QueueCallerJoin", "Hangup"])}
        lines["yaml"] = yaml_text(full) + "events:\n  - QueueCallerJoin\n  - Hangup\n"
        lines["yml"] = yaml_text(full) + "EVENTS: [QueueCallerJoin, 'Hangup']\n"
        lines["toml"] = toml_text(full) + "events = ['QueueCallerJoin', \"Hangup\"]\n"
        lines["hcl"] = toml_text(full) + 'events = ["QueueCallerJoin", "Hangup"]\n'
        lines["properties"] = ("".join(f"{k}={v}\n" for k, v in full.items())
                               + "events = QueueCallerJoin, Hangup\n")
        for fmt, text in lines.items():
            with self.subTest(fmt=fmt), self.running(fmt, text) as daemon:
                posts = len(self.collector.wait_for(0, endpoint="receive"))
                self.ami.wait_for_login(n=self.ami.login_count + 1)
                daemon.wait_for_log("invalid event type FullyBooted")
                self.ami.send_event([("Event", "BridgeEnter"), ("Channel", fmt)])
                self.ami.send_event([("Event", "QueueCallerJoin"), ("Channel", fmt)])
                req = self.collector.wait_for(posts + 1, endpoint="receive")[-1]
                self.assertIn("Event: QueueCallerJoin", req.json()["event"])
                daemon.wait_for_log("invalid event type BridgeEnter")
                time.sleep(0.5)
                self.assertEqual(len(self.collector.wait_for(0, endpoint="receive")), posts + 1)

    def test_json_beats_yaml_in_one_directory(self):
        port = self.ami.port
        harness.write_config(self.workdir, fmt="yaml",
                             text=yaml_text(base_settings(port, username="from-yaml")))
        daemon = self.run_daemon("json", json_text(**base_settings(port)))
        self.assertEqual(self.settings_line(daemon), f"{AMI_USERNAME} 127.0.0.1 {port} 0\n")

    def test_empty_user_name_and_secret_are_values(self):
        # The configuration keeps the empty user name (no default applies);
        # only the AMI client falls back to admin when it logs in.
        port = self.ami.port
        daemon = self.run_daemon("json", json_text(**base_settings(port, username="",
                                                                   secret="")))
        self.assertEqual(self.settings_line(daemon), f" 127.0.0.1 {port} 0\n")
        login = self.ami.wait_for_action("Login")
        self.assertEqual((login["Username"], login.get("Secret")), ("admin", ""))


if __name__ == "__main__":
    unittest.main()
