"""feed_update publishing to Debian's mosquitto: topics, payloads, QoS, retain, the client
identifier, the URL forms, credentials, a broker stopped midway, a broker that never
answers, long backlogs, and the password kept off every command line.

Every broker is started here on 127.0.0.1 on free ports with a configuration of the test's
own. The script runs under dash with the host's tools and, where the shell matters, under
BusyBox sh with only BusyBox applets on PATH. FEED_UPDATE names the script and FEED_MQTT
the client program, which each camera home gets beside the script, as the package lays it.
"""
import calendar
import hashlib
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "feed"))
from brokerfixture import HOST, PASSWORD, USER, Mosquitto, Subscriber, free_port, retained  # noqa: E402
from feedfixture import BUSYBOX, CAMERA_TOOLS, Camera, shells  # noqa: E402

FEED_MQTT = os.environ["FEED_MQTT"]
KEY, FEED = "KEY123", "4711"
# feed_mqtt's limits, as its header documents them.
MESSAGES_MAX = 256
LINE_MAX = 1024
PAYLOAD = re.compile(rb'^\{"value":"(.*)","at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\}$', re.S)


def iso_seconds(at):
    return calendar.timegm(time.strptime(at, "%Y-%m-%dT%H:%M:%SZ"))


def quoted(text):
    """Percent-encodes every byte but letters and digits, as a URL may carry it."""
    return "".join(c if c.isalnum() and c.isascii() else "%%%02X" % ord(c) for c in text)


def status_text(camera):
    with open(os.path.join(camera.spool, "status")) as f:
        return f.read()


def camera_client_id(feed):
    """The client identifier as the README documents it."""
    camera = ""
    try:
        with open("/etc/machine-id") as f:
            camera = f.readline().strip()
    except OSError:
        pass
    for name in sorted(os.listdir("/sys/class/net")) if not camera else []:
        try:
            with open("/sys/class/net/%s/address" % name) as f:
                camera = f.readline().strip()
        except OSError:
            continue
        if camera and camera != "00:00:00:00:00:00":
            break
        camera = ""
    if not camera:
        with open("/proc/sys/kernel/hostname") as f:
            camera = f.readline().strip()
    return "ombrelle" + hashlib.md5(("%s %s\n" % (camera, feed)).encode()).hexdigest()[:15]


class MqttTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="feedmqtt-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.broker = Mosquitto(self.tmp)
        self.broker.start()
        self.addCleanup(self.broker.stop)

    def subscribe(self, name="sub"):
        subscriber = Subscriber(self.tmp, self.broker.open_port, name=name)
        self.addCleanup(subscriber.close)
        return subscriber

    def url(self, rest="", userinfo=None, port=None):
        if port is None:
            port = self.broker.auth_port if userinfo is not None else self.broker.open_port
        return "mqtt://%s%s:%d%s" % (userinfo + "@" if userinfo is not None else "", HOST, port, rest)

    def camera(self, shell, url, **env):
        """A camera home with feed_update and feed_mqtt side by side."""
        camera = Camera(shell, dict({k: str(v) for k, v in env.items()}, FEED_API_URL=url))
        self.addCleanup(camera.cleanup)
        os.symlink(FEED_MQTT, os.path.join(camera.home, "feed_mqtt"))
        return camera

    def send(self, camera, *words, key=KEY, feed=FEED, **kw):
        """Runs one call; returns (result, first second, last second) of the call."""
        before = int(time.time())
        result = camera.run(key, feed, *words, **kw)
        return result, before, int(time.time())

    def assertMessages(self, got, expected):
        """got: the subscriber's messages; expected: (topic, value, call) in order, where
        call is the (result, before, after) of the call that took the point."""
        self.assertEqual([(1, 0, topic) for topic, _, _ in expected], [m[:3] for m in got])
        for (_, _, _, payload), (topic, value, call) in zip(got, expected):
            match = PAYLOAD.match(payload)
            self.assertIsNotNone(match, payload)
            self.assertEqual({"value": value, "at": match.group(2).decode()}, json.loads(payload.decode("utf-8")))
            self.assertTrue(call[1] <= iso_seconds(match.group(2).decode()) <= call[2], (payload, call[1:]))


