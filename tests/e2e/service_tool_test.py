#!/usr/bin/python3
"""End to end: tools/service writes a network record into a simulated sensor
over the pseudo-terminal of a real-time power-on; the next wake decodes the
record and joins the network it names. First, the tool's own refusals and
time-outs, against a record it cannot send and a device that says no."""
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import threading
import time
import tty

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


def service(*args, timeout=30):
    return subprocess.run([f"{TOOLS}/service", *args], capture_output=True, text=True,
                          timeout=timeout)


def refusing_device(master):
    """Prompts until the tool answers with the sync (opening the line flushes
    what arrived before, and a loaded machine may take a while to start the
    tool), acknowledges it and refuses the file header."""
    got = b""
    deadline = time.monotonic() + 30
    while b"\x55" not in got and time.monotonic() < deadline:
        os.write(master, b"Sync Modus\r\n")
        if select.select([master], [], [], 0.5)[0]:
            got += os.read(master, 64)
    if b"\x55" not in got:
        return
    got = got[got.index(b"\x55"):]
    os.write(master, b"\x01")
    while len(got) < 8:  # sync, header and file header
        got += os.read(master, 64)
    os.write(master, b"\xf1ERROR: uart_if:1:: bad filetype: \r\n")


with tempfile.TemporaryDirectory() as tmp:
    big = os.path.join(tmp, "big.bin")
    with open(big, "wb") as f:
        f.write(bytes(254))
    r = service("--port", "/dev/null/none", "write-record", big)
    if r.returncode != 5 or "at most 253 bytes" not in r.stderr:
        fail("a record past the console buffer is not refused before the line opens", r.stderr)

    small = os.path.join(tmp, "small.bin")
    with open(small, "wb") as f:
        f.write(bytes(40))
    master, slave = pty.openpty()
    r = service("--port", os.ttyname(slave), "--wait", "0.5", "write-record", small)
    if r.returncode != 1 or 'no "Sync Modus"' not in r.stderr:
        fail("a silent device is not reported", r.stderr)

    tty.setraw(slave)  # no echo of the prompts back to the stand-in
    device = threading.Thread(target=refusing_device, args=(master,), daemon=True)
    device.start()
    r = service("--port", os.ttyname(slave), "--wait", "10", "write-record", small)
    if r.returncode != 1 or "refused the file: ERROR: uart_if:1:: bad filetype:" not in r.stderr:
        fail("a refusal is not reported with the device's message", r.stdout, r.stderr)
    os.close(slave)
    os.close(master)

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
# `info` on a power-on: the port from SERVICE_PORT, the options after the
# command; the version the application's banner names, which is the build's.
with tempfile.TemporaryDirectory() as tmp:
    sim = subprocess.Popen([SENSOR_SIM, "--state", os.path.join(tmp, "device"), "--power-on",
                            "--wakes", "1", "--realtime", "--pty"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        m = re.search(r"console on (\S+)", sim.stderr.readline())
        if not m:
            fail("sensor-sim printed no terminal")
        tool = subprocess.run([f"{TOOLS}/service", "info", "--wait", "30", "--quiet"],
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, SERVICE_PORT=m.group(1)))
        sim.communicate(timeout=120)
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.wait()
    version = subprocess.run(["/usr/bin/python3", f"{TOOLS}/toolcli.py", "--version", "x"],
                             capture_output=True, text=True, check=True).stdout.split()[1]
    if tool.returncode != 0 or f"running software: {version} (sensor hw2.5)" not in tool.stdout:
        fail("info did not read the running version", tool.stdout, tool.stderr)
    if "MSP firmware: 0.10.5.4" not in tool.stdout or ("staged image: none waiting for extraction (the application started)"
                                                not in tool.stdout):
        fail("info did not say the MSP's version and what it cannot read", tool.stdout)
print("ok")
