"""feed_update over HTTP against a local feed server: outages of every kind, delivery order
and times, the bound, the backoff, the lock, kills, the words, the status, the key kept off
command lines, and the faults of the spool and the clock.

Every case runs a real local feed server (127.0.0.1, a free port) and the real program (in a
cross build through the emulator). Cases that mount a small tmpfs or plant files as root skip
themselves without root.
"""
import calendar
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from feedfixture import CURL, Camera, FeedServer, make_certificates  # noqa: E402

KEY, FEED = "KEY123", "4711"
AT = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
# As the program has them (feed/feedrun.h).
REFUSALS_MAX = 3


def iso_seconds(at):
    return calendar.timegm(time.strptime(at, "%Y-%m-%dT%H:%M:%SZ"))


class FeedTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="feedtest-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def server(self, mode="ok"):
        server = FeedServer(mode)
        self.addCleanup(server.close)
        return server

    def camera(self, **env):
        camera = Camera({k: str(v) for k, v in env.items()})
        self.addCleanup(camera.cleanup)
        return camera

    def send(self, camera, value, channel="T", feed=FEED, key=KEY, **kw):
        """Runs one call; returns (result, first second, last second) of the call."""
        before = int(time.time())
        result = camera.run(key, feed, channel, str(value), **kw)
        return result, before, int(time.time())

    def assertTakenWithin(self, at, before, after):
        self.assertTrue(before <= iso_seconds(at) <= after, "%s not within %d..%d" % (at, before, after))

    def values(self, server):
        return [p[2] for p in server.points()]


class Outages(FeedTest):
    FAILURES = [
        ("refuse", "Couldn't connect"),
        ("hang", "timed out"),
        (500, "answered HTTP 500"),
        (401, "answered HTTP 401"),
    ]

    def test_each_failure_keeps_the_points_until_the_service_is_back(self):
        for mode, reason in self.FAILURES:
            with self.subTest(failure=mode):
                server = self.server()
                camera = self.camera(FEED_API_URL=server.url, FEED_TIMEOUT_S=1, FEED_RETRY_MIN_S=0)
                first = self.send(camera, 1)
                self.assertEqual(0, first[0].returncode, first[0].stderr)
                server.set_mode(mode)
                kept = [self.send(camera, v) for v in (2, 3)]
                self.assertEqual([3, 3], [r.returncode for r, _, _ in kept])
                self.assertIn("endpoint down (", kept[0][0].stderr)
                self.assertIn(reason, kept[0][0].stderr)
                self.assertEqual("", kept[1][0].stderr, "a known outage is not reported again")
                self.assertLess(max(r.seconds for r, _, _ in kept), 4, "bounded by FEED_TIMEOUT_S")
                status = camera.status()
                self.assertTrue(status["endpoint"].startswith("down since"), status)
                self.assertIn(reason, status["last error"])
                self.assertEqual("2", status["points kept"])

                server.set_mode("ok")
                back = self.send(camera, 4)
                self.assertEqual(0, back[0].returncode, back[0].stderr)
                self.assertIn("endpoint back, 3 points delivered", back[0].stderr)
                points = server.points()
                self.assertEqual([(FEED, "T", str(v)) for v in (1, 2, 3, 4)], [p[:3] for p in points])
                self.assertIsNone(points[0][3], "a point sent at once is a plain update")
                for (result, before, after), point in zip(kept + [back], points[1:]):
                    self.assertTakenWithin(point[3], before, after)
                self.assertEqual("up", camera.status()["endpoint"])
                self.assertEqual(0, camera.kept())

    def next_try_s(self, camera):
        match = re.search(r"next try in (\d+) s", camera.status()["endpoint"])
        return int(match.group(1)) if match else 0

    def test_jittered_backoff_within_its_range_and_known_down_calls_stay_off_the_network(self):
        server = self.server(500)
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=1, FEED_RETRY_MAX_S=3)
        waits = []
        for value in range(1, 4):
            deadline = time.monotonic() + self.next_try_s(camera) + 0.2
            while time.monotonic() < deadline:
                time.sleep(0.05)
            tries = len(server.requests)
            self.assertEqual(3, self.send(camera, value * 10)[0].returncode)
            self.assertEqual(tries + 1, len(server.requests), "a due retry goes to the network")
            waits.append(self.next_try_s(camera))
            self.assertEqual(3, self.send(camera, value * 10 + 1)[0].returncode)
            self.assertEqual(tries + 1, len(server.requests), "a call while known down only keeps its point")
        self.assertTrue(all(1 <= w <= 3 for w in waits), waits)

    def test_a_delivering_call_is_no_failure(self):
        """A slow endpoint that confirmed some points before it stopped answering is not down."""
        server = self.server("refuse")
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0, FEED_BATCH_MAX=2, FEED_TIMEOUT_S=1,
                             FEED_DRAIN_MS=5000)
        for v in range(1, 6):
            self.send(camera, v)
        server.set_mode("ok")
        server.on_request = lambda n: server.set_mode("hang") if n == 2 else None
        result = self.send(camera, 6, env={"FEED_RETRY_MIN_S": "600"})[0]
        self.assertEqual(3, result.returncode, result.stderr)
        self.assertIn("endpoint back, 4 points delivered, 2 still kept", result.stderr)
        self.assertEqual("up", camera.status()["endpoint"], "no backoff after a call that delivered")

    def test_a_refused_key_waits_only_the_first_wait(self):
        """No digest of a refused key is kept: a new key is tried once the first wait is over."""
        server = self.server(401)
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=1, FEED_RETRY_MAX_S=600)
        self.assertEqual(3, self.send(camera, 1, key="old")[0].returncode)
        self.assertEqual(3, self.send(camera, 2, key="new")[0].returncode)
        self.assertEqual(1, len(server.requests), "known down for the first wait")
        self.assertLessEqual(self.next_try_s(camera), 1)
        server.set_mode("ok")
        time.sleep(1.2)
        result = self.send(camera, 3, key="new")[0]
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual("new", server.requests[-1].headers["X-ApiKey"])
        self.assertEqual(["1", "2", "3"], self.values(server))


