#!/usr/bin/python3
"""tools/soak on the sensor: two short seeded runs pass; the per-wake checks
catch a wrong back-off counter, sleep or ending; the tag check tells a
written download from a stray write; a failing window is kept with its
scenario and a rerun that runs it again; every report the server took is
stored, none twice; the command line's mistakes.

Usage: soak_test.py SENSOR_SIM   (exit status 1 on a failure)
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOAK = ROOT / "tools" / "soak"
sys.path.insert(0, str(ROOT / "tools"))
import soaklib  # noqa: E402

SIM = None


def soak(*args, **kw):
    return subprocess.run([sys.executable, str(SOAK), *map(str, args)], capture_output=True,
                          text=True, **kw)


class SeededRuns(unittest.TestCase):
    def test_two_seeds_pass(self):
        # The second with its server restarted (new ticket keys) every five
        # windows.
        seeds = {"1": [], "2": ["--restart-server", "5"]}
        runs = [subprocess.Popen([sys.executable, str(SOAK), "--seed", seed, "--wakes", "150",
                                  "--sim", SIM, *more], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for seed, more in seeds.items()]
        for seed, run in zip(seeds, runs):
            out, err = run.communicate(timeout=300)
            self.assertEqual(run.returncode, 0, out + err)
            self.assertIn(f"soak seed {seed}: 150 wakes in ", out)
            self.assertTrue(out.rstrip().endswith("passed"), out)
            tls = re.search(r"TLS handshakes: (\d+), (\d+) of them resumed a session .*; the server "
                            r"(never restarted|restarted (\d+) times)", out)
            self.assertTrue(tls, out)
            handshakes, resumed = int(tls[1]), int(tls[2])
            self.assertGreater(resumed, handshakes / 2)
            # After a restart the device's next handshake is a full one.
            self.assertGreater(handshakes - resumed, int(tls[4] or 0))
            self.assertEqual(bool(seeds[seed]), int(tls[4] or 0) >= 3)
            reports = re.search(r"telemetry reports: (\d+) wakes posted one, (\d+) taken by "
                                r"the server, (\d+) stored", out)
            self.assertTrue(reports, out)
            self.assertGreater(int(reports[1]), 100)
            self.assertEqual(reports[2], reports[3])

    def test_the_same_seed_draws_the_same_windows(self):
        import random
        draw = lambda: [soaklib.draw_window(rng, n) for n in range(40)]  # noqa: E731
        rng = random.Random(7)
        first = draw()
        rng = random.Random(7)
        self.assertEqual(first, draw())
        self.assertGreater(len({w["fault"] for w in first}), 8)


def wake(read=None, forced=None, sleep=300, end="hibernate", nxt=None, backoff=0, cause=16,
         extra=""):
    """A wake's console as the firmware prints it and its summary line."""
    text = "Hibernate exit\r\n"
    if read is not None:
        text += f"ERROR: main:77:: Backoff detected: {read}\r\n"
    text += extra
    if forced is not None:
        text += f"Forcing Hibernate, next wakeup in {forced}\r\n"
    text += f"Going to hibernate, next wake up in {sleep} second,\r\nBye\nBye..\n\n\r"
    slept = 0 if end == "watchdog" else (sleep if nxt is None else nxt)
    return {"console": text, "power_on": False,
            "summary": {"index": 1, "cause": cause, "next": slept, "backoff": backoff, "end": end,
                        "at": 100.0, "awake": 2.0}}


