"""The sensor soak: one simulated device run through many wakes against the
development server, with faults drawn from a seed and switched on and off
window by window, and every wake checked.

A window is one sensor-sim run of a few wakes with one set of faults (its
scenario file, the plans the server answers with, the downloads it serves).
Each window starts by undoing what the one before set up, so a fault lasts
exactly its window. After each window the soak reads what the device printed
wake by wake, the simulator's summary line of every wake, what the server
recorded, the tag and the co-processor's memory, and checks:

- every wake ended in hibernation, or in a watchdog restart where the chip
  refused to hibernate;
- the back-off: the counter the firmware read (2 when the read failed), the
  counter after the wake (0 after a session that reached the server and had
  its report taken, one more up to 10 otherwise) and the sleep it chose (the
  plan's after a success, the back-off schedule's otherwise) and slept;
- the tag holds the image it held or what the soak's server had it write
  (a good record after its trial, a good tag image), never a refused
  download; the co-processor's memory is unchanged;
- the first wake after a fault window ends is back on the server;
- the server refused nothing the device sent;
- the server's and the simulator's memory stay bounded.
"""
import hashlib
import json
import os
import pathlib
import random
import re
import shlex
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOLS = ROOT / "tools"
CERTS = TOOLS / "dev-certs"

HOST = "api.presence.test"
SSID = "SoakNet"
PASSPHRASE = "soak-passphrase-1"
SERIAL = "5a0a00000001"
SERIAL_PATH = "04" + SERIAL
API_KEY = "soak-device-key1"
KEY = "11" * 32
CLOCK0 = 1700000000

# Minutes of forced sleep by back-off counter: 1, 2, 4 ... 512.
BACKOFF_MINUTES = [0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512]
BACKOFF_MAX = 10
# The wake count is 32-bit in 32.768 kHz ticks: 131 071 s at most.
MAX_SLEEP_S = 131071

# The tag's memory: 128 blocks of 16 bytes; blocks 56 and 57 are the tag's
# own configuration and 58-63 its session registers, which a whole image
# does not set; the network record sits from block 12.
TAG_SIZE = 2048
RECORD_OFFSET = 12 * 16
IMAGE_AREAS = [(16, 56 * 16), (64 * 16, TAG_SIZE)]

SUMMARY = re.compile(r"wake (\d+): reset cause (\d+), next wake in (\d+) s, backoff (\d+) "
                     r"\((\w+) at ([\d.]+) s\), awake ([\d.]+) s")


class SoakError(Exception):
    """The soak itself could not run (a tool missing, a server that does not
    start): not a finding about the firmware."""


# --- what a window can be -------------------------------------------------

def plan(sleep, ids=()):
    return json.dumps({"sleepDuration": sleep, "actionIds": list(ids)}, separators=(",", ":"))


# Plans a good server sends; the sleeps include one beyond the wake count's
# range (the device sleeps its maximum).
GOOD_SLEEPS = [60, 300, 300, 900, 3600, 200000]
GOOD_ACTIONS = [(), (), (5,), (6,), (9,), (10,), (13,), (16,), (8,), (10, 16), (5, 6, 10)]

# Replies that are not a plan: (line, what the device must make of it).
# "fail": the plan request fails; an integer: the sleep if the device takes it
# (whether it does is the firmware's choice).
BAD_PLANS = [
    ("not a plan at all", "fail"),
    ('{"actionIds":[5]}', "fail"),
    ('{"sleepDuration":300}', "fail"),
    ("!status 500 " + plan(300), "fail"),
    ("!status 404 no such device", "fail"),
    ("!status 301 " + plan(300), "fail"),
    ("!empty", "fail"),
    ("!drop", "fail"),
    ("!partial bytes_0-9/100 " + plan(300), "fail"),
    ('{"sleepDuration":300,"actionIds":[', 300),
    ('{"sleepDuration":"300","actionIds":[]}', 300),
    ('{"sleepDuration":300,"actionIds":"five"}', 300),
    ('{"sleepDuration":300,"actionIds":[5,5,5,5,5,5,5,5,5,5,5,5]}', 300),
    ('{"sleepDuration":-5,"actionIds":[]}', -5),
    ("!chunked " + plan(300), 300),
    ("!close " + plan(300), 300),
]

# Replies to the device's POSTs that fail them.
BAD_POST_REPLIES = ["!status 500 oops", "!status 400 no", "!drop"]

# The faults of a window: name -> scenario lines. Every window's scenario
# starts with RESET, which undoes them all.
RESET = [
    f"set ap {SSID} security=wpa2 passphrase={PASSPHRASE} up=1",
    "at 0 dhcp 150",
    "set power.state-result 0",
    "set climate.present present",
    "at 0 climate ready",
    "at 0 i2c silent 0x4B off",
    "at 0 i2c silent 0x44 off",
    "at 0 i2c timeout 0x4B 0",
    "at 0 i2c timeout 0x44 0",
    "at 0 hibernation works",
    f"set server.delay {HOST} 0",
    "set bsl.fault none",
] + [f"at 0 i2c silent-register 0x55 {b} off" for b in (70, 100, 127)] \
  + [f"at 0 i2c timeout-register 0x55 {b} 0" for b in (70, 100, 127)]