class Spool(FeedTest):
    def test_the_bound_drops_the_oldest_and_counts_them(self):
        server = self.server("refuse")
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0, FEED_SPOOL_MAX=5)
        results = [self.send(camera, v)[0] for v in range(1, 13)]
        self.assertEqual([3] * 5 + [4] * 7, [r.returncode for r in results])
        full = [r.stderr.count("spool full (5 points): dropping the oldest points") for r in results]
        self.assertEqual([0] * 5 + [1] + [0] * 6, full)
        status = camera.status()
        self.assertEqual(("5", "7 (the spool holds 5 points)"), (status["points kept"], status["dropped"]))

        server.set_mode("ok")
        back = self.send(camera, 13)[0]
        self.assertEqual(4, back.returncode, "this call dropped one more")
        self.assertIn("endpoint back, 5 points delivered", back.stderr)
        self.assertIn("8 points dropped because the spool was full", back.stderr)
        self.assertEqual([str(v) for v in range(9, 14)], self.values(server))
        self.assertTrue(camera.status()["dropped"].startswith("8 "))

    def test_batches_go_oldest_first_and_hold_at_most_the_batch_size(self):
        server = self.server("refuse")
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0, FEED_BATCH_MAX=3, FEED_DRAIN_MS=0)
        for v in range(1, 9):
            self.send(camera, v)
        server.set_mode("ok")
        codes = []
        for v in range(9, 13):
            result = self.send(camera, v)[0]
            codes.append(result.returncode)
            if v == 9:
                self.assertIn("endpoint back, 3 points delivered, 6 still kept", result.stderr)
        self.assertEqual([3, 3, 3, 0], codes, "one request a call with no drain time; the last one catches up")
        batches = [[p["value"] for s in r.document()["datastreams"] for p in s["datapoints"]]
                   for r in server.requests if r.confirmed]
        self.assertEqual([["1", "2", "3"], ["4", "5", "6"], ["7", "8", "9"], ["10", "11", "12"]], batches)

    def test_the_documents_of_kept_points(self):
        server = self.server("refuse")
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0, FEED_DRAIN_MS=5000)
        calls = [self.send(camera, v, channel=c, feed=f)
                 for c, v, f in (("T", "20.5", "1"), ("H", "50", "1"), ("T", "21.0", "1"), ("T", "7", "2"))]
        server.set_mode("ok")
        calls.append(self.send(camera, "22.5", channel="T", feed="1"))
        self.assertEqual(0, calls[-1][0].returncode, calls[-1][0].stderr)
        confirmed = [r for r in server.requests if r.confirmed]
        self.assertEqual(["/v2/feeds/1.json", "/v2/feeds/2.json", "/v2/feeds/1.json"],
                         [r.path for r in confirmed], "one request for each run of one feed, in order")
        first = confirmed[0].document()
        self.assertEqual("1.0.0", first["version"])
        self.assertEqual([("T", "21.0", ["20.5", "21.0"]), ("H", "50", ["50"])],
                         [(s["id"], s["current_value"], [p["value"] for p in s["datapoints"]])
                          for s in first["datastreams"]], "each channel's newest is its current value")
        ats = [p["at"] for s in first["datastreams"] for p in s["datapoints"]]
        for at, (_, before, after) in zip(ats, [calls[0], calls[2], calls[1]]):
            self.assertTakenWithin(at, before, after)
        self.assertRegex(confirmed[2].body.decode(),
                         r'^\{"version":"1\.0\.0","datastreams":\[\{"id":"T","current_value":"22\.5",'
                         r'"datapoints":\[\{"at":"%s","value":"22\.5"\}\]\}\]\}$' % AT)
        self.assertEqual("KEY123", confirmed[0].headers["X-ApiKey"])
        self.assertEqual("application/json", confirmed[0].headers["Content-Type"])

    def test_texts_become_valid_utf8_json(self):
        """One rule with Ombrelle's SensorData.txt: each maximal ill-formed part is one U+FFFD."""
        cases = [
            (b"caf\xc3\xa9", b"23.5\xc2\xb0C", "caf\u00e9", "23.5\u00b0C"),
            (b"caf\xe9", b"ok", "caf\ufffd", "ok"),
            (b"smile", b"\xf0\x9f\x98\x80", "smile", "\U0001f600"),
            (b"surrogate", b"\xed\xa0\x80", "surrogate", "\ufffd\ufffd\ufffd"),
            (b"overlong", b"\xc0\xaf", "overlong", "\ufffd\ufffd"),
            (b"cut", b"a\xe2\x82b", "cut", "a\ufffdb"),
            (b"ctl\x01", b'q"b\\s\tt\nn\x7f', "ctl\x01", 'q"b\\s\tt\nn\x7f'),
        ]
        server = self.server()
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0)
        for mode in ("ok", "refuse"):
            server.set_mode(mode)
            for channel, value, _, _ in cases:
                camera.run(KEY.encode(), FEED.encode(), channel, value)
        server.set_mode("ok")
        camera.run(KEY, FEED, "last", "1")
        for request in server.requests:
            request.body.decode("utf-8")
        want = [(c, v) for _, _, c, v in cases]
        points = [p[1:3] for p in server.points()]
        self.assertEqual(want, points[:len(cases)], "sent at once")
        self.assertEqual(want + [("last", "1")], points[len(cases):], "kept and sent later")

    def test_refused_words_are_neither_kept_nor_sent(self):
        cases = [
            ("too few words", [KEY, FEED, "T"], "usage"),
            ("path in the feed", [KEY, "../x", "T", "1"], "invalid feed identifier"),
            ("placeholder feed", [KEY, "0", "T", "1"], "unset placeholder"),
            ("empty key", ["", FEED, "T", "1"], "invalid API key"),
            ("key with a line end", ["K\r\nX-Other: 1", FEED, "T", "1"], "invalid API key"),
            ("empty channel", [KEY, FEED, "", "1"], "empty channel name"),
            ("long value", [KEY, FEED, "T", "9" * 256], "value longer than 255 bytes"),
            ("more words than fit", [KEY, FEED] + ["word"] * 60 + ["1"], "channel name longer than 255 bytes"),
            ("long feed", [KEY, "7" * 256, "T", "1"], "invalid feed identifier"),
        ]
        server = self.server()
        camera = self.camera(FEED_API_URL=server.url)
        for name, args, message in cases:
            with self.subTest(name):
                result = camera.run(*args)
                self.assertEqual(2, result.returncode)
                self.assertIn(message, result.stderr)
        self.assertEqual([], server.requests)
        self.assertEqual([], camera.spool_files())

    def test_a_torn_record_is_written_over_and_the_next_ones_kept(self):
        for tail in (b"\x50\x00\x00\x00partial", b"\x00\x00\x00\x00", b"\xff" * 200):
            with self.subTest(tail=tail[:8]):
                server = self.server("refuse")
                camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0)
                for v in (1, 2):
                    self.send(camera, v)
                with open(os.path.join(camera.spool, "log"), "ab") as f:
                    f.write(tail)
                self.send(camera, 3)
                server.set_mode("ok")
                self.assertEqual(0, self.send(camera, 4)[0].returncode)
                self.assertEqual(["1", "2", "3", "4"], self.values(server))
                self.assertEqual(0, camera.kept())