class Publishing(MqttTest):
    def test_trigger_messages_and_readings_arrive_as_documented(self):
        sub = self.subscribe()
        seen = 0
        for shell in shells(self.tmp):
            with self.subTest(shell=shell[0]):
                camera = self.camera(shell, self.url("/site/cams"))
                trigger = self.send(camera, "Front", "door", "Closed")
                reading = self.send(camera, "Temp", "    23.5")
                bare = self.camera(shell, self.url("/"))
                no_prefix = self.send(bare, "Temp", "23.6")
                for result, _, _ in (trigger, reading, no_prefix):
                    self.assertEqual((0, ""), (result.returncode, result.stderr))
                got = sub.wait_for(seen + 3)[seen:]
                seen += 3
                self.assertMessages(got, [(b"site/cams/4711/Front door", "Closed", trigger),
                                          (b"site/cams/4711/Temp", "23.5", reading),
                                          (b"4711/Temp", "23.6", no_prefix)])
                self.assertEqual(0, camera.kept())
        # Clean session, keep-alive 60 s, the documented identifier, every call the same one.
        log = self.broker.log()
        self.assertEqual(3 * len(shells(self.tmp)), log.count("as %s (p2, c1, k60)" % camera_client_id(FEED)), log)
        self.assertNotEqual(camera_client_id(FEED), camera_client_id("4712"))
        self.assertEqual(23, len(camera_client_id(FEED)))

    def test_names_with_blanks_wildcards_slashes_and_odd_bytes(self):
        # (words after the feed, topic, value)
        cases = [
            ([b"Zone 1/+#", b"on"], b"4711/Zone 1___", "on"),
            ([b"Motion", b"Zone", b"2", b"1"], b"4711/Motion Zone 2", "1"),
            ([b"a/b", b"x"], b"4711/a_b", "x"),
            ([b"#", b"+"], b"4711/_", "+"),
            ([b"caf\xc3\xa9 \xc2\xb0C", b"21,5 \xc2\xb0C"], "4711/caf\u00e9 \u00b0C".encode(), "21,5 \u00b0C"),
            ([b"bad\xe9", b"\xff1"], b"4711/bad\xef\xbf\xbd", "\ufffd1"),
            ([b"tab\there\x01", b'v"\\\x01'], b"4711/tab_here_", 'v"\\\x01'),
            ([b'q"b\\s\x7f', b"1"], b'4711/q"b\\s_', "1"),
            ([b"c1\xc2\x85 nc\xef\xbf\xbe\xf0\x9f\xbf\xbf \xf0\x9f\x98\x80", b"1"],
             "4711/c1_ nc__ \U0001f600".encode(), "1"),
        ]
        sub = self.subscribe()
        seen = 0
        for shell in shells(self.tmp):
            with self.subTest(shell=shell[0]):
                camera = self.camera(shell, self.url())
                calls = [self.send(camera, *words, key=KEY.encode(), feed=FEED.encode()) for words, _, _ in cases]
                self.assertEqual([(0, "")] * len(cases), [(r.returncode, r.stderr) for r, _, _ in calls])
                got = sub.wait_for(seen + len(cases))[seen:]
                seen += len(cases)
                self.assertMessages(got, [(topic, value, call) for (_, topic, value), call in zip(cases, calls)])

    def test_retain_switch(self):
        for n, (query, flag) in enumerate((("?retain=1", 1), ("", None), ("?retain=0", None))):
            with self.subTest(query=query):
                camera = self.camera(None, self.url("/r%d%s" % (n, query)))
                result = self.send(camera, "T", "5")[0]
                self.assertEqual(0, result.returncode, result.stderr)
                kept = retained(self.broker.open_port, "r%d/4711/T" % n)
                self.assertEqual(flag, kept and kept[0])
                if flag:
                    self.assertEqual(b'{"value":"5"', kept[1][:12])