BUS_FAULTS = {
    "coproc-timeouts": lambda r: [f"at 0 i2c timeout 0x4B {r.randint(1, 6)}"],
    "coproc-silent": lambda r: ["at 0 i2c silent 0x4B on"],
    "bus-stuck": lambda r: ["at 0 i2c stuck"],
    "climate-absent": lambda r: ["set climate.present absent"],
    "climate-timeouts": lambda r: [f"at 0 i2c timeout 0x44 {r.randint(1, 4)}"],
    "climate-slow": lambda r: ["at 0 climate busy"],
    "climate-silent": lambda r: ["at 0 i2c silent 0x44 on"],
}
NETWORK_FAULTS = {
    "ap-gone": lambda r: [f"at 0 ap {SSID} down"],
    "passphrase-changed": lambda r: [f"at 0 ap {SSID} passphrase another-passphrase-{r.randint(2, 99)}"],
    "dhcp-silent": lambda r: ["at 0 dhcp never"],
    "server-down": lambda r: [f"at 0 server {HOST} down"],
}
CHIP_FAULTS = {
    "hibernation-refused": lambda r: ["at 0 hibernation fails"],
    "power-state-refused": lambda r: ["set power.state-result 0x04020001"],
}
# Windows of the server's answers (no scenario lines of their own).
# Co-processor updates: an older version at a power-on, the loader failing
# as the scenario says.
COPROC_UPDATE_FAULTS = {
    "update-lost-reply": lambda r: [f"set bsl.fault lose-reply {r.randint(3, 140)}"],
    "update-noise": lambda r: [f"set bsl.fault noise {r.randint(3, 140)}"],
    "update-ignored-write": lambda r: [f"set bsl.fault ignores-write {r.randint(2, 68)}"],
    "update-no-reply": lambda r: ["set bsl.fault no-reply"],
    "update-corrupt-read": lambda r: ["set bsl.fault corrupt-read-back"],
}
SERVER_FAULTS = ["tls-untrusted", "server-slow", "server-slow-answers", "server-closes",
                 "bad-plans", "bad-post-replies",
                 "bad-record-12", "bad-record-14", "wrong-record-12", "bad-tag-image",
                 "good-record-12", "good-record-14", "good-tag-image",
                 "refused-record-12", "refused-record-14", "wrong-tag-image", "torn-tag-image"]
# A good image served while a block of the tag's upper area (not read before
# the update) refuses its writes or times out: the device writes the image
# whole or not at all, and never leaves the tag without a record.
TORN_TAG = [lambda r, b: [f"at 0 i2c silent-register 0x55 {b} on"],
            lambda r, b: [f"at 0 i2c timeout-register 0x55 {b} {r.randint(1, 4)}"]]

FAULTS = (list(BUS_FAULTS) + list(NETWORK_FAULTS) + list(CHIP_FAULTS) +
          list(COPROC_UPDATE_FAULTS) + SERVER_FAULTS)


def draw_window(rng, number):
    """One window: its fault (None for a clean one), its wakes and plans."""
    clean = number == 0 or rng.random() < 0.4
    fault = None if clean else rng.choice(FAULTS)
    sleep = rng.choice(GOOD_SLEEPS)
    w = {"number": number, "fault": fault, "sleep": sleep, "scenario": [], "plans": [],
         "post_replies": [], "download": None, "power_on": False}
    if fault is None:
        w["wakes"] = rng.randint(3, 25)
        w["power_on"] = number > 0 and rng.random() < 0.08
        w["plans"] = [(plan(sleep, rng.choice(GOOD_ACTIONS)), sleep) for _ in range(w["wakes"])]
        return w
    w["wakes"] = rng.randint(1, 3 if fault in ("hibernation-refused", "server-slow") else 10)
    for table in (BUS_FAULTS, NETWORK_FAULTS, CHIP_FAULTS, COPROC_UPDATE_FAULTS):
        if fault in table:
            w["scenario"] = table[fault](rng)
    if fault in COPROC_UPDATE_FAULTS:
        w["scenario"] = ["set coproc.version 0.10.5.3"] + w["scenario"]
        w["power_on"] = True
        w["wakes"] = rng.randint(1, 4)
    elif fault == "server-slow-answers":
        # Slow but within the 5 s time-out: every session still succeeds.
        w["scenario"] = [f"set server.delay {HOST} {rng.randint(500, 4800)}"]
    good = [(plan(sleep, rng.choice(GOOD_ACTIONS)), sleep) for _ in range(w["wakes"])]
    w["plans"] = good
    if fault == "server-slow":
        w["plans"] = [("!stall", "fail")] + good
    elif fault == "server-closes":
        # "Connection: close" after every reply, the plan's and each post's.
        w["plans"] = [("!close " + line, outcome) for line, outcome in good]
        w["post_replies"] = ["!close"] * (8 * w["wakes"])
    elif fault == "bad-plans":
        w["plans"] = [rng.choice(BAD_PLANS) if rng.random() < 0.7 else g for g in good]
    elif fault == "bad-post-replies":
        w["post_replies"] = [rng.choice(BAD_POST_REPLIES) for _ in range(rng.randint(1, 3))]
    elif fault.endswith(("-12", "-14")) or fault.endswith("tag-image"):
        action = 7 if fault.endswith("tag-image") else int(fault[-2:])
        w["plans"] = [(plan(sleep, (action,)), sleep) for _ in range(w["wakes"])]
        torn = fault == "torn-tag-image"
        w["download"] = {"kind": "nfc" if action == 7 else "network", "action": action,
                         "good": fault.startswith("good") or torn,
                         "wrong": fault.startswith("wrong"), "torn": torn,
                         "refused": rng.choice(REFUSED_SETTINGS)[0]
                         if fault.startswith("refused") else None,
                         "variant": rng.randint(0, 10 ** 6)}
        if torn:
            w["scenario"] = rng.choice(TORN_TAG)(rng, rng.choice((70, 100, 127)))
    return w