class Words(FeedTest):
    def test_blanks_in_names_and_url_files_with_crlf(self):
        words = [
            (["Front", "door", "Closed"], "Front door", "Closed"),
            (["Motion", "Zone", "2", "1"], "Motion Zone 2", "1"),
            (["Temp", "    23.5"], "Temp", "23.5"),
            (["Front door", "Open"], "Front door", "Open"),
        ]
        urls = ["{}\r\n", "  {}  \r\n", "\t{}/\r\nsecond line\r\n", "{}"]
        server = self.server()
        camera = self.camera()
        for (rest, channel, value), url in zip(words, urls):
            with self.subTest(words=rest, url=url):
                with open(os.path.join(camera.home, "feed_url"), "w", newline="") as f:
                    f.write(url.format(server.url))
                result = camera.run(KEY, FEED, *rest)
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual("/v2/feeds/%s.json" % FEED, server.requests[-1].path)
                self.assertEqual((channel, value), server.points()[-1][1:3])

    def test_usage_names_every_setting(self):
        text = Camera.run(self.camera(), "--help").stdout
        for name in ("FEED_API_URL", "FEED_SPOOL_DIR", "FEED_SPOOL_MAX", "FEED_TIMEOUT_S", "FEED_RETRY_MIN_S",
                     "FEED_RETRY_MAX_S", "FEED_BATCH_MAX", "FEED_DRAIN_MS", "FEED_KEEP_ONLY", "FEED_CAFILE"):
            self.assertIn(name, text)