class UrlForms(MqttTest):
    """What the URL becomes on feed_mqtt's command line and in its environment, through a
    stand-in that records them and says the broker is unreachable: no network at all."""

    def recorder(self):
        path = os.path.join(self.tmp, "recorder")
        self.calls = os.path.join(self.tmp, "calls")
        with open(path, "w") as f:
            f.write("#!%s\nimport json, os, sys\n"
                    "call = [sys.argv[1:], os.environ.get('MQTT_PASSWORD'), sys.stdin.read()]\n"
                    "open(%r, 'a').write(json.dumps(call) + '\\n')\nprint(0)\nsys.exit(1)\n"
                    % (sys.executable, self.calls))
        os.chmod(path, 0o755)
        return path

    def recorded(self):
        """The calls of the recorder: (options as a dict, MQTT_PASSWORD, input lines)."""
        if not os.path.exists(self.calls):
            return []
        found = []
        with open(self.calls) as f:
            for line in f:
                args, password, lines = json.loads(line)
                options = {}
                while args:
                    name = args.pop(0)
                    options[name] = True if name == "-r" else args.pop(0)
                found.append((options, password, lines.splitlines()))
        os.remove(self.calls)
        return found

    def test_valid_urls(self):
        # (URL, -h, -p, -u or None, password, retain, topic of channel T)
        cases = [
            ("mqtt://127.0.0.1", "127.0.0.1", "1883", None, "", False, "4711/T"),
            ("MQTT://localhost:1884/", "localhost", "1884", None, "", False, "4711/T"),
            ("mqtt://cam@127.0.0.1:01885/a/b//", "127.0.0.1", "1885", "cam", "", False, "a/b/4711/T"),
            ("mqtt://cam%20one:p%40ss%3Aw%2Fd%25%5C1@[::1]:1886/site%20one?retain=1", "[::1]", "1886",
             "cam one", "p@ss:w/d%\\1", True, "site one/4711/T"),
            ("mqtt://:secret@127.0.0.1?retain=0", "127.0.0.1", "1883", "", "secret", False, "4711/T"),
            ("mqtt://u:@127.0.0.1/p?retain=1&retain=0", "127.0.0.1", "1883", "u", "", False, "p/4711/T"),
            ("mqtt://u:a:b@c@127.0.0.1", "127.0.0.1", "1883", "u", "a:b@c", False, "4711/T"),
            ("mqtt://u:line%0A@127.0.0.1", "127.0.0.1", "1883", "u", "line\n", False, "4711/T"),
        ]
        recorder = self.recorder()
        for shell in shells(self.tmp):
            for url, host, port, user, password, retain, topic in cases:
                with self.subTest(shell=shell[0], url=url):
                    camera = self.camera(shell, url, FEED_MQTT=recorder)
                    result = self.send(camera, "T", "1")[0]
                    self.assertEqual(3, result.returncode, result.stderr)
                    self.assertIn("endpoint down (feed_mqtt ended with status 1)", result.stderr)
                    if password.strip():
                        self.assertNotIn(password, result.stderr + status_text(camera))
                    [(options, got_password, lines)] = self.recorded()
                    self.assertRegex(options.pop("-i"), r"^ombrelle[0-9a-f]{15}$")
                    self.assertTrue(500 <= int(options.pop("-t")) <= 4700, result)
                    expected = {"-h": host, "-p": port}
                    if user is not None:
                        expected["-u"] = user
                    if retain:
                        expected["-r"] = True
                    self.assertEqual(expected, options)
                    self.assertEqual(password, got_password)
                    self.assertEqual([topic], [line.split("\t")[0] for line in lines])

    def test_unusable_urls_are_reported_once_and_points_kept(self):
        cases = [
            ("mqtt://:1883", "no usable host"),
            ("mqtt://127.0.0.1:0", "the port"),
            ("mqtt://127.0.0.1:65536", "the port"),
            ("mqtt://127.0.0.1:18x3", "the port"),
            ("mqtt://::1", "no usable host"),
            ("mqtt://[::1", "no usable host"),
            ("mqtt://[]:1883", "no usable host"),
            ("mqtt://host_name!", "no usable host"),
            ("mqtt://127.0.0.1/a+b", "the prefix holds"),
            ("mqtt://127.0.0.1/a/%23", "the prefix holds"),
            ("mqtt://127.0.0.1/a%01", "the prefix holds"),
            ("mqtt://127.0.0.1/a%2", 'a "%" in the prefix is not followed'),
            ("mqtt://u:Sekr1t%zz@127.0.0.1", "in the user or password"),
            ("mqtt://u:Sekr1t%00@127.0.0.1", "in the user or password"),
            ("mqtt://u:Sekr1t/x@127.0.0.1", "the port"),
            ("mqtt://u:Sekr1t?x@127.0.0.1", "the port"),
            ("mqtt://127.0.0.1?retain=yes", 'unknown parameter "retain=yes"'),
            ("mqtt://127.0.0.1?qos=2", 'unknown parameter "qos=2"'),
            ("mqtt://u:Sekr1t@127.0.0.1/a b", "blanks and control characters"),
            ("mqtts://u:Sekr1t@127.0.0.1", "mqtts:// is not built in"),
        ]
        recorder = self.recorder()
        for shell in shells(self.tmp):
            for url, reason in cases:
                with self.subTest(shell=shell[0], url=url):
                    camera = self.camera(shell, url, FEED_MQTT=recorder)
                    results = [self.send(camera, "T", str(v))[0] for v in (1, 2)]
                    self.assertEqual([3, 3], [r.returncode for r in results])
                    self.assertIn("invalid MQTT URL " if url.startswith("mqtt:") else "unsupported feed URL: ",
                                  results[0].stderr)
                    self.assertIn(reason, results[0].stderr)
                    self.assertEqual("", results[1].stderr, "reported once")
                    self.assertEqual(2, camera.kept())
                    self.assertNotIn("Sekr1t", results[0].stderr + status_text(camera))
                    self.assertEqual([], self.recorded())


