#!/usr/bin/python3
"""tools/fleet: what its comparison of a device's scenario with its wakes and
server.db counts as reported, as allowed by the firmware's rules and as lost
(small made-up cases), and a small fleet run against the development server
with an outage and server restarts, which loses nothing.

Usage: fleet_test.py SENSOR_SIM   (prints "ok" at the end; exit status 1 on a failure)
"""
import importlib.machinery
import json
import pathlib
import subprocess
import sys
import tempfile
import types
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
FLEET = ROOT / "tools" / "fleet"
SIM = None
S = 1_000_000


def load_fleet():
    """tools/fleet as a module (its file has no .py to import it by)."""
    module = types.ModuleType("fleet")
    module.__file__ = str(FLEET)
    importlib.machinery.SourceFileLoader("fleet", str(FLEET)).exec_module(module)
    return module


fleet = load_fleet()


def device(presence=(), measures=(), power_on_s=100):
    d = fleet.Device.__new__(fleet.Device)
    d.index, d.serial, d.power_on_s = 0, "04f1ee00000000", power_on_s
    d.presence, d.measures = list(presence), list(measures)
    return d


def wake(start_s, *replies, refused=(), faults=()):
    """A wake on the fleet's clock: replies as (second, resource, status)."""
    return {"start": start_s * S,
            "replies": [(t * S, "POST" if r != "action-plan" else "GET", r, st)
                        for t, r, st in replies],
            "refused_connections": [t * S for t in refused], "faults": list(faults)}


def session(start_s, presence=True):
    """A wake whose session went through: presence post (when there is one
    to make), plan, telemetry."""
    replies = [(start_s + 1, "presence-status", 200)] if presence else []
    return wake(start_s, *replies, (start_s + 2, "action-plan", 206), (start_s + 3, "logs", 200))


def down(start_s):
    return wake(start_s, refused=[start_s + 6])