class Status(FeedTest):
    def test_status_output(self):
        server = self.server()
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=600)
        fresh = camera.run("--status")
        self.assertEqual(0, fresh.returncode)
        self.assertEqual(["spool         %s" % camera.spool,
                          "points kept   0",
                          "oldest point  none",
                          "dropped       0 (the spool holds 4608 points)",
                          "last success  never",
                          "last error    none",
                          "endpoint      up"], fresh.stdout.splitlines()[:7])
        self.assertEqual([], camera.spool_files(), "--status makes nothing")
        self.send(camera, 1)
        server.set_mode("refuse")
        _, before, _ = self.send(camera, 2)
        self.send(camera, 3)
        lines = camera.run("--status").stdout.splitlines()
        patterns = [r"spool         \S+/spool$",
                    r"points kept   2$",
                    r"oldest point  (%s) \((\d+) s ago\)$" % AT,
                    r"dropped       0 \(the spool holds 4608 points\)$",
                    r"last success  %s$" % AT,
                    r"last error    %s curl: \(7\) .*$" % AT,
                    r"endpoint      down since %s, next try in (\d+) s$" % AT,
                    r"lost          0 ",
                    r"undated       0 ",
                    r"dead letters  0 ",
                    r"endpoint URL  http://127\.0\.0\.1:\d+/v2$"]
        self.assertEqual(len(patterns), len(lines), lines)
        for pattern, line in zip(patterns, lines):
            self.assertRegex(line, pattern)
        self.assertTakenWithin(re.match(patterns[2], lines[2]).group(1), before, int(time.time()))
        self.assertLessEqual(int(re.match(patterns[6], lines[6]).group(1)), 1800)

    def test_no_secret_in_the_status_or_any_line(self):
        """Userinfo of a URL shows as ***; an unknown scheme is not echoed; the spool holds no secret."""
        cases = [
            ("http://user:Pa55word@127.0.0.1:9/v2", "http://***@127.0.0.1:9/v2"),
            ("mqtt://cam:Pa55word@127.0.0.1:9/feeds", "mqtt://***@127.0.0.1:9/feeds"),
            ("Pa55word://127.0.0.1/x", "(unsupported scheme)"),
        ]
        for url, shown in cases:
            with self.subTest(url=url):
                camera = self.camera(FEED_API_URL=url, FEED_TIMEOUT_S=1)
                result = self.send(camera, 1, key="Pa55key")[0]
                self.assertIn(result.returncode, (3, 4))
                status = camera.run("--status").stdout
                self.assertIn("endpoint URL  %s" % shown, status)
                for text in (result.stderr, status):
                    self.assertNotIn("Pa55", text)
                for name in camera.spool_files():
                    with open(os.path.join(camera.spool, name), "rb") as f:
                        self.assertNotIn(b"Pa55", f.read(), name)


