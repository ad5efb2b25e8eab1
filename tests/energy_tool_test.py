#!/usr/bin/python3
"""tools/energy on the file of a short simulated run: its tables add up to
the run's charge, it draws PNG and SVG plots, and refuses bad input with a
message instead of a traceback."""
import json
import pathlib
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
    check(r.returncode == 0 and "<svg" in (tmp / "plot.svg").read_text(), "an SVG file")

    (tmp / "bad.json").write_text('{"wakes": [{"wake": 1}], "currents_ma": {"cpu": 1}}')
    (tmp / "text.json").write_text("wake 1: reset cause 0\n")
    # The exit codes of every host tool: 2 usage, 3 missing file, 4 wrong kind, 5 range.
    for args, code, message in [([str(tmp / "missing.json")], 3, "No such file"),
                                ([str(tmp / "text.json")], 4, "not a JSON file"),
                                ([str(tmp / "bad.json")], 4, "not a sensor-sim energy file"),
                                ([str(data), "--out", str(tmp / "plot.jpg")], 2, ".png or an .svg"),
                                ([str(data), "--wake", "9"], 5, "no wake 9"),
                                ([str(data), "--out", str(tmp / "no" / "plot.png")], 3, "No such file")]:
        r = run(*args)
        check(r.returncode == code and r.stderr.startswith("energy: ") and message in r.stderr
              and "Traceback" not in r.stderr, f"{args}: {r.returncode} {r.stderr}")
    r = run("--version")
    check(r.returncode == 0 and r.stdout.startswith("energy "), "--version")
print("ok")
