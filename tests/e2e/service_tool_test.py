#!/usr/bin/python3
"""End to end: tools/service writes a network record into a simulated sensor
over the pseudo-terminal of a real-time power-on; the next wake decodes the
record and joins the network it names."""
import os
import re
import subprocess
import sys
import tempfile
import time

SENSOR_SIM, TOOLS = sys.argv[1], sys.argv[2]
KEY = "11" * 32
IV = "22" * 16


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True)


def fail(why, *texts):
    print(f"FAIL: {why}")
    for t in texts:
        print(t)
    sys.exit(1)


with tempfile.TemporaryDirectory() as tmp:
    tag, record, scenario = (os.path.join(tmp, n) for n in ("tag.bin", "rec.bin", "device.scn"))
    state = os.path.join(tmp, "device")
    # The device's tag holds its key and an older record; the service record
    # names another network, which is the one in reach.
    run(f"{TOOLS}/netrecord", "tag", "--serial", "0a0b0c0d0e0f", "--ssid", "OldNet",
        "--passphrase", "old-passphrase", "--key", KEY, "--iv", IV, "-o", tag)
    run(f"{TOOLS}/netrecord", "record", "--ssid", "ServiceNet", "--passphrase", "service-pass",
        "--key", KEY, "--iv", IV, "-o", record)
    with open(scenario, "w") as f:
        f.write("set nfc.image tag.bin\nset ap ServiceNet security=wpa2 passphrase=service-pass\n")

    sim = subprocess.Popen([SENSOR_SIM, "--state", state, "--scenario", scenario, "--power-on",
                            "--wakes", "1", "--realtime", "--pty"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        first = sim.stderr.readline()
        m = re.search(r"console on (\S+)", first)
        if not m:
            fail("sensor-sim printed no terminal", first)
        tool = subprocess.run([f"{TOOLS}/service", "--port", m.group(1), "--wait", "30",
                               "write-record", record],
                              capture_output=True, text=True, timeout=60)
        _, sim_err = sim.communicate(timeout=120)
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.wait()
    if tool.returncode != 0:
        fail(f"tools/service exit status {tool.returncode}", tool.stdout, tool.stderr)
    if "File has been correctly written (size" not in tool.stdout:
        fail("the tool did not report the device's confirmation", tool.stdout)
    if sim.returncode != 0:
        fail(f"sensor-sim exit status {sim.returncode}", sim_err)

    with open(os.path.join(state, "nfc_tag.bin"), "rb") as f:
        f.seek(12 * 16)
        stored = f.read(os.path.getsize(record))
    with open(record, "rb") as f:
        if stored != f.read():
            fail("the tag does not hold the record from block 12")

    # The next wake, in virtual time, decodes the record and joins its network.
    nxt = subprocess.run([SENSOR_SIM, "--state", state, "--wakes", "1", "--no-trace"],
                         capture_output=True, text=True, timeout=60)
    console = nxt.stdout
    for line in ("Hibernate exit", "Trying to connect to 'ServiceNet'",
                 "Successfully connected to Wi-Fi network 'ServiceNet'."):
        if line not in console:
            fail(f"the next wake did not show {line!r}", console)
    if "OldNet" in console or "using default values" in console:
        fail("the next wake did not use the service record", console)
print("ok")