class NoTransport(FeedTest):
    def test_without_a_transport_points_are_kept_and_the_failure_reported_once(self):
        """No curl on PATH, or a URL scheme no transport serves: kept, said once, sent once fixed."""
        empty = os.path.join(self.tmp, "nocurl")
        os.mkdir(empty)
        causes = (("no curl", "curl is not installed", {"path": empty}),
                  ("other scheme", "unsupported feed URL", {"env": {"FEED_API_URL": "ftp://127.0.0.1/feeds"}}))
        for cause, reason, broken in causes:
            with self.subTest(cause=cause):
                server = self.server()
                camera = self.camera(FEED_API_URL=server.url)
                results = [self.send(camera, v, **broken)[0] for v in (1, 2, 3)]
                self.assertEqual([3, 3, 3], [r.returncode for r in results])
                self.assertEqual(1, sum(r.stderr.count(reason) for r in results))
                self.assertIn(reason, camera.status()["last error"])
                back = self.send(camera, 4)[0]
                self.assertEqual(0, back.returncode, back.stderr)
                self.assertIn("endpoint back, 4 points delivered", back.stderr)
                self.assertEqual(["1", "2", "3", "4"], self.values(server))


class ApiKey(FeedTest):
    def test_the_key_never_stands_on_a_command_line(self):
        """curl on PATH is a wrapper that logs its argv, then runs the real one."""
        keys = ["plainKEY123", 'with"quote', "back\\slash", "with blank", "end\\"]
        bindir = os.path.join(self.tmp, "argv")
        os.mkdir(bindir)
        argv_log = os.path.join(self.tmp, "argv.log")
        with open(os.path.join(bindir, "curl"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$0 $*\" >> '%s'\nexec %s \"$@\"\n" % (argv_log, CURL))
        os.chmod(os.path.join(bindir, "curl"), 0o755)
        for key in keys:
            with self.subTest(key=key):
                server = self.server(401)
                camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0)
                self.send(camera, 1, key=key, path=bindir)
                server.set_mode("ok")
                result = self.send(camera, 2, key=key + "2", path=bindir)[0]
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual([key, key + "2"], [r.headers["X-ApiKey"] for r in server.requests])
                with open(argv_log) as f:
                    logged = f.read()
                self.assertIn("curl --config -", logged)
                self.assertNotIn(key, logged)


class Https(FeedTest):
    def test_curl_gets_feed_cafile_else_the_bundle_under_the_root_else_its_own(self):
        certs = os.path.join(self.tmp, "certs")
        os.mkdir(certs)
        make_certificates(certs)
        server = FeedServer(tls=(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key")))
        self.addCleanup(server.close)
        bundled = os.path.join(self.tmp, "bundled")
        os.makedirs(os.path.join(bundled, "etc/ssl/certs"))
        shutil.copy(os.path.join(certs, "ca.pem"), os.path.join(bundled, "etc/ssl/certs/ca-certificates.crt"))
        bare = os.path.join(self.tmp, "bare")
        os.mkdir(bare)
        ca, other = os.path.join(certs, "ca.pem"), os.path.join(certs, "other-ca.pem")
        # (case, root, FEED_CAFILE or None, delivered)
        cases = [
            ("FEED_CAFILE", bare, ca, True),
            ("the bundle under the root", bundled, None, True),
            ("FEED_CAFILE before the bundle", bundled, other, False),
            ("curl's own without the bundle", bare, None, False),
        ]
        for name, root, cafile, delivered in cases:
            with self.subTest(name):
                env = {"FEED_API_URL": server.url, "OMBRELLE_ROOT": root, "FEED_RETRY_MIN_S": 0}
                if cafile:
                    env["FEED_CAFILE"] = cafile
                camera = self.camera(**env)
                result = self.send(camera, name)[0]
                if delivered:
                    self.assertEqual((0, ""), (result.returncode, result.stderr))
                    self.assertEqual(name, server.points()[-1][2])
                else:
                    self.assertEqual(3, result.returncode, result.stderr)
                    self.assertIn("certificate", camera.status()["last error"])
        self.assertEqual(2, len(server.points()))


class Lock(FeedTest):
    def wait_for(self, condition, seconds=10):
        deadline = time.monotonic() + seconds
        while not condition():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)

    def test_a_run_beside_the_holder_leaves_its_point_and_returns_at_once(self):
        server = self.server("hang")
        camera = self.camera(FEED_API_URL=server.url, FEED_TIMEOUT_S=3, FEED_RETRY_MIN_S=0)
        self.send(camera, 0, env={"FEED_KEEP_ONLY": "1"})
        holder = camera.start(KEY, FEED, "T", "1")
        self.wait_for(lambda: server.requests)
        beside = self.send(camera, 2)[0]
        self.assertEqual(3, beside.returncode, beside.stderr)
        self.assertLess(beside.seconds, 2, "it does not wait for the holder's try")
        self.assertEqual(1, len([f for f in camera.spool_files() if f.startswith("in.")]))
        self.assertEqual(3, holder.wait(10))
        holder.stdout.close()
        holder.stderr.close()
        self.assertEqual("3", camera.status()["points kept"])
        server.set_mode("ok")
        self.assertEqual(0, self.send(camera, 3)[0].returncode)
        self.assertEqual(["0", "1", "2", "3"], self.values(server))
        self.assertEqual([], [f for f in camera.spool_files() if f.startswith("in.")])

    def test_a_dead_holder_releases_the_lock_whatever_the_clock_says(self):
        """The lock is flock on spool/lock: no time, no owner line; a kill -9 frees it."""
        server = self.server()
        camera = self.camera(FEED_API_URL=server.url)
        self.send(camera, 0, env={"FEED_KEEP_ONLY": "1"})
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys, time\n"
                                   "f = open(sys.argv[1], 'r+'); fcntl.flock(f, fcntl.LOCK_EX)\n"
                                   "print('held', flush=True); time.sleep(60)", os.path.join(camera.spool, "lock")],
                                  stdout=subprocess.PIPE)
        self.assertEqual(b"held\n", holder.stdout.readline())
        for offset in ("0", "-86400", "86400"):
            result = self.send(camera, 1, env={"FEED_TEST_WALL_OFFSET_S": offset})[0]
            self.assertEqual(3, result.returncode, "a live holder keeps the spool, clock stepped by %s" % offset)
        self.assertEqual([], server.requests)
        holder.kill()
        holder.wait()
        holder.stdout.close()
        result = self.send(camera, 2)[0]
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(["0", "1", "1", "1", "2"], self.values(server))

    def test_runs_at_once_lose_nothing_and_repeat_nothing(self):
        server = self.server()
        camera = self.camera(FEED_API_URL=server.url)
        runs = [camera.start(KEY, FEED, "T", str(v)) for v in range(1, 11)]
        for run in runs:
            self.assertIn(run.wait(20), (0, 3))
            run.stdout.close()
            run.stderr.close()
        self.assertEqual(0, self.send(camera, 11)[0].returncode)
        self.assertEqual(sorted(range(1, 12)), sorted(int(v) for v in self.values(server)))
        self.assertEqual(0, camera.kept())