class CheckDeviceTest(unittest.TestCase):
    # The outage on the fleet's clock: 1000 s to 2000 s; the device is
    # powered on at 100 s, so its own second t is the fleet's t + 100.
    OUTAGE = (1000 * S, 1000 * S)

    def check(self, d, wakes, presence=(), posts=None, telemetry=None, repeated=(), twice=0):
        acknowledged = sum(1 for w in wakes for r in w["replies"]
                           if r[2] == "presence-status" and r[3] == 200)
        stored = {"presence": list(presence),
                  "presence posts": acknowledged if posts is None else posts,
                  "telemetry": [0] * (sum(1 for w in wakes for r in w["replies"]
                                          if r[2] == "logs" and r[3] == 200)
                                      if telemetry is None else telemetry),
                  "repeated presence": list(repeated), "duplicate telemetry": twice}
        return fleet.check_device(d, wakes, stored, self.OUTAGE, 10000 * S)

    def expect(self, cases, field):
        """Runs a table of cases: what, the device's changes or measurements
        (field), wakes, what server.db holds (the presence rows, or a dict of
        check's arguments), counts expected, a problem expected (None: no
        problem)."""
        for what, items, wakes, stored, counts, problem in cases:
            with self.subTest(what):
                stored = stored if isinstance(stored, dict) else {"presence": stored}
                got, problems = self.check(device(**{field: items}), wakes, **stored)
                for k, v in counts.items():
                    self.assertEqual(got[k], v, k)
                if problem is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any(problem in p for p in problems), problems)

    def test_presence_changes(self):
        cases = [
            # what, changes (device seconds), wakes, stored (present, since), counts, problem
            ("reported when it happens", [(400, True)], [session(500)], [(True, 400)],
             {"presence reported": 1}, None),
            ("an absent state reported 3 s later", [(400, False)], [session(500)], [(False, 403)],
             {"presence reported": 1}, None),
            ("not stored though the device reached the server", [(400, True)], [session(500)],
             [], {}, "presence present at 8m20s was not stored"),
            ("stored with another time", [(400, True)], [session(500)], [(True, 401)], {},
             "was not stored"),
            # Changed at 1200 and 1400 (fleet), the server out of reach until
            # 2100: only the later state can reach it.
            ("superseded during the outage", [(1100, True), (1300, False)],
             [down(1200), down(1400), session(2100)], [(False, 1303)],
             {"presence superseded": 1, "presence reported": 1}, None),
            ("the state at the return lost", [(1100, True), (1300, False)],
             [down(1200), down(1400), session(2100)], [(True, 1100)], {},
             "presence absent at 23m20s was not stored"),
            ("after the device's last contact", [(4000, True)], [session(500)], [],
             {"presence pending": 1}, None),
            ("a state no change explains", [], [session(500)], [(True, 77)], {},
             "holds presence present since 77 that no change explains"),
            ("the power-on's state, read again in back-off", [], [session(500)],
             [(False, 0), (False, 3)], {}, None),
        ]
        self.expect(cases, "presence")

    def test_due_measurements_and_telemetry(self):
        cases = [
            ("reported by the wake it causes", [400], [session(500)], {}, {"measurements reported": 1},
             None),
            ("due while the server is down", [1100], [down(1200), session(2100)], {},
             {"measurements unreachable": 1}, None),
            ("the wake reached the server but posted no report", [400],
             [wake(500, (501, "presence-status", 200), (502, "action-plan", 206))], {}, {},
             "the measurement due at 8m20s was not reported"),
            ("after the run's end", [20000], [session(500)], {}, {"measurements pending": 1}, None),
            ("a report acknowledged but not stored", [], [session(500), session(800)],
             {"telemetry": 1}, {}, "2 telemetry reports acknowledged, 1 in server.db"),
            ("a presence post acknowledged but not stored", [], [session(500)], {"posts": 0}, {},
             "1 presence reports acknowledged, 0 in server.db"),
        ]
        self.expect(cases, "measures")

    def test_reports_stored_twice(self):
        # Present since 400 (the device's seconds), reported at 500 (fleet);
        # the server down from 1000 to 2000.
        changes = [(300, True)]
        cases = [
            # what, wakes, the clocks of the posts that stored the state again, problem
            ("by the first session after failed ones", [session(500), down(1200), session(2100)],
             {"repeated": [2001]}, {"presence repeated after back-off": 1}, None),
            ("by a session after one that went through", [session(500), session(800)],
             {"repeated": [701]}, {"duplicate presence": 1},
             "a presence state was stored again by the post at 13m21s"),
            ("a telemetry report", [session(500), session(800)], {"twice": 1},
             {"duplicate telemetry": 1}, "1 telemetry reports stored twice"),
        ]
        self.expect([(what, changes, wakes, dict(stored, presence=[(True, 300)]), counts, problem)
                     for what, wakes, stored, counts, problem in cases], "presence")

    def test_what_the_server_must_answer(self):
        cases = [
            ("refused while up", [session(500), down(2500)],
             ["at 41m46s: no connection, with the server up"]),
            ("a wake that tried no connection", [wake(500)],
             ["the wake at 8m20s did not try to reach the server"]),
            # Its connection is tried a few seconds after its start.
            ("a wake begun just before the outage", [wake(998, refused=[1004])], []),
            ("a refusal", [wake(500, (501, "action-plan", 400))],
             ["at 8m21s: GET action-plan answered 400"]),
            ("no reply in time", [wake(500, (501, "action-plan", 206), (503, "logs", 200),
                                       faults=[(502 * S, "http: POST /x: no reply in time")])],
             ["at 8m22s: http: POST /x: no reply in time"]),
            # A connection begun in the outage's last seconds ends after it.
            ("its time-out just after the outage", [wake(1998, refused=[2004])], []),
        ]
        for what, wakes, problems in cases:
            with self.subTest(what):
                self.assertEqual(sorted(self.check(device(), wakes)[1]), sorted(problems))

    def test_the_trace_gives_the_wakes_on_the_fleets_clock(self):
        trace = "\n".join([
            "# time [s]  what",
            "    300.000000 ---- start 2, reset cause 16",
            "    303.381700 ---- http: connecting to api.presence.test at 127.0.0.1:4",
            "    303.481700 ---- http: connected to api.presence.test, TLSv1.2 TLS-ECDHE-RSA-WITH-"
            "AES-256-GCM-SHA384, full handshake with a ticket (2 round trips, 4188 bytes)",
            "    303.841400 ---- http: POST /api/devices/04f1ee00000000/presence-status -> 200, 0 "
            "body bytes",
            '    303.900000 uart0 tx "http: GET /api/devices/04f1ee00000000/logs -> 500, "',
            "    303.994400 ---- http: GET /api/devices/04f1ee00000000/action-plan: no reply in time",
            "    600.000000 ---- start 3, reset cause 16",
            "    605.000000 ---- http: no connection to 127.0.0.1:4",
            "    605.100000 ---- http: connected to api.presence.test, TLSv1.2 TLS-ECDHE-RSA-WITH-"
            "AES-256-GCM-SHA384, session resumed with a session ID (1 round trips, 724 bytes)",
        ])
        wakes = fleet.read_trace(trace, 10 * S)
        self.assertEqual([w["start"] for w in wakes], [310 * S, 610 * S])
        self.assertEqual(wakes[0]["replies"], [(313841400, "POST", "presence-status", 200)])
        self.assertEqual(len(wakes[0]["faults"]), 1)
        self.assertEqual(wakes[1]["refused_connections"], [615 * S])
        self.assertEqual([w["handshakes"] for w in wakes],
                         [[(313481700, False)], [(615100000, True)]])

    def test_a_run_in_steps_sees_each_item_once(self):
        # The scenario of a run that starts at the device's clock: what is
        # still to come, timed from the start; a server down at the start
        # is down from it.
        d = device(presence=[(400, True), (900, False)], measures=[700])
        d.created, d.clock_us = True, 600 * S
        outage = (500 * S, 2000 * S)  # the device's 400 s to 2400 s
        self.assertEqual(fleet.step_scenario(d, outage, "tag.bin").splitlines(), [
            "at 0us server api.presence.test down", "at 100000000us measure",
            "at 300000000us presence absent", "at 1800000000us server api.presence.test up"])
        d.clock_us = 2400 * S
        self.assertEqual(fleet.step_scenario(d, outage, "tag.bin").splitlines(),
                         ["at 0us server api.presence.test up"])


