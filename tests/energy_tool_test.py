#!/usr/bin/python3
"""tools/energy on the file of a short simulated run: its tables add up to
the run's charge, it draws PNG and SVG plots, and refuses bad input with a
message instead of a traceback."""
import csv
import io
import json
import pathlib
import re
import subprocess
import sys
import tempfile

SIM, TOOLS = sys.argv[1], pathlib.Path(sys.argv[2])
ENERGY = str(TOOLS / "energy")


def run(*args):
    return subprocess.run(["/usr/bin/python3", ENERGY, *args], capture_output=True, text=True)


def check(cond, what):
    if not cond:
        print(f"FAILED: {what}", file=sys.stderr)
        sys.exit(1)


with tempfile.TemporaryDirectory() as tmp:
    tmp = pathlib.Path(tmp)
    data = tmp / "run.json"
    # No network: a power-on and wakes that back off.
    subprocess.run([SIM, "--state", str(tmp / "device"), "--wakes", "4", "--no-trace",
                    "--energy", str(data)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    doc = json.loads(data.read_text())
    total = sum(w["charge_mc"] for w in doc["wakes"])

    r = run(str(data), "--out", str(tmp / "plot.png"), "--wake", "2")
    check(r.returncode == 0, f"plot run: {r.stderr}")
    lines = r.stdout.splitlines()
    by_state = {l.split()[0]: float(l.split()[3]) for l in lines
                if l.split() and l.split()[0] in doc["currents_ma"]}
    check(set(by_state) == set(doc["currents_ma"]), f"a row for every state: {r.stdout}")
    check(abs(sum(by_state.values()) - total) < 0.01, "the states add up to the run's charge")
    kinds = [l for l in lines if l.startswith(("power-on", "back-off"))]
    check(len(kinds) == 2, f"a row for each kind of wake: {r.stdout}")
    check(kinds[0].split()[1] == "3" and kinds[1].split()[1] == "1",
          "kinds sorted by charge, with their wake counts")
    check((tmp / "plot.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", "a PNG file")

    r = run(str(data), "--out", str(tmp / "plot.svg"))
    svg = (tmp / "plot.svg").read_text()
    check(r.returncode == 0 and "<svg" in svg, "an SVG file")
    # The states of the wake's current by name and current, the run's
    # average and the charge so far. A run without network scans (55 mA).
    for label in ("cpu (18 mA)", "scan (55 mA)", "run average", "charge of the wake so far",
                  "charge of the run so far", "mC a wake", "charge of the run by state"):
        check(label in svg, f"the plot shows {label!r}")
    check(f"average {doc['run']['average_ua']:.2f} µA" in lines[0], f"µA: {lines[0]}")

    # The same figures as JSON; a battery of half the capacity lasts half as long.
    full = json.loads(run(str(data), "--json").stdout)
    half = json.loads(run(str(data), "--json", "--battery-mah", str(doc["battery_mah"] / 2)).stdout)
    check(abs(sum(s["charge_mc"] for s in full["states"]) - total) < 1e-6, "JSON states add up")
    check([(k["kind"], k["wakes"]) for k in full["kinds"]] == [("back-off", 3), ("power-on", 1)],
          f"JSON kinds: {full['kinds']}")
    check(abs(full["battery_days"] - doc["run"]["battery_days"]) < 0.5, "the run's battery days")
    check(abs(half["battery_days"] * 2 - full["battery_days"]) < 1e-6 and
          half["battery_mah"] == doc["battery_mah"] / 2, "--battery-mah")

    # One CSV line a wake; its states add up to its charge, the last line's
    # run charge is the run's.
    rows = list(csv.DictReader(io.StringIO(run(str(data), "--csv").stdout)))
    check([int(r["wake"]) for r in rows] == [w["wake"] for w in doc["wakes"]], "a line a wake")
    for r, w in zip(rows, doc["wakes"]):
        states = sum(float(r[f"{s}_mc"]) for s in doc["currents_ma"])
        check(abs(states - float(r["charge_mc"])) < 1e-3 and r["kind"] == w["kind"],
              f"wake {w['wake']}: {r}")
    check(abs(float(rows[-1]["run_charge_mc"]) - total) < 1e-3, "the run's charge so far")

    (tmp / "bad.json").write_text('{"wakes": [{"wake": 1}], "currents_ma": {"cpu": 1}}')
    (tmp / "text.json").write_text("wake 1: reset cause 0\n")
    # The exit codes of every host tool: 2 usage, 3 missing file, 4 wrong kind, 5 range.
    for args, code, message in [([str(tmp / "missing.json")], 3, "no such file"),
                                ([str(data), "--json", "--csv"], 2, "not allowed with"),
                                ([str(data), "--battery-mah", "0"], 5, "out of range"),
                                ([str(tmp / "text.json")], 4, "not a JSON file"),
                                ([str(tmp / "bad.json")], 4, "not a sensor-sim energy file"),
                                ([str(data), "--out", str(tmp / "plot.jpg")], 2, ".png or an .svg"),
                                ([str(data), "--wake", "9"], 5, "no wake 9"),
                                ([str(data), "--out", str(tmp / "no" / "plot.png")], 3, "no such file")]:
        r = run(*args)
        check(r.returncode == code and r.stderr.splitlines()[-1].startswith("energy: ")
              and message in r.stderr
              and "Traceback" not in r.stderr, f"{args}: {r.returncode} {r.stderr}")
    r = run("--version")
    check(r.returncode == 0 and re.fullmatch(r"energy \d+\.\d+\.\d+\.\d+\n", r.stdout),
          "--version as the other tools give it")
print("ok")