class Kills(FeedTest):
    def test_a_kill_during_a_drain_resends_at_most_the_request_in_flight(self):
        for kill_at in range(1, 6):
            with self.subTest(kill_at=kill_at):
                server = self.server("refuse")
                camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0, FEED_BATCH_MAX=2,
                                     FEED_DRAIN_MS=5000)
                for v in range(1, 10):
                    self.send(camera, v)
                server.set_mode("ok")
                run = camera.start(KEY, FEED, "T", "10")
                server.on_request = lambda n: os.killpg(run.pid, signal.SIGKILL) if n == kill_at else None
                run.wait(20)
                run.stdout.close()
                run.stderr.close()
                self.assertEqual(-9, run.returncode)
                server.on_request = None
                result = self.send(camera, 11, env={"FEED_DRAIN_MS": "5000"})[0]
                self.assertEqual(0, result.returncode, result.stderr)
                values = [int(v) for v in self.values(server)]
                self.assertEqual(set(range(1, 12)), set(values), "nothing lost")
                self.assertLessEqual(len(values) - len(set(values)), 2, "at most the batch in flight again")
                firsts = [v for i, v in enumerate(values) if v not in values[:i]]
                self.assertEqual(sorted(firsts), firsts, "oldest first")


class Refusals(FeedTest):
    def test_a_point_refused_alone_becomes_a_dead_letter_and_the_rest_goes_on(self):
        server = self.server("refuse")
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0, FEED_DRAIN_MS=5000)
        for v in ("1", "bad", "2"):
            self.send(camera, v)
        server.set_mode(lambda body: 422 if b'"bad"' in body else 200)
        codes = [self.send(camera, v)[0].returncode for v in range(3, 3 + REFUSALS_MAX)]
        self.assertEqual([3] * (REFUSALS_MAX - 1) + [0], codes)
        self.assertEqual(["1"] + [str(v) for v in (2, 3, 4, 5)], self.values(server))
        status = camera.status()
        self.assertTrue(status["dead letters"].startswith("1 "), status)
        with open(os.path.join(camera.spool, "dead")) as f:
            dead = f.read().splitlines()
        self.assertEqual(1, len(dead))
        self.assertRegex(dead[0], r"^%s\t%s\tT\tbad\tHTTP 422$" % (AT, FEED))
        alone = [r for r in server.requests if b'"bad"' in r.body]
        self.assertEqual(1 + REFUSALS_MAX, len(alone), "in the batch once, then alone on each try")

    def test_a_refused_key_keeps_everything(self):
        server = self.server(403)
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0)
        for v in range(1, 6):
            self.assertEqual(3, self.send(camera, v)[0].returncode)
        self.assertEqual("5", camera.status()["points kept"])
        self.assertTrue(camera.status()["dead letters"].startswith("0 "))