class FleetRunTest(unittest.TestCase):
    def test_a_small_fleet_with_an_outage_and_server_restarts_loses_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            keep = pathlib.Path(tmp) / "fleet"
            r = subprocess.run(["/usr/bin/python3", str(FLEET), "--devices", "8", "--for", "3h",
                                "--outage", "1h+20m", "--seed", "5", "--jobs", "4", "--step", "15m",
                                "--restart-server", "50m",
                                "--sim", SIM, "--keep", str(keep), "--json"],
                               capture_output=True, text=True, timeout=600)
            self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
            report = json.loads(r.stdout)
            self.assertEqual(report["problems"], [])
            c, f = report["counts"], report["figures"]
            # The seed gives each kind of case at least once.
            self.assertGreater(c["presence reported"], 0)
            self.assertGreater(c["measurements reported"], 0)
            self.assertGreater(c["measurements unreachable"], 0)
            self.assertGreater(f["refused connections"], 0)
            # Sessions are resumed, and a restarted server (new ticket keys)
            # costs each device a full handshake, in a wake that succeeds.
            self.assertEqual(len(report["server restarts"]), 3)
            self.assertGreater(c["handshakes resumed"], c["handshakes"] / 2)
            self.assertGreaterEqual(c["handshakes"] - c["handshakes resumed"],
                                    8 * (len(report["server restarts"]) + 1))
            self.assertEqual(c["duplicate presence"] + c["duplicate telemetry"], 0)
            # Every request the devices saw answered is in the server's log.
            statuses = {int(k): v for k, v in report["server statuses"].items()}
            self.assertEqual(statuses.get(200, 0) + statuses.get(206, 0), f["requests"])
            # Every device is back within the back-off it reached: 20 minutes
            # of failures take the counter to 5 at most (1+2+4+8 minutes),
            # whose 16 minutes plus a plan's 300 s bound the wait.
            delays = report["first after outage"]
            self.assertEqual(len(delays), 8)
            self.assertLessEqual(max(delays.values()), 16 * 60 + 300)
            # Each device's whole scenario is kept to run it alone.
            self.assertEqual(len(list((keep / "scenarios").glob("04f1ee*[0-9].scn"))), 8)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: fleet_test.py SENSOR_SIM")
    SIM = sys.argv.pop(1)
    result = unittest.main(exit=False, verbosity=1).result
    if not result.wasSuccessful():
        sys.exit(1)
    print("ok")