class Credentials(MqttTest):
    WRONG = "Wr0ngPw9"

    def test_bad_credentials_are_reported_and_kept_and_a_new_password_is_tried_at_once(self):
        sub = self.subscribe()
        seen = 0
        for shell in shells(self.tmp):
            with self.subTest(shell=shell[0]):
                camera = self.camera(shell, self.url("/secure", "%s:%s" % (USER, self.WRONG)),
                                     FEED_RETRY_MIN_S=600)
                refused = self.send(camera, "T", "1")
                self.assertEqual(3, refused[0].returncode)
                self.assertLess(refused[0].seconds, 2.5, "a refusal is no hang")
                self.assertIn("feed_update: endpoint down (feed_mqtt: %s:%d: connection refused by the broker: "
                              "not authorised (return code 5))" % (HOST, self.broker.auth_port), refused[0].stderr)
                self.assertEqual(1, camera.kept())
                connections = self.broker.log().count("New connection from")
                again = self.send(camera, "T", "2")
                self.assertEqual((3, ""), (again[0].returncode, again[0].stderr))
                self.assertEqual(connections, self.broker.log().count("New connection from"),
                                 "the same refused password waits for its retry")
                status = status_text(camera)
                self.assertNotIn(self.WRONG, status)
                self.assertIn("not authorised", camera.run("--status").stdout)

                camera.env["FEED_API_URL"] = self.url("/secure", "%s:%s" % (USER, quoted(PASSWORD)))
                fixed = self.send(camera, "T", "3")
                self.assertEqual(0, fixed[0].returncode, fixed[0].stderr)
                self.assertIn("endpoint back, 3 points delivered", fixed[0].stderr)
                got = sub.wait_for(seen + 3)[seen:]
                seen += 3
                self.assertMessages(got, [(b"secure/4711/T", str(v), call)
                                          for v, call in zip((1, 2, 3), (refused, again, fixed))])
                self.assertNotIn(PASSWORD, status_text(camera))

    def test_the_password_never_stands_on_a_command_line(self):
        """Every program the script starts is a wrapper that logs its argv and whether it got
        MQTT_PASSWORD, then runs the real one. Only feed_mqtt gets it, in its environment."""
        password = "pa ss\"'\\$(x)%;&"
        for shell in shells(self.tmp):
            with self.subTest(shell=shell[0]):
                bindir = os.path.join(self.tmp, "argv-" + shell[0])
                os.mkdir(bindir)
                log = os.path.join(self.tmp, "argv-%s.log" % shell[0])
                programs = {tool: (BUSYBOX + " " + tool if shell[0] == "busybox" else shutil.which(tool))
                            for tool in CAMERA_TOOLS}
                programs["feed_mqtt"] = FEED_MQTT
                for tool, real in programs.items():
                    with open(os.path.join(bindir, tool), "w") as f:
                        f.write("#!/bin/sh\nprintf '%%s\\n' \"$0 $* password:${MQTT_PASSWORD:+given}\" >> '%s'\n"
                                "exec %s \"$@\"\n" % (log, real))
                    os.chmod(os.path.join(bindir, tool), 0o755)
                user = "odd-" + shell[0]
                self.broker.add_user(user, password)
                wrapper = os.path.join(bindir, "feed_mqtt")
                camera = self.camera(shell, self.url("", "%s:%s" % (user, quoted(password + "x"))),
                                     FEED_MQTT=wrapper, FEED_RETRY_MIN_S=600)
                self.assertEqual(3, self.send(camera, "T", "1", path=bindir)[0].returncode)
                camera.env["FEED_API_URL"] = self.url("", "%s:%s" % (user, quoted(password)))
                result = self.send(camera, "T", "2", path=bindir)[0]
                self.assertEqual(0, result.returncode, result.stderr)
                with open(log) as f:
                    logged = f.read().splitlines()
                self.assertTrue(any(line.startswith(wrapper) for line in logged))
                self.assertTrue(any("md5sum" in line for line in logged))
                for line in logged:
                    self.assertNotIn("pa ss", line)
                    self.assertNotIn(quoted(password), line)
                    self.assertEqual(line.startswith(wrapper), line.endswith("password:given"), line)