class Clock(FeedTest):
    def boot_root(self, boot_id):
        root = os.path.join(self.tmp, "root")
        os.makedirs(root + "/proc/sys/kernel/random", exist_ok=True)
        with open(root + "/proc/sys/kernel/random/boot_id", "w") as f:
            f.write(boot_id + "\n")
        return root

    def test_points_taken_before_the_clock_was_set_are_re_dated_or_go_undated(self):
        server = self.server("refuse")
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0)
        unset = str(1000 - int(time.time()))
        boot = "7c1f0e52-3a39-4d0b-9a55-0f5b1a3c2d10"
        root = self.boot_root(boot)
        env = {"FEED_TEST_WALL_OFFSET_S": unset, "OMBRELLE_ROOT": root}
        before = int(time.time())
        for v in (1, 2):
            self.assertEqual(3, self.send(camera, v, env=env)[0].returncode)
        server.set_mode("ok")
        self.assertEqual(0, self.send(camera, 3, env={"OMBRELLE_ROOT": root})[0].returncode)
        points = server.points()
        self.assertEqual(["1", "2", "3"], [p[2] for p in points])
        for p in points:
            self.assertTakenWithin(p[3], before, int(time.time()))

        # Kept in one boot with the clock unset, sent in the next: no time at all, counted.
        server.set_mode("refuse")
        self.send(camera, 4, env=env)
        server.set_mode("ok")
        self.boot_root("0d2a6b11-5e7f-4c3a-8b21-6f9e0a1b2c3d")
        self.assertEqual(0, self.send(camera, 5, env={"OMBRELLE_ROOT": root})[0].returncode)
        last = server.requests[-1].document()["datastreams"][0]["datapoints"]
        self.assertEqual([{"value": "4"}], last[:1])
        self.assertIn("at", last[1])
        self.assertTrue(camera.status(env={"OMBRELLE_ROOT": root})["undated"].startswith("1 "))
        for request in server.requests:
            self.assertNotIn(b"1970-", request.body)

    def test_a_stepped_clock_neither_stalls_nor_fires_the_retries(self):
        server = self.server(500)
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=2, FEED_RETRY_MAX_S=6)
        self.assertEqual(3, self.send(camera, 1)[0].returncode)
        for offset in ("86400", "-86400"):
            self.assertEqual(3, self.send(camera, 2, env={"FEED_TEST_WALL_OFFSET_S": offset})[0].returncode)
        self.assertEqual(1, len(server.requests), "a step of the wall clock fires no retry")
        server.set_mode("ok")
        time.sleep(6.2)
        result = self.send(camera, 3, env={"FEED_TEST_WALL_OFFSET_S": "-86400"})[0]
        self.assertIn("endpoint back", result.stderr, "a clock set back a day does not postpone the retry")
        self.assertEqual(2, len(server.requests))