# --- the device's files ---------------------------------------------------

def netrecord(*args):
    out = subprocess.run([str(TOOLS / "netrecord"), *map(str, args)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SoakError(f"tools/netrecord {' '.join(map(str, args))}: {out.stderr.strip()}")


TAG_IV = "22" * 16


def record_args(iv, variant, passphrase=PASSPHRASE):
    """A record of the soak's network. The static-address words (kept by the
    device, not used for the join) make one record differ from another."""
    words = [f"10.{variant >> 16 & 255}.{variant >> 8 & 255}.{variant & 255}"] * 4
    return ["--ssid", SSID, "--passphrase", passphrase, "--host", HOST, "--key", KEY, "--iv", iv,
            "--static-ip", *words]


def make_record(path, variant, passphrase=PASSPHRASE):
    """A record for the tag the device holds: the tag's key and IV."""
    netrecord("record", *record_args(TAG_IV, variant, passphrase), "-o", path)
    return pathlib.Path(path).read_bytes()


def make_tag(path, iv, variant=0, passphrase=PASSPHRASE):
    netrecord("tag", *record_args(iv, variant, passphrase), "--serial", SERIAL, "--api-key", API_KEY,
              "-o", path)
    return pathlib.Path(path).read_bytes()


# Records of the soak's network, whole and checksummed, with a setting the
# device refuses (tools/netrecord builds none of them): name, the plaintext's
# security type and method, host, SSID, passphrase, identity, another IV.
REFUSED_SETTINGS = [
    ("empty SSID", 2, 0, HOST, "", PASSPHRASE, "", False),
    ("33-byte SSID", 2, 0, HOST, SSID + "x" * (33 - len(SSID)), PASSPHRASE, "", False),
    ("7-character passphrase", 2, 0, HOST, SSID, PASSPHRASE[:7], "", False),
    ("64 characters, not hex", 2, 0, HOST, SSID, "p" * 64, "", False),
    ("control character", 2, 0, HOST, SSID, PASSPHRASE + "\n", "", False),
    ("security type 3", 3, 0, HOST, SSID, PASSPHRASE, "", False),
    ("enterprise method 0x0120", 5, 0x0120, HOST, SSID, PASSPHRASE, "jdoe", False),
    ("PEAP identity of 32", 5, 0x0020, HOST, SSID, PASSPHRASE, "i" * 32, False),
    ("252-character host", 2, 0, "h" * 252, SSID, PASSPHRASE, "", False),
    ("host with a blank", 2, 0, "api presence.test", SSID, PASSPHRASE, "", False),
    ("another IV", 2, 0, HOST, SSID, PASSPHRASE, "", True),
]


def make_refused_record(name):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    _, security, method, host, ssid, passphrase, identity, other_iv = \
        next(k for k in REFUSED_SETTINGS if k[0] == name)
    plain = bytes([security, method & 0xFF, method >> 8, 0])
    for text in (host, ssid, passphrase, identity):
        plain += text.encode() + b"\0"
    plain += bytes(-len(plain) % 16)
    iv = bytes.fromhex(TAG_IV)
    if other_iv:
        iv = bytes([iv[0] ^ 0x40]) + iv[1:]
    e = Cipher(algorithms.AES(bytes.fromhex(KEY)), modes.CBC(iv)).encryptor()
    area = e.update(plain) + e.finalize()
    body = len(area).to_bytes(2, "big")
    body = (1).to_bytes(2, "big") + body + area
    return zlib.crc32(body).to_bytes(4, "big") + body


def damage(rng, data):
    """A download that must be refused: bytes flipped, cut short, grown or
    replaced by noise."""
    data = bytearray(data)
    how = rng.randrange(4)
    if how == 0:
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif how == 1:
        data = data[:rng.randrange(1, len(data))]
    elif how == 2:
        data += bytes(rng.randrange(256) for _ in range(rng.randint(1, 900)))
    else:
        data = bytearray(rng.randrange(256) for _ in range(len(data)))
    return bytes(data)


def make_download(work, rng, d):
    """Writes the window's download; returns its bytes and, for one the
    device may write, the tag it may leave (a function of the tag before)."""
    if d["refused"]:
        return make_refused_record(d["refused"])
    if d["kind"] == "network":
        data = make_record(work / "record.bin", d["variant"],
                           "a-passphrase-nobody-uses" if d["wrong"] else PASSPHRASE)
        if not d["good"] and not d["wrong"]:
            data = damage(rng, data)
        return data
    # The tag's own key and IV: a record sent later must still decrypt.
    # A wrong one is for the network in use, with another passphrase.
    data = make_tag(work / "image.bin", TAG_IV, d["variant"],
                    "a-passphrase-nobody-uses" if d["wrong"] else PASSPHRASE)
    if not d["good"] and not d["wrong"]:
        good = data
        data = damage(rng, data)
        # A damaged image whose CRC still holds would be a good one.
        if len(data) == TAG_SIZE and data[1024:] == good[1024:]:
            data = data[:-1]
        # A longer body that starts with the image: the device takes the
        # image (the bytes after it are not part of it).
        if data[:TAG_SIZE] == good:
            d["good"] = True
            d["longer"] = True
    return data


def written(before, d, data):
    """The tag as the device leaves it after writing the download data, and
    the bytes it may also set: the blocks a record touches; for a whole
    image the lock and capability bytes of block 0 and the tag's own blocks
    56-63 (the serial, bytes 0-6, never changes)."""
    tag = bytearray(before)
    if d["kind"] == "network":
        tag[RECORD_OFFSET:RECORD_OFFSET + len(data)] = data
        end = RECORD_OFFSET + len(data)
        return bytes(tag), set(range(RECORD_OFFSET, (end + 15) // 16 * 16))
    for a, b in IMAGE_AREAS:
        tag[a:b] = data[a:b]
    return bytes(tag), set(range(7, 16)) | set(range(56 * 16, 64 * 16))


def same_in(tag, expected, free):
    """The tag equals expected but for the bytes in free."""
    return all(tag[i] == expected[i] for i in range(TAG_SIZE) if i not in free)


# --- running ----------------------------------------------------------------

def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class DevServer:
    """A tools/dev-server on a free loopback port."""

    def __init__(self, data, tag_dir, extra=()):
        self.data = pathlib.Path(data)
        self.data.mkdir(parents=True, exist_ok=True)
        ready = self.data / "port"
        if ready.exists():
            ready.unlink()
        self.log = open(self.data / "server.log", "ab")
        self.proc = subprocess.Popen(
            [str(TOOLS / "dev-server"), "--port", "0", "--data", str(self.data),
             "--tag", str(tag_dir), "--ready-file", str(ready), "--stall", "6", *extra],
            stdout=subprocess.DEVNULL, stderr=self.log)
        for _ in range(200):
            if ready.exists() or self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if not ready.exists():
            self.stop()
            raise SoakError(f"the development server did not start (see {self.data}/server.log)")
        self.port = int(ready.read_text())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def rss(self):
        return rss_kib(self.proc.pid)

    def device_dir(self):
        d = self.data / "devices" / SERIAL_PATH
        d.mkdir(parents=True, exist_ok=True)
        return d

    def requests(self, after):
        """The requests recorded after row id `after`: (id, method, resource,
        status, reason)."""
        db = sqlite3.connect(self.data / "server.db")
        try:
            rows = db.execute("SELECT id, method, path, status, reason FROM requests "
                              "WHERE id > ? ORDER BY id", (after,)).fetchall()
        finally:
            db.close()
        return [(i, m, p.rsplit("/", 1)[-1], s, r) for i, m, p, s, r in rows]


def split_wakes(console):
    """The console of each start of the firmware."""
    parts = re.split(r"(?:^|(?<=\n)|(?<=\r))Wake up\r\n", console)
    return [p for p in parts[1:]]


def parse_summaries(stderr):
    out = []
    for line in stderr.splitlines():
        m = SUMMARY.match(line)
        if m:
            out.append({"index": int(m[1]), "cause": int(m[2]), "next": int(m[3]),
                        "backoff": int(m[4]), "end": m[5], "at": float(m[6]),
                        "awake": float(m[7])})
    return out


def sleep_line(console):
    m = re.search(r"Going to hibernate, next wake up in (-?\d+) second,", console)
    return int(m[1]) if m else None


def forced_line(console):
    m = re.search(r"Forcing Hibernate, next wakeup in (-?\d+)", console)
    return int(m[1]) if m else None


def read_counter(console):
    m = re.search(r":: Backoff detected: (\d+)", console)
    return int(m[1]) if m else 0


def slept(sleep):
    """What the chip sleeps for a sleep duration the firmware chose."""
    return MAX_SLEEP_S if sleep < 0 or sleep >= MAX_SLEEP_S + 1 else sleep


def check_wake(w, prev_backoff, prev_end, success, plan_sleep, refused_hibernation):
    """The problems of one wake (a list of texts). w: the wake's console and
    summary; success: whether its session reached the server and had its
    report taken (None: either); plan_sleep: the sleep of the plan it got."""
    problems = []
    s, text = w["summary"], w["console"]
    if s["end"] not in ("hibernate", "watchdog"):
        problems.append(f"ended in {s['end']}, not in hibernation or a watchdog restart")
    if s["end"] == "watchdog" and not refused_hibernation:
        problems.append("ended in a watchdog restart though the chip takes hibernation requests")
    if s["end"] == "hibernate" and refused_hibernation:
        problems.append("hibernated though the chip refuses to")
    expected_cause = {None: None, "hibernate": 16, "watchdog": 1}[prev_end]
    if expected_cause is not None and not w["power_on"] and s["cause"] != expected_cause:
        problems.append(f"reset cause {s['cause']} after a {prev_end}, expected {expected_cause}")
    c0 = read_counter(text)
    misread = "Could not read backoff" in text or "Backoff was misread" in text
    if c0 != (2 if misread else prev_backoff):
        problems.append(f"read back-off counter {c0}, the co-processor held {prev_backoff}"
                        + (" (a failed read counts as 2)" if misread else ""))
    if success is None:
        allowed = {0, min(c0 + 1, BACKOFF_MAX)}
    else:
        allowed = {0} if success else {min(c0 + 1, BACKOFF_MAX)}
    forced = forced_line(text)
    sleep = sleep_line(text)
    c1 = BACKOFF_MINUTES.index(forced // 60) if forced is not None and forced % 60 == 0 \
        and forced // 60 in BACKOFF_MINUTES[1:] else (0 if forced is None else -1)
    if c1 not in allowed:
        want = " or ".join(str(a) for a in sorted(allowed))
        outcome = {None: "", True: " after a session the server took", False: " after a failed session"}
        problems.append(f"back-off counter {c1 if c1 >= 0 else forced} after the wake{outcome[success]}, "
                        f"expected {want}")
    if sleep is None:
        problems.append("no 'Going to hibernate' line")
    else:
        want_sleep = BACKOFF_MINUTES[c1] * 60 if c1 > 0 else plan_sleep
        if c1 == 0 and plan_sleep is None:
            problems.append("a session without a plan went to sleep without backing off")
        elif c1 >= 0 and want_sleep is not None and sleep != want_sleep:
            problems.append(f"sleep {sleep} s with back-off counter {c1}, expected {want_sleep} s")
        if s["end"] == "hibernate" and s["next"] != slept(sleep):
            problems.append(f"slept {s['next']} s, the firmware asked for {sleep} s")
    write_failed = "Could not write backoff" in text
    if c1 >= 0 and s["backoff"] != c1 and not (write_failed and s["backoff"] == prev_backoff):
        problems.append(f"the co-processor holds back-off {s['backoff']}, the firmware chose {c1}")
    w["counter"] = c1
    return problems


class Soak:
    def __init__(self, seed, wakes, work, sim, keep, out=sys.stdout, restart_every=0):
        self.seed, self.total, self.work, self.sim, self.keep = seed, wakes, work, sim, keep
        self.out = out
        # Windows between two restarts of the server (0: never): a restarted
        # server has new ticket keys and an empty session cache.
        self.restart_every = restart_every
        self.restarts = 0
        self.fresh_server = False
        self.tls = {"resumed": 0, "full": 0}
        # Telemetry reports the server took and stored, and the wakes that
        # posted one.
        self.posted = self.stored = self.posting = 0
        self.rng = random.Random(seed)
        self.state = work / "device"
        self.failures = []
        self.faults_seen = {}
        self.wakes_run = 0
        self.windows = 0
        self.rss = {"server": [], "sim": []}

    def log(self, text):
        print(text, file=self.out, flush=True)

    def setup(self):
        self.work.mkdir(parents=True, exist_ok=True)
        self.tag0 = make_tag(self.work / "tag.bin", TAG_IV)
        self.server = DevServer(self.work / "server", self.state)
        # A server of the same name with a certificate the device does not trust.
        self.untrusted = DevServer(self.work / "untrusted", self.state,
                                   ["--cert", str(CERTS / "client.pem"),
                                    "--key", str(CERTS / "client-key.pem")])
        self.last_request = 0
        self.last_report = 0
        self.backoff = 0
        self.end = None
        self.tag = self.tag0
        self.coproc = None
        self.carried = None  # the co-processor's memory once it took the carried image
        self.window_console = ""
        self.after_fault = False

    def close(self):
        for s in (getattr(self, "server", None), getattr(self, "untrusted", None)):
            if s:
                s.stop()

    def scenario(self, w):
        lines = [f"# soak seed {self.seed}, window {w['number']}: {w['fault'] or 'no fault'}"]
        if w["number"] == 0:
            lines += [f"set nfc.serial 04:{':'.join(SERIAL[i:i + 2] for i in range(0, 12, 2))}",
                      f"set nfc.image {self.work.resolve() / 'tag.bin'}", f"set coproc.clock {CLOCK0}",
                      "set coproc.voltages 3.0 2.9"]
        port = self.untrusted.port if w["fault"] == "tls-untrusted" else self.server.port
        lines += RESET + [f"at 0 server {HOST} up", f"set server {HOST} 127.0.0.1:{port}"]
        lines += w["scenario"]
        return "\n".join(lines) + "\n"

    def run_window(self, w):
        wd = self.work / "windows" / f"{w['number']:04d}"
        wd.mkdir(parents=True, exist_ok=True)
        scn = wd / "window.scn"
        scn.write_text(self.scenario(w))
        dev = self.server.device_dir()
        (dev / "plans").write_text("".join(line + "\n" for line, _ in w["plans"]))
        (dev / "post-replies").write_text("".join(line + "\n" for line in w["post_replies"]))
        for name in ("network.bin", "nfc.bin"):
            if (dev / name).exists():
                (dev / name).unlink()
        d = w["download"]
        data = None
        if d:
            data = make_download(wd, self.rng, d)
            (dev / f"{d['kind']}.bin").write_bytes(data)
        # The state as the window found it, to run the window again.
        before = wd / "state-before"
        if self.state.exists():
            shutil.copytree(self.state, before, dirs_exist_ok=True)
        args = [str(self.sim), "--state", str(self.state), "--wakes", str(w["wakes"]),
                "--scenario", str(scn), "--no-trace"] + (["--power-on"] if w["power_on"] else [])
        with open(wd / "console.txt", "wb") as out, open(wd / "summary.txt", "wb") as err:
            proc = subprocess.Popen(args, stdout=out, stderr=err)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
        self.rss["sim"].append(usage.ru_maxrss)
        self.rss["server"].append(self.server.rss())
        console = (wd / "console.txt").read_bytes().decode("latin-1")
        self.window_console = console
        summary = (wd / "summary.txt").read_text(errors="replace")
        w["command"] = args
        problems = []
        if proc.returncode != 0:
            problems.append(f"sensor-sim ended with {proc.returncode}: {summary.strip()[-400:]}")
        problems += self.check_window(w, console, summary, data)
        if problems:
            self.failures.append((w, problems))
            self.keep_failure(w, wd, problems)
        elif not self.keep:
            shutil.rmtree(wd)
        else:
            shutil.rmtree(before, ignore_errors=True)  # 8 MiB of flash a window
        return not problems

    def check_window(self, w, console, summary, data):
        problems = []
        consoles = split_wakes(console)
        sums = parse_summaries(summary)
        if len(sums) != w["wakes"] or len(consoles) != w["wakes"]:
            return problems + [f"{len(sums)} summaries and {len(consoles)} wakes on the console "
                               f"for {w['wakes']} wakes"]
        requests = self.server.requests(self.last_request)
        if requests:
            self.last_request = requests[-1][0]
        for _, method, resource, status, reason in requests:
            if status >= 400 and reason != "no file":
                problems.append(f"the server refused {method} {resource}: {status} {reason}")
        self.tls["resumed"] += console.count("TLS session resumed\r\n")
        self.tls["full"] += console.count("Full TLS handshake\r\n")
        # The first session with a restarted server cannot resume: it makes
        # a full handshake in the same wake (which the checks below see
        # succeed).
        first = re.search(r"(TLS session resumed|Full TLS handshake)\r\n", console)
        if first and self.fresh_server:
            if first[1] == "TLS session resumed":
                problems.append("a session resumed with the restarted server")
            self.fresh_server = False
        plans = [r for r in requests if r[1] == "GET" and r[2] == "action-plan"]
        asked = [c for c in consoles if "Get Action List" in c]
        outcomes = {o for _, o in w["plans"]}
        if len(outcomes) > 1 and len(plans) != len(asked):
            problems.append(f"the server answered {len(plans)} plan requests, the device asked "
                            f"for {len(asked)}")
        reports = self.reports(requests, sums)
        problems += self.check_stored(requests, self.window_bodies, consoles)
        if problems:
            return problems
        plan_iter = iter(w["plans"])
        d = w["download"]
        refused = w["fault"] == "hibernation-refused"
        successes = 0
        for i, (text, s) in enumerate(zip(consoles, sums)):
            wake = {"console": text, "summary": s, "power_on": w["power_on"] and i == 0}
            plan_sleep = None
            if "Get Action List" in text:
                _, outcome = next(plan_iter, (None, "fail")) if len(outcomes) > 1 \
                    else w["plans"][0]
                plan_sleep = None if outcome == "fail" else outcome
            taken = reports.get(i) == "taken"
            if reports.get(i) and "Posting logs" not in text:
                problems.append(f"wake {i + 1}: the server took a report the device did not post")
            success = taken
            if taken and d and d["wrong"]:
                success = False  # its trial join fails: the session fails
            if taken and d and not d["good"]:
                success = False  # a refused download ends the session
            if taken and "Presence not reported: it stays due" in text:
                success = False  # a refused presence report fails the session
            if plan_sleep is None and success:
                problems.append(f"wake {i + 1}: a plan request that had to fail led to a session "
                                "that succeeded")
            wake_problems = check_wake(wake, self.backoff, self.end, success, plan_sleep, refused)
            if w["fault"] is None and not success:
                wake_problems.append("not back on its server after the fault ended"
                                     if i == 0 and self.after_fault
                                     else "failed in a window without a fault")
            problems += [f"wake {i + 1}: {p}" for p in wake_problems]
            successes += bool(success)
            self.backoff = s["backoff"]
            self.end = s["end"]
        self.after_fault = w["fault"] is not None
        problems += self.check_memories(w, d, data, successes)
        return problems

    def reports(self, requests, sums):
        """wake index -> "taken" or "failed" for the reports the server got:
        the report's co-processor clock names its wake (the clock counts the
        seconds of the run from CLOCK0); one without a clock it can be placed
        by goes to the next wake after the last one placed."""
        db = sqlite3.connect(self.server.data / "server.db")
        try:
            bodies = [b for (b,) in db.execute(
                "SELECT body FROM telemetry WHERE id > ? ORDER BY id", (self.last_report,))]
            last = db.execute("SELECT MAX(id) FROM telemetry").fetchone()[0]
        finally:
            db.close()
        self.last_report = last or 0
        self.window_bodies = bodies
        stored = iter(bodies)
        out, placed = {}, -1
        for _, method, resource, status, reason in requests:
            if method != "POST" or resource != "logs":
                continue
            clock = None
            if status == 200:
                try:
                    clock = json.loads(next(stored, "{}")).get("mspRtc")
                except ValueError:
                    clock = None
            where = None
            for i, s in enumerate(sums):
                if i > placed and isinstance(clock, int) and \
                        CLOCK0 + s["at"] - s["awake"] - 2 <= clock <= CLOCK0 + s["at"] + 2:
                    where = i
                    break
            if where is None:
                where = placed + 1
            placed = where
            ok = status == 200 and reason not in BAD_POST_REPLIES
            out[where] = "taken" if ok else "failed"
        return out

    def check_stored(self, requests, bodies, consoles):
        """Every telemetry report the server took is stored, and it got no
        more than one from each wake that posted one (a report sent again
        on a new connection would be stored twice)."""
        problems = []
        posts = [r for r in requests if r[1] == "POST" and r[2] == "logs"]
        taken = sum(1 for r in posts if r[3] == 200)
        if taken != len(bodies):
            problems.append(f"the server took {taken} telemetry reports and stored {len(bodies)}")
        for i, c in enumerate(consoles):
            if c.count("Posting logs") > 1:
                problems.append(f"wake {i + 1} posted its telemetry {c.count('Posting logs')} times")
        posting = sum(1 for c in consoles if "Posting logs" in c)
        if len(posts) > posting:
            problems.append(f"the server got {len(posts)} telemetry reports from {posting} wakes "
                            "that posted one")
        self.posted += taken
        self.stored += len(bodies)
        self.posting += posting
        return problems

    def check_memories(self, w, d, data, successes):
        problems = []
        tag = (self.state / "nfc_tag.bin").read_bytes()
        if tag != self.tag:
            if d and d["good"]:
                expected, free = written(self.tag, d, data)
                if same_in(tag, expected, free):
                    self.tag = tag
                else:
                    problems.append(f"the tag holds something else than the {d['kind']} download "
                                    "the device was sent")
            elif d and d["kind"] == "nfc" and same_in(tag, self.tag, written(self.tag, d, self.tag)[1]):
                self.tag = tag  # the image it held, put back after a new one failed
            else:
                what = f"a {d['kind']} download it had to refuse" if d else "nothing it was sent"
                problems.append(f"the tag changed, in a window that served {what}")
                self.tag = tag
        elif d and d["good"] and successes:
            problems.append(f"the {d['kind']} download was taken but the tag does not hold it")
        coproc = hashlib.sha256((self.state / "coproc_flash.bin").read_bytes()).hexdigest()
        rewritten = "Wrote msp successfully" in self.window_console
        if rewritten and self.carried is None:
            self.carried = coproc
        if self.coproc is None:
            self.coproc = coproc
        elif coproc != self.coproc:
            if w["fault"] in COPROC_UPDATE_FAULTS:
                pass  # the window served an update
            elif not (rewritten and coproc == self.carried):
                problems.append("the co-processor's memory changed, and no update was served")
            self.coproc = coproc
        return problems

    def keep_failure(self, w, wd, problems):
        """Keeps what reruns the window: the state before it, its scenario,
        the server's answers; writes rerun.sh."""
        dev = self.server.device_dir()
        server = wd / "server"
        (server / "devices" / SERIAL_PATH).mkdir(parents=True, exist_ok=True)
        (server / "devices" / SERIAL_PATH / "plans").write_text(
            "".join(line + "\n" for line, _ in w["plans"]))
        (server / "devices" / SERIAL_PATH / "post-replies").write_text(
            "".join(line + "\n" for line in w["post_replies"]))
        for name in ("network.bin", "nfc.bin"):
            if (dev / name).exists():
                shutil.copy(dev / name, server / "devices" / SERIAL_PATH / name)
        scn = (wd / "window.scn").read_text()
        scn = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", scn)
        (wd / "window.scn").write_text(scn)
        extra = ("--cert tools/dev-certs/client.pem --key tools/dev-certs/client-key.pem "
                 if w["fault"] == "tls-untrusted" else "")
        rerun = f"""#!/bin/sh
# Reruns window {w['number']} of soak seed {self.seed} ({w['fault'] or 'no fault'}):
# {w['wakes']} wakes from the device state the window started with.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=${{ROOT:-{shlex.quote(str(ROOT))}}}
rm -rf "$here/rerun" && mkdir -p "$here/rerun" && cp -r "$here/server" "$here/rerun/server"
cp -r "$here/state-before" "$here/rerun/device" 2>/dev/null || true
cd "$root"
/usr/bin/python3 tools/dev-server --port 0 --data "$here/rerun/server" --tag "$here/rerun/device" \\
  --stall 6 --ready-file "$here/rerun/port" {extra}2>"$here/rerun/server.log" &
server=$!
trap 'kill $server' EXIT
while [ ! -s "$here/rerun/port" ]; do sleep 0.1; done
sed "s/127.0.0.1:PORT/127.0.0.1:$(cat "$here/rerun/port")/" "$here/window.scn" >"$here/rerun/window.scn"
"${{SENSOR_SIM:-build/sim/sensor-sim}}" --state "$here/rerun/device" --wakes {w['wakes']} \\
  --scenario "$here/rerun/window.scn" {'--power-on ' if w['power_on'] else ''}
"""
        (wd / "rerun.sh").write_text(rerun)
        os.chmod(wd / "rerun.sh", 0o755)
        (wd / "problems.txt").write_text("".join(p + "\n" for p in problems))

    def run(self):
        self.setup()
        try:
            n = 0
            while self.wakes_run < self.total:
                w = draw_window(self.rng, n)
                w["wakes"] = min(w["wakes"], self.total - self.wakes_run)
                key = w["fault"] or "none"
                self.faults_seen[key] = self.faults_seen.get(key, 0) + w["wakes"]
                if self.restart_every and n and n % self.restart_every == 0:
                    self.server.stop()
                    self.server = DevServer(self.work / "server", self.state)
                    self.restarts += 1
                    self.fresh_server = True
                ok = self.run_window(w)
                self.wakes_run += w["wakes"]
                self.windows += 1
                n += 1
                if not ok:
                    break
            self.check_growth()
        finally:
            self.close()
        return not self.failures

    def check_growth(self):
        """The server's and the simulator's memory: the last quarter of the
        run may not hold much more than the first."""
        for name, samples in self.rss.items():
            samples = [s for s in samples if s]
            if len(samples) < 8:
                continue
            q = len(samples) // 4
            first, last = max(samples[:q]), max(samples[-q:])
            if last > first * 1.5 + 16 * 1024:
                self.failures.append(({"number": "-", "fault": None, "wakes": 0},
                                      [f"the {name}'s memory grew from {first} KiB to {last} KiB"]))

    def report(self):
        faults = ", ".join(f"{k} {v}" for k, v in sorted(self.faults_seen.items()))
        self.log(f"soak seed {self.seed}: {self.wakes_run} wakes in {self.windows} windows; "
                 f"wakes by fault: {faults}")
        rss = {k: max(v) if v else 0 for k, v in self.rss.items()}
        self.log(f"largest memory: server {rss['server']} KiB, simulator {rss['sim']} KiB")
        handshakes = self.tls["resumed"] + self.tls["full"]
        self.log(f"TLS handshakes: {handshakes}, {self.tls['resumed']} of them resumed a session "
                 f"({100 * self.tls['resumed'] / max(handshakes, 1):.1f} %); the server "
                 + (f"restarted {self.restarts} times" if self.restart_every else "never restarted"))
        self.log(f"telemetry reports: {self.posting} wakes posted one, {self.posted} taken by the "
                 f"server, {self.stored} stored")
        for w, problems in self.failures:
            self.log(f"FAILED in window {w['number']} ({w['fault'] or 'no fault'}, "
                     f"{w['wakes']} wakes):")
            for p in problems:
                self.log(f"  {p}")
            if w["number"] != "-":
                wd = self.work / "windows" / f"{w['number']:04d}"
                self.log(f"  scenario: {wd}/window.scn")
                self.log(f"  rerun the window: sh {wd}/rerun.sh")
                self.log(f"  rerun the soak: tools/soak --seed {self.seed} --wakes "
                         f"{self.wakes_run} --keep DIR")
        if not self.failures:
            self.log("passed")