class WakeChecks(unittest.TestCase):
    def test_back_off_sleep_and_ending(self):
        # (name, wake, co-processor counter before, session succeeded, plan
        # sleep, chip refuses hibernation, a problem expected to start with)
        cases = [
            ("success", wake(), 0, True, 300, False, None),
            ("first failure: 1 min", wake(forced=60, sleep=60, backoff=1), 0, False, 300, False, None),
            ("fourth failure: 8 min", wake(read=3, forced=480, sleep=480, backoff=4), 3, False, None,
             False, None),
            ("the counter stops at 10", wake(read=10, forced=30720, sleep=30720, backoff=10), 10,
             False, None, False, None),
            ("success after failures", wake(read=6, sleep=900), 6, True, 900, False, None),
            ("failure that does not back off", wake(sleep=60), 0, False, None, False,
             "back-off counter 0 after the wake after a failed session, expected 1"),
            ("success that backs off", wake(forced=60, sleep=60, backoff=1), 0, True, 300, False,
             "back-off counter 1 after the wake after a session the server took, expected 0"),
            ("counter skips a step", wake(read=2, forced=480, sleep=480, backoff=4), 2, False, None,
             False, "back-off counter 4 after the wake after a failed session, expected 3"),
            ("the plan's sleep not kept", wake(sleep=60), 0, True, 300, False,
             "sleep 60 s with back-off counter 0, expected 300 s"),
            ("the forced sleep not slept", wake(forced=60, sleep=60, backoff=1, nxt=300), 0, False,
             None, False, "slept 300 s, the firmware asked for 60 s"),
            ("a sleep beyond the wake count", wake(sleep=200000, nxt=131071), 0, True, 200000, False,
             None),
            ("a negative sleep ends at the maximum", wake(sleep=-5, nxt=131071), 0, True, -5, False,
             None),
            ("counter misread: counts as 2", wake(read=2, forced=240, sleep=240, backoff=3,
                                                  extra="ERROR: i2c_if:172:: Could not read backoff: 1\r\n"),
             5, False, None, False, None),
            ("counter read wrong", wake(read=2, forced=240, sleep=240, backoff=3), 5, False, None,
             False, "read back-off counter 2, the co-processor held 5"),
            ("the counter not written", wake(forced=60, sleep=60, backoff=0), 0, False, None, False,
             "the co-processor holds back-off 0, the firmware chose 1"),
            ("its write failed", wake(forced=60, sleep=60, backoff=0,
                                      extra="ERROR: i2c_if:245:: Could not write backoff: 1\r\n"),
             0, False, None, False, None),
            ("a watchdog restart", wake(end="watchdog"), 0, True, 300, False,
             "ended in a watchdog restart though the chip takes hibernation requests"),
            ("refused hibernation", wake(end="watchdog"), 0, True, 300, True, None),
            ("halted", wake(end="halted"), 0, True, 300, False,
             "ended in halted, not in hibernation"),
        ]
        for name, w, before, success, plan_sleep, refused, problem in cases:
            with self.subTest(name):
                problems = soaklib.check_wake(w, before, "hibernate", success, plan_sleep, refused)
                if problem is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(problems and problems[0].startswith(problem), problems)

    def test_reset_cause_follows_the_last_ending(self):
        self.assertEqual(soaklib.check_wake(wake(cause=1), 0, "watchdog", True, 300, False), [])
        problems = soaklib.check_wake(wake(cause=16), 0, "watchdog", True, 300, False)
        self.assertEqual(problems, ["reset cause 16 after a watchdog, expected 1"])


class TagChecks(unittest.TestCase):
    def test_written_downloads_and_stray_writes(self):
        before = bytes(range(256)) * 8
        record = bytes([0xA5]) * 88
        d = {"kind": "network"}
        expected, free = soaklib.written(before, d, record)
        tag = bytearray(expected)
        tag[12 * 16 + 90] = 0  # in the last block the record touches
        self.assertTrue(soaklib.same_in(bytes(tag), expected, free))
        tag[18 * 16] ^= 1  # a block after it
        self.assertFalse(soaklib.same_in(bytes(tag), expected, free))
        image = bytes([0x3C]) * 2048
        expected, free = soaklib.written(before, {"kind": "nfc"}, image)
        tag = bytearray(expected)
        tag[10] = tag[11] = 0xFF  # the static lock bytes of block 0
        tag[56 * 16 + 15] = 0x30  # the tag's configuration
        self.assertTrue(soaklib.same_in(bytes(tag), expected, free))
        tag[3] ^= 1  # the serial number
        self.assertFalse(soaklib.same_in(bytes(tag), expected, free))