class Storage(FeedTest):
    """The spool that cannot be written: delivery goes on, and only a point neither delivered nor
    kept is lost (exit 5)."""

    def need_root(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs and other users need root")

    def mount(self, options):
        path = os.path.join(self.tmp, "mnt")
        os.makedirs(path, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], capture_output=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % done.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", path])
        return path

    def fill(self, path):
        """Fills the file system: bytes, then inodes."""
        try:
            with open(os.path.join(path, "filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass
        for n in range(100000):
            try:
                open(os.path.join(path, "i%d" % n), "w").close()
            except OSError:
                break

    def check(self, camera, server):
        """Delivered at once while the endpoint is up; with it down, kept while the flash still
        takes a record (the log's last page may have room), then lost, loudly; whatever was kept
        is delivered once the endpoint is back."""
        server.set_mode("ok")
        delivered = self.send(camera, 1)[0]
        self.assertEqual(0, delivered.returncode, delivered.stderr)
        server.set_mode("refuse")
        codes = []
        for value in range(100, 200):
            result = self.send(camera, value)[0]
            codes.append(result.returncode)
            if result.returncode == 5:
                self.assertIn("the point is lost", result.stderr)
                break
        self.assertEqual(5, codes[-1], codes)
        self.assertEqual({3}, set(codes[:-1]) | {3})
        server.set_mode("ok")
        self.assertEqual(0, self.send(camera, 2)[0].returncode)
        kept = [str(100 + i) for i, code in enumerate(codes) if code == 3]
        self.assertEqual(["1"] + kept + ["2"], self.values(server))

    def test_a_path_that_cannot_be_a_spool(self):
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        server = self.server()
        camera = self.camera(FEED_API_URL=server.url, FEED_SPOOL_DIR=os.path.join(blocker, "spool"),
                             FEED_RETRY_MIN_S=0)
        self.check(camera, server)

    def test_full_read_only_and_out_of_inodes(self):
        self.need_root()
        cases = ["full", "read-only", "no inodes"]
        for case in cases:
            with self.subTest(case):
                path = self.mount("size=256k,nr_inodes=64" if case != "no inodes" else "size=4m,nr_inodes=16")
                server = self.server()
                spool = os.path.join(path, "spool") if case != "no inodes" else os.path.join(path, "new", "spool")
                camera = self.camera(FEED_API_URL=server.url, FEED_SPOOL_DIR=spool, FEED_RETRY_MIN_S=0)
                if case != "no inodes":
                    self.assertEqual(0, self.send(camera, 0)[0].returncode)
                if case == "read-only":
                    subprocess.run(["mount", "-o", "remount,ro", path], check=True)
                else:
                    self.fill(path)
                server.requests.clear()
                self.check(camera, server)
                subprocess.run(["umount", "-l", path])

    def test_a_spool_of_another_user(self):
        self.need_root()
        server = self.server()
        camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0)
        os.chmod(self.tmp, 0o755)
        os.chmod(camera.tmp, 0o755)
        os.chmod(camera.home, 0o755)
        self.assertEqual(0, self.send(camera, 0)[0].returncode)
        server.requests.clear()
        nobody = 65534

        def as_nobody():
            os.setgid(nobody)
            os.setuid(nobody)
        for value, mode in ((1, "ok"), (2, "refuse")):
            server.set_mode(mode)
            done = subprocess.run(camera.command([KEY, FEED, "T", str(value)]), env=camera.environment(),
                                  capture_output=True, preexec_fn=as_nobody, timeout=30)
            self.assertEqual(0 if mode == "ok" else 5, done.returncode, done.stderr)
        self.assertEqual(["1"], self.values(server))

    def test_a_log_removed_or_cut_short_is_counted_as_lost_never_as_delivered(self):
        for fault in ("removed", "cut short"):
            with self.subTest(fault):
                server = self.server("refuse")
                camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0)
                for v in (1, 2, 3):
                    self.send(camera, v)
                log = os.path.join(camera.spool, "log")
                if fault == "removed":
                    os.remove(log)
                else:
                    os.truncate(log, os.path.getsize(log) // 2)
                server.set_mode("ok")
                result = self.send(camera, 4)[0]
                self.assertEqual(4, result.returncode, result.stderr)
                self.assertIn("they are lost", result.stderr)
                self.assertTrue(camera.status()["lost"].startswith("1 "))
                self.assertEqual(0, self.send(camera, 5)[0].returncode)

    def test_planted_links_and_fifos_are_neither_followed_nor_blocked_on(self):
        self.need_root()
        for name in ("lock", "state", "log", "dead", "in.00000000000000000001.1"):
            for kind in ("link", "fifo"):
                with self.subTest(name=name, kind=kind):
                    server = self.server("refuse")
                    camera = self.camera(FEED_API_URL=server.url, FEED_RETRY_MIN_S=0)
                    self.send(camera, 0)
                    target = os.path.join(self.tmp, "precious")
                    with open(target, "w") as f:
                        f.write("precious")
                    os.chmod(target, 0o600)
                    planted = os.path.join(camera.spool, name)
                    if os.path.lexists(planted):
                        os.remove(planted)
                    if kind == "link":
                        os.symlink(target, planted)
                    else:
                        os.mkfifo(planted)
                    server.set_mode(lambda body: 422 if b'"x"' in body else 200)
                    for v in ("x", "x", "x", "y"):
                        result = self.send(camera, v)[0]
                        self.assertLess(result.seconds, 10)
                    with open(target) as f:
                        self.assertEqual("precious", f.read())


class KeepOnly(FeedTest):
    def test_keep_only_tries_no_network_and_the_next_call_delivers(self):
        server = self.server()
        camera = self.camera(FEED_API_URL=server.url)
        for v in (1, 2):
            result = self.send(camera, v, env={"FEED_KEEP_ONLY": "1"})[0]
            self.assertEqual(3, result.returncode, result.stderr)
        self.assertEqual([], server.requests)
        self.assertEqual(0, self.send(camera, 3)[0].returncode)
        self.assertEqual(["1", "2", "3"], self.values(server))


if __name__ == "__main__":
    unittest.main()