class Outages(MqttTest):
    def test_a_broker_stopped_midway_gets_every_point_in_order_with_its_time(self):
        for shell in shells(self.tmp):
            with self.subTest(shell=shell[0]):
                before = self.subscribe("before-" + shell[0])
                camera = self.camera(shell, self.url("/o"), FEED_RETRY_MIN_S=0, FEED_RETRY_MAX_S=0)
                calls = [self.send(camera, "T", str(v)) for v in (1, 2)]
                self.assertEqual([0, 0], [r.returncode for r, _, _ in calls])
                self.assertEqual(2, len(before.wait_for(2)))
                self.broker.stop()
                before.close()
                down = [self.send(camera, "T", str(v)) for v in (3, 4, 5)]
                self.assertEqual([3, 3, 3], [r.returncode for r, _, _ in down])
                self.assertIn("endpoint down (feed_mqtt: %s:%d: cannot connect: Connection refused)"
                              % (HOST, self.broker.open_port), down[0][0].stderr)
                self.assertEqual(["", ""], [r.stderr for r, _, _ in down[1:]])
                self.assertEqual(3, camera.kept())
                self.broker.start()
                after = self.subscribe("after-" + shell[0])
                back = self.send(camera, "T", "6")
                self.assertEqual(0, back[0].returncode, back[0].stderr)
                self.assertIn("endpoint back, 4 points delivered", back[0].stderr)
                self.assertMessages(before.messages(), [(b"o/4711/T", str(v), c) for v, c in zip((1, 2), calls)])
                self.assertMessages(after.wait_for(4),
                                    [(b"o/4711/T", str(v), c) for v, c in zip((3, 4, 5, 6), down + [back])])
                self.assertEqual(0, camera.kept())

    def test_a_broker_that_never_sends_its_connack_holds_no_call_past_the_bound(self):
        """The kernel accepts the connection for a listener that never reads."""
        silent = socket.socket()
        silent.bind((HOST, 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        port = silent.getsockname()[1]
        for shell in shells(self.tmp):
            # Under dash the default bound of 5 s; under BusyBox a shorter one, to keep the test short.
            bound = 5 if shell[0] == "dash" else 2
            with self.subTest(shell=shell[0]):
                camera = self.camera(shell, self.url(port=port), **({"FEED_TIMEOUT_S": bound} if bound != 5 else {}))
                first = self.send(camera, "T", "1")[0]
                self.assertEqual(3, first.returncode)
                self.assertRegex(first.stderr, r"endpoint down \(feed_mqtt: 127\.0\.0\.1:%d: no CONNACK within "
                                               r"\d+ ms\)" % port)
                self.assertLess(first.seconds, bound, "the call that finds the outage")
                self.assertGreater(first.seconds, bound - 1.5, "it waited for the CONNACK")
                known = self.send(camera, "T", "2")[0]
                self.assertEqual((3, ""), (known.returncode, known.stderr))
                self.assertLess(known.seconds, 1, "a known outage is skipped without waiting")
                self.assertEqual(2, camera.kept())


class Backlog(MqttTest):
    def write_spool(self, camera, points):
        """A log of kept points, as an outage leaves it (its status lost: the script takes it whole)."""
        os.mkdir(camera.spool)
        with open(os.path.join(camera.spool, "points.0"), "w") as f:
            for seconds, channel, value in points:
                at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))
                f.write("\n%d\t%s\t%s\t%s\t%s\t." % (seconds, at, FEED, channel, value))

    def test_a_long_backlog_goes_in_order_at_most_256_messages_a_call(self):
        sub = self.subscribe()
        counter = os.path.join(self.tmp, "lines")
        wrapper = os.path.join(self.tmp, "counting_feed_mqtt")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\ncat > '%s.in'\nwc -l < '%s.in' >> '%s'\nexec '%s' \"$@\" < '%s.in'\n"
                    % (counter, counter, counter, FEED_MQTT, counter))
        os.chmod(wrapper, 0o755)
        camera = self.camera(None, self.url(), FEED_MQTT=wrapper, FEED_BATCH_MAX=5000, FEED_DRAIN_MS=5000)
        start = int(time.time()) - 7200
        kept = [(start + 12 * i, "T%d" % (i % 8), str(i)) for i in range(600)]
        self.write_spool(camera, kept)
        call = self.send(camera, "T0", "600")
        self.assertEqual(0, call[0].returncode, call[0].stderr)
        with open(counter) as f:
            self.assertEqual([MESSAGES_MAX, MESSAGES_MAX, 601 - 2 * MESSAGES_MAX], [int(n) for n in f.read().split()])
        got = sub.wait_for(601, 20)
        expected = [("4711/%s" % channel).encode() for _, channel, _ in kept] + [b"4711/T0"]
        self.assertEqual(expected, [m[2] for m in got])
        times = [(s, s) for s, _, _ in kept] + [call[1:]]
        for (_, _, _, payload), (value, (first, last)) in zip(got, zip([v for _, _, v in kept] + ["600"], times)):
            match = PAYLOAD.match(payload)
            self.assertEqual(value.encode(), match.group(1))
            self.assertTrue(first <= iso_seconds(match.group(2).decode()) <= last)

    def test_points_too_long_for_one_message(self):
        """Refused at once when the URL is an MQTT one; dropped with a report when one was
        kept under another URL, without holding up the points behind it."""
        sub = self.subscribe()
        long_value = "\x01" * 255  # each byte becomes \u0001 in the JSON payload
        camera = self.camera(None, self.url())
        refused = self.send(camera, "T", long_value)[0]
        self.assertEqual(2, refused.returncode)
        self.assertIn("too long for one MQTT message (1578 bytes, at most %d)" % LINE_MAX, refused.stderr)
        self.assertEqual([], camera.spool_files())

        camera.env["FEED_API_URL"] = "http://%s:%d/v2" % (HOST, free_port())
        kept = [self.send(camera, "T", v) for v in ("1", long_value, "3")]
        self.assertEqual([3, 3, 3], [r.returncode for r, _, _ in kept])
        camera.env["FEED_API_URL"] = self.url()
        last = self.send(camera, "T", "4")
        self.assertEqual(0, last[0].returncode, last[0].stderr)
        self.assertRegex(last[0].stderr, r'a kept point of channel "T" taken at \S+Z does not fit one MQTT '
                                         r'message of 1024 bytes: dropped')
        self.assertMessages(sub.wait_for(3), [(b"4711/T", v, c) for v, c in (("1", kept[0]), ("3", kept[2]),
                                                                             ("4", last))])
        self.assertEqual("1", camera.status()["dropped"][0])


if __name__ == "__main__":
    unittest.main()