class StoredReports(unittest.TestCase):
    def test_every_report_taken_is_stored_once(self):
        def post(i, status=200):
            return (i, "POST", "logs", status, None)
        plan = (9, "GET", "action-plan", 206, None)
        posting, quiet = "Posting logs\r\n", "Get Action List\r\n"
        cases = [
            # what, the server's requests, the bodies it stored, the wakes' consoles, problems
            ("taken and stored", [post(1), plan, post(2)], ["a", "b"], [posting, posting], []),
            ("one refused, not stored", [post(1), post(2, 500)], ["a"], [posting, posting], []),
            ("taken, not stored", [post(1), post(2)], ["a"], [posting, posting],
             ["the server took 2 telemetry reports and stored 1"]),
            ("the same report sent twice", [post(1), post(2)], ["a", "a"], [posting, quiet],
             ["the server got 2 telemetry reports from 1 wakes that posted one"]),
            ("a wake that posts twice", [post(1), post(2)], ["a", "b"], [posting * 2],
             ["wake 1 posted its telemetry 2 times",
              "the server got 2 telemetry reports from 1 wakes that posted one"]),
        ]
        for what, requests, bodies, consoles, problems in cases:
            with self.subTest(what):
                soak = soaklib.Soak(1, 1, pathlib.Path("unused"), SIM, False)
                self.assertEqual(soak.check_stored(requests, bodies, consoles), problems)


class FailingWindow(unittest.TestCase):
    def test_a_failure_is_kept_with_its_scenario_and_a_rerun(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A simulator whose runs leave a byte of the tag changed.
            stray = pathlib.Path(tmp) / "stray-sim"
            stray.write_text(
                "#!/usr/bin/python3\nimport subprocess, sys\n"
                f"rc = subprocess.call([{SIM!r}] + sys.argv[1:])\n"
                "state = sys.argv[sys.argv.index('--state') + 1] + '/nfc_tag.bin'\n"
                "data = bytearray(open(state, 'rb').read())\ndata[1500] ^= 0x40\n"
                "open(state, 'wb').write(data)\nsys.exit(rc)\n")
            stray.chmod(0o755)
            keep = pathlib.Path(tmp) / "run"
            r = soak("--seed", 3, "--wakes", 5, "--sim", stray, "--keep", keep)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("FAILED in window 0 (no fault, 5 wakes):", r.stdout)
            self.assertIn("the tag changed, in a window that served nothing it was sent", r.stdout)
            window = keep / "windows" / "0000"
            self.assertIn(f"scenario: {window}/window.scn", r.stdout)
            self.assertIn(f"rerun the window: sh {window}/rerun.sh", r.stdout)
            self.assertIn("set nfc.image", (window / "window.scn").read_text())
            rerun = subprocess.run(["sh", str(window / "rerun.sh")], capture_output=True, text=True,
                                   env=dict(os.environ, SENSOR_SIM=SIM), timeout=120)
            self.assertEqual(rerun.returncode, 0, rerun.stderr)
            self.assertIn("wake 5: reset cause 16", rerun.stderr)
            self.assertNotIn("backoff 1", rerun.stderr)


class CommandLine(unittest.TestCase):
    def test_mistakes(self):
        with tempfile.TemporaryDirectory() as tmp:
            (pathlib.Path(tmp) / "busy").mkdir()
            (pathlib.Path(tmp) / "busy" / "file").write_text("x")
            cases = [
                (["--wakes", 5], 2, "soak: the following arguments are required: --seed"),
                (["--seed", 1, "--wakes", 0], 5, "soak: wakes 0 is out of range"),
                (["--seed", "x", "--wakes", 5], 2, "soak: argument --seed: seed 'x' is not a number"),
                (["sensor", "--seed", 1, "--wakes", 5, "--sim", f"{tmp}/none"], 3,
                 f"soak: {tmp}/none: no sensor-sim there"),
                (["--seed", 1, "--wakes", 5, "--sim", SIM, "--keep", f"{tmp}/busy"], 2,
                 f"soak: {tmp}/busy: exists and is not an empty folder"),
            ]
            for args, code, message in cases:
                with self.subTest(args=args):
                    r = soak(*args)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertNotIn("Traceback", r.stderr)

    def test_extractor_goes_to_its_own_module(self):
        r = soak("extractor", "--help")
        if (ROOT / "tools" / "soak_extractor.py").exists():
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("--seed", r.stdout)
        else:
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, "soak: the extractor soak is not in this tree yet "
                                       "(tools/soak_extractor.py)\n")

    def test_help_and_version(self):
        r = soak("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("tools/soak [sensor] --seed S --wakes N [--keep DIR]", r.stdout)
        self.assertRegex(soak("--version").stdout, r"^soak \d+\.\d+\.\d+\.\d+\n$")


if __name__ == "__main__":
    SIM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
