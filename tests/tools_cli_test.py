#!/usr/bin/python3
"""The host tools on bad input: each case runs a tool as a subprocess and
checks its exit code, a last line `tool: message` on standard error and no
Python traceback; then what the tools must keep to (--version, secrets of
the tag hidden, certificates kept)."""
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
import tool_module  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOLS = ROOT / "tools"
DEV_PRIVATE_KEY = TOOLS / "dev-certs" / "image-signing-dev.pem"
DEV_PUBLIC_KEY = TOOLS / "dev-certs" / "image-signing-dev.pub.pem"
DEMO_TAG = ROOT / "sim" / "sensor" / "scenarios" / "demo-tag.bin"
PYTHON_TOOLS = {"nfc-dump", "msp-image", "footprint", "dev-server", "flash", "service", "netrecord",
                "fuzz", "fleet", "soak", "debian-source", "target-units"}

# The documented exit codes.
USAGE, NO_FILE, BAD_FILE, RANGE, FAILED = 2, 3, 4, 5, 1


def run(tool, *args, cwd=None, env=None):
    cmd = [str(TOOLS / tool), *map(str, args)]
    if tool in PYTHON_TOOLS:
        cmd.insert(0, sys.executable)
    # The shell tools must refuse before they build or install anything. No
    # terminal on standard input: a tool that would ask on one must say so.
    env = dict(os.environ, BUILD_DIR=str(pathlib.Path(cwd or ".") / "no-build-here"), **(env or {}))
    return subprocess.run(cmd, capture_output=True, text=True, cwd=cwd, env=env, timeout=120,
                          stdin=subprocess.DEVNULL)


class Scratch(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = pathlib.Path(tmp.name)

    def file(self, name, data):
        path = self.tmp / name
        path.write_bytes(data)
        return path

    def image(self, name, *options, app=bytes(3000)):
        """An OTA2 image made by tools/ota2: one application component, room
        for 3 MiB, the options given (--factory, --platform NAME)."""
        data = self.file(name + ".app", app)
        out = self.tmp / name
        r = subprocess.run([str(TOOLS / "ota2"), "create", str(out), *options,
                            "-c", "app", "1", "0", "0x300000", "0x300000", str(data)],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out


class BadInputTest(Scratch):
    def cases(self):
        t = self.tmp
        text = self.file("notes.txt", b"not an image\n")
        short = self.file("short.bin", bytes(100))
        erased = self.file("erased.bin", b"\xff" * 64)
        (t / "not-sqlite").mkdir()
        (t / "not-sqlite" / "server.db").write_bytes(b"not a database, no header at all" * 4)
        (t / "db-dir" / "server.db").mkdir(parents=True)
        (t / "state").mkdir()
        (t / "state" / "nfc_tag.bin").write_bytes(bytes(2049))
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        ca = TOOLS / "dev-certs" / "dev-ca.pem"
        return [
            # tool, arguments, exit code, message
            ("test", ["--bogus"], USAGE, r"unknown argument '--bogus'"),
            ("test", ["-R"], USAGE, r"-R needs a regular expression"),
            ("test", ["-j", "0"], USAGE, r"-j takes a number of jobs"),
            ("demo", ["--bogus"], USAGE, r"unknown argument"),
            ("demo", ["--wakes", "many"], USAGE, r"--wakes takes a number"),
            ("demo", ["--wakes", "0"], RANGE, r"out of range \(1 to 1000000\)"),
            ("demo", ["--wakes", "1000001"], RANGE, r"out of range"),
            ("demo", ["--for", "soon"], USAGE, r"--for takes a time"),
            ("demo", ["--state", str(t)], USAGE, r"--state is the demo's own"),
            ("gen-dev-certs", ["--out"], USAGE, r"--out needs a value"),
            ("gen-dev-certs", ["--bogus"], USAGE, r"unknown argument"),
            ("nfc-dump", [], USAGE, r"required: state"),
            ("nfc-dump", [t / "missing"], NO_FILE, r"missing/nfc_tag.bin|missing: no such file"),
            ("nfc-dump", [t], NO_FILE, r"nfc_tag.bin: no such file"),
            ("nfc-dump", [short], BAD_FILE, r"100 bytes, not a tag image"),
            ("nfc-dump", [DEMO_TAG, "--blocks", "x"], USAGE, r"--blocks takes A-B"),
            ("nfc-dump", [DEMO_TAG, "--blocks", "120-128"], RANGE, r"blocks run from 0 to 127"),
            ("nfc-dump", [DEMO_TAG, "--blocks", "9-3"], RANGE, r"blocks run from 0 to 127"),
            ("msp-image", [], USAGE, r"required: COMMAND"),
            ("msp-image", ["source", t / "none.txt", "--version", "0.10.5.4", "--out", t / "o.cpp"],
             NO_FILE, r"none.txt: no such file"),
            ("msp-image", ["source", t, "--version", "0.10.5.4", "--out", t / "o.cpp"],
             NO_FILE, r"is a directory"),
            ("msp-image", ["source", text, "--version", "0.10.5.4", "--out", t / "o.cpp"],
             BAD_FILE, r"neither TI-TXT .* nor Intel HEX"),
            ("msp-image", ["source", erased, "--version", "0.10.5.4", "--out", t / "o.cpp"],
             BAD_FILE, r"erased.bin: not a text file"),
            ("msp-image", ["placeholder", "--version", "0.10.5.256", "--out", t / "p.txt"],
             RANGE, r"each part is a byte"),
            ("msp-image", ["placeholder", "--version", "1.2.3", "--out", t / "p.txt"],
             USAGE, r"expected A.B.C.D"),
            ("msp-image", ["placeholder", "--version", "0.10.5.4", "--out", t / "no" / "p.txt"],
             NO_FILE, r"no such file"),
            ("footprint", ["--bogus"], USAGE, r"unrecognized arguments"),
            ("target-units", ["run", t / "none.elf"], NO_FILE, r"none.elf: no such file"),
            ("target-units", ["costs", t / "none.elf"], USAGE, r"one of the arguments --out --check"),
            ("target-units", ["times", t / "none.h"], NO_FILE, r"none.h: no such file"),
            ("target-units", ["times", text], BAD_FILE, r"notes.txt: no costs in it"),
            ("target-units", ["times", text, "--cpi", "0"], RANGE, r"out of range"),
            ("coverage", ["-j", "x"], USAGE, r"-j takes a number of jobs"),
            ("bench", ["--runs", "x"], USAGE, r"expected a number"),
            ("bench", ["--wakes", "0"], RANGE, r"out of range"),
            ("bench", ["--baseline", t / "none.txt"], NO_FILE, r"cannot read .*none.txt"),
            ("bench", ["--baseline", text], BAD_FILE, r"notes.txt:1: expected FIGURE = VALUE UNIT"),
            ("footprint", ["check", t / "none.elf"], NO_FILE, r"none.elf: no such file"),
            ("footprint", ["check", text], BAD_FILE, r"not an ELF file"),
            ("footprint", ["report", t / "sensor-app"], NO_FILE, r"sensor-app.elf is not built"),
            ("footprint", ["ram", "--build", t], NO_FILE, r"sensor-app.elf is not built"),
            ("footprint", ["origin", t / "sensor-app", "memset"], NO_FILE, r"is not built"),
            ("debian-source", ["mbedtls", "2.28.3-1", "--dsc-sha256", "abc", "--dest", t / "src"],
             USAGE, r"--dsc-sha256 needs 64 lower-case hex digits"),
            ("debian-source", ["mbedtls", "2.28.3-1", "--dsc-sha256", "0" * 64, "--dest", t / "src",
                               "--sources", t / "none.list"], NO_FILE, r"none.list: no such file"),
            ("ota2", ["info"], USAGE, r"required: image"),
            ("ota2", ["info", t / "none.img"], NO_FILE, r"none.img: no such file"),
            ("ota2", ["info", text], BAD_FILE, r"notes.txt is not an OTA2 image$"),
            ("ota2", ["info", short], BAD_FILE, r"short.bin is not an OTA2 image$"),
            ("ota2", ["info", erased], BAD_FILE, r"erased.bin is not an OTA2 image$"),
            ("ota2", ["sign", text, "--key", t / "none.pem"], NO_FILE, r"none.pem: no such file"),
            ("ota2", ["sign", text, "--key", DEV_PUBLIC_KEY], BAD_FILE, r"not a PEM private key"),
            ("ota2", ["sign", text, "--key", DEV_PRIVATE_KEY], BAD_FILE, r"notes.txt: .*; not signed"),
            ("ota2", ["verify", short, "--key", text], BAD_FILE, r"notes.txt: not a PEM public key"),
            ("ota2", ["keygen", text, t / "k.pub.pem"], FAILED, r"notes.txt exists; .*never overwritten"),
            ("ota2", ["create", t / "v.img", "--version", "2.4.1", "-c", "app", 1, 0, "0x300000",
                      "0x300000", text], USAGE, r"'2.4.1' is not MAJOR.MINOR"),
            ("ota2", ["create", t / "v.img", "--version", "2.65536", "-c", "app", 1, 0,
                      "0x300000", "0x300000", text], USAGE, r"'2.65536': each part is 0 to 65535"),
            ("ota2", ["create", t / "v.img", "--version", "2.4", "-c", "app", "x", 0, "0x300000",
                      "0x300000", text], USAGE, r"component 'app': type 'x' is not a number"),
            ("ota2", ["create", t / "v.img", "--add", "name=app,type=1"], USAGE,
             r"missing dest=, room=, file=$"),
            ("ota2", ["create", t / "v.img", "--add", "name=app,size=1"], USAGE,
             r"'size=1' is not one of name="),
            ("ota2", ["create", t / "v.img", "--version", "2.4"], USAGE,
             r"create needs at least one component"),
            ("ota2", ["getpub", DEV_PUBLIC_KEY], BAD_FILE, r"not a PEM private key"),
            ("dev-server", [], USAGE, r"required: --data"),
            ("dev-server", ["--data", t, "--port", "https"], USAGE, r"port 'https' is not a number"),
            ("dev-server", ["--data", t, "--port", "65536"], RANGE, r"port 65536 is out of range"),
            ("dev-server", ["--data", t, "--port", "-1"], RANGE, r"port -1 is out of range"),
            ("dev-server", ["--data", t, "--port", busy.getsockname()[1]], FAILED,
             r"port \d+ on 127.0.0.1 is in use"),
            ("dev-server", ["--data", t, "--address", "0.0.0.0"], USAGE, r"must be a loopback"),
            ("dev-server", ["--data", t, "--sleep", "4294967296"], RANGE, r"sleep .* out of range"),
            ("dev-server", ["--data", t, "--cert", t / "none.pem"], NO_FILE,
             r"none.pem: no such file"),
            ("dev-server", ["--data", t, "--key", t], NO_FILE, r"is a directory"),
            ("dev-server", ["--data", t, "--key", text], BAD_FILE, r"notes.txt: not a PEM file"),
            ("dev-server", ["--data", t, "--cert", text], BAD_FILE, r"notes.txt: not a PEM file"),
            ("dev-server", ["--data", t, "--cert", ca], BAD_FILE,
             r"dev-ca.pem with its key .*server.key: not a certificate chain and its key"),
            ("dev-server", ["--data", t, "--vhost", "x", t / "none.pem", ca], NO_FILE,
             r"none.pem: no such file"),
            ("dev-server", ["--data", t, "--tag", short], BAD_FILE,
             r"short.bin: 100 bytes, not a tag image \(a tag holds 2048 bytes\)"),
            ("dev-server", ["--data", t, "--tag", DEMO_TAG, "--tag", t / "state"], BAD_FILE,
             r"state/nfc_tag.bin: 2049 bytes|state/nfc_tag.bin: more than 2048 bytes"),
            ("dev-server", ["--data", text], NO_FILE, r"notes.txt: not a directory"),
            ("dev-server", ["--data", t / "nothing", "--show"], NO_FILE, r"server.db: no such file"),
            ("dev-server", ["--data", t / "not-sqlite", "--show"], BAD_FILE, r"not a database"),
            ("dev-server", ["--data", t / "not-sqlite", "--port", "0"], BAD_FILE,
             r"not a database"),
            ("dev-server", ["--data", t / "db-dir", "--port", "0"], NO_FILE,
             r"db-dir/server.db: unable to open"),
            ("dev-server", ["--data", t, "--json"], USAGE, r"--json goes with --show"),
            ("fleet", ["--for", "1h"], USAGE, r"required: --devices"),
            ("fleet", ["--devices", "0", "--for", "1h"], RANGE, r"--devices 0 is out of range"),
            ("fleet", ["--devices", "2", "--for", "soon"], USAGE, r"--for takes a time"),
            ("fleet", ["--devices", "2", "--for", "1h", "--outage", "1h"], USAGE,
             r"--outage takes START\+LENGTH"),
            ("fleet", ["--devices", "2", "--for", "1h", "--outage", "10m+0"], RANGE,
             r"an outage of no length"),
            ("fleet", ["--devices", "2", "--for", "1h", "--sim", t / "none"], NO_FILE,
             r"none: no sensor-sim there"),
            ("fleet", ["--devices", "2", "--for", "1h", "--sim", sys.executable, "--keep", text],
             NO_FILE, r"notes.txt: not a new or empty directory"),
        ] + self.flash_cases() + self.service_cases() + self.netrecord_cases()

    def flash_cases(self):
        t = self.tmp
        text = self.file("notes.txt", b"not an image\n")
        factory, update = self.image("factory.img", "--factory"), self.image("update.img")
        damaged = bytearray(update.read_bytes())
        damaged[100] ^= 1  # a header byte the CRC covers
        damaged = self.file("damaged.img", bytes(damaged))
        # tools/ota2 makes no image larger than its area: a factory image with
        # bytes after its end stands for one.
        big = self.file("big.img", factory.read_bytes() + bytes(0x200000))
        dev = t / "dev"
        return [
            ("flash", [dev], USAGE, r"required: COMMAND"),
            ("flash", [dev, "erase"], USAGE, r"invalid choice: 'erase'"),
            ("flash", [t / "none", "dct"], NO_FILE, r"none: no such file"),
            ("flash", [t / "none", "wear"], NO_FILE, r"none: no such file"),
            ("flash", [text, "dct"], BAD_FILE, r"13 bytes, not an 8 MiB flash image"),
            ("flash", [dev, "put-factory", t / "none.img"], NO_FILE, r"none.img: no such file"),
            ("flash", [dev, "put-factory", text], BAD_FILE, r"notes.txt: not an OTA2 image"),
            ("flash", [dev, "put-staged", self.file("zeros.img", bytes(4096))], BAD_FILE,
             r"zeros.img: not an OTA2 image"),
            ("flash", [dev, "put-factory", update], BAD_FILE,
             r"update.img: an update image, not a factory-reset image"),
            ("flash", [dev, "put-staged", factory], BAD_FILE,
             r"factory.img: a factory-reset image, not an update image"),
            ("flash", [dev, "put-staged", damaged], BAD_FILE, r"matches neither"),
            ("flash", [dev, "put-factory", big], RANGE,
             r"big.img \(\d+ bytes\) does not fit its area \(2097152 bytes\)"),
            ("flash", [dev, "put-staged", update, "--status", "65536"], RANGE,
             r"--status 65536 is out of range \(0 to 65535\)"),
            ("flash", [dev, "put-staged", update, "--status", "done"], USAGE, r"is not a number"),
            ("flash", [dev, "slot", "4"], RANGE, r"slot 4 is out of range \(0 to 3\)"),
            ("flash", [dev, "slot", "-1"], RANGE, r"out of range"),
        ]

    def service_cases(self):
        t = self.tmp
        text = self.file("notes.txt", b"not an image\n")
        record = self.file("record.bin", bytes(40))
        port = ["--port", "/dev/null"]  # a device, not a terminal
        return [
            ("service", ["diagnostic"], USAGE, r"required: --port"),
            ("service", port, USAGE, r"required: COMMAND"),
            ("service", ["--port", t / "ttyNONE", "diagnostic"], NO_FILE,
             r"ttyNONE: no such file"),
            ("service", ["--port", text, "diagnostic"], BAD_FILE, r"notes.txt is not a terminal"),
            ("service", ["--port", t, "diagnostic"], BAD_FILE, r"is not a terminal"),
            ("service", port + ["diagnostic"], BAD_FILE, r"/dev/null is not a terminal"),
            # The options after the command, as before it.
            ("service", ["diagnostic"] + port, BAD_FILE, r"/dev/null is not a terminal"),
            ("service", ["info", "--port", t / "ttyNONE"], NO_FILE, r"ttyNONE: no such file"),
            ("service", ["download-firmware", text, "--baud", "0"] + port, RANGE,
             r"--baud 0 is out of range"),
            ("service", port + ["write-record", record], BAD_FILE, r"is not a terminal"),
            ("service", port + ["--baud", "fast", "diagnostic"], USAGE, r"'fast' is not a number"),
            ("service", port + ["--baud", "0", "diagnostic"], RANGE, r"--baud 0 is out of range"),
            ("service", port + ["--wait", "-1", "diagnostic"], RANGE, r"--wait -1 is out of range"),
            ("service", port + ["--timeout", "nan", "diagnostic"], RANGE, r"--timeout nan is out"),
            ("service", port + ["--timeout", "inf", "diagnostic"], RANGE, r"--timeout inf is out"),
            ("service", port + ["write-record", t / "none.bin"], NO_FILE, r"none.bin: no such file"),
            ("service", port + ["write-record", t], NO_FILE, r"is a directory"),
            ("service", port + ["write-record", self.file("empty.bin", b"")], BAD_FILE,
             r"empty.bin is empty, not a record"),
            ("service", port + ["write-record", self.file("big.bin", bytes(254))], RANGE,
             r"254 bytes; .* at most 253 bytes"),
            ("service", port + ["store-file", "5", text], USAGE, r"invalid choice: '5'"),
            ("service", port + ["store-file", "tls-ca", self.file("big.pem", b"x" * 3498)], RANGE,
             r"3498 bytes; a slot holds at most 3497"),
            ("service", port + ["download-firmware", text], BAD_FILE, r"not an OTA2 image"),
            ("service", port + ["download-firmware", self.image("f.img", "--factory")], BAD_FILE,
             r"f.img: a factory-reset image, not an update image"),
            ("service", port + ["download-firmware", self.image("o.img", "--platform", "OTHER")],
             FAILED, r"for platform 'OTHER'.*--force"),
        ]

    def netrecord_cases(self):
        t = self.tmp
        out = ["-o", t / "r.bin"]
        keys = ["--key", "00" * 32, "--iv", "00" * 16]
        return [
            ("netrecord", [], USAGE, r"required: COMMAND"),
            ("netrecord", ["record"] + out, USAGE, r"required: --ssid"),
            # A record made with a key no tag holds would be of no use.
            ("netrecord", ["record", "--ssid", "Office", "--security", "open"] + out, USAGE,
             r"required: --key, --iv"),
            ("netrecord", ["show", t / "none.bin"], NO_FILE, r"none.bin: no such file"),
            ("netrecord", ["show", t], NO_FILE, r"is a directory"),
            ("netrecord", ["show", self.file("five.bin", bytes(5))], BAD_FILE,
             r"5 bytes, neither a record \(8 to 776 bytes\) nor a tag image \(2048 bytes\)"),
            ("netrecord", ["show", self.file("flash.bin", b"\xff" * 4096)], BAD_FILE,
             r"4096 bytes, neither a record"),
            ("netrecord", ["show", self.file("r8.bin", bytes(8)), "--key", "00" * 32], USAGE,
             r"--key needs --iv"),
            ("netrecord", ["record", "--ssid", "Office", *keys, "--key", "zz"] + out, USAGE,
             r"--key: not hexadecimal"),
            ("netrecord", ["record", "--ssid", "s" * 33] + keys + out, RANGE,
             r"--ssid: 33 bytes"),
            ("netrecord", ["record", "--ssid", "Office", "--version", "65536"] + keys + out, RANGE,
             r"--version 65536 is out of range"),
            ("netrecord", ["record", "--ssid", "Office", "--security", "open", *keys,
                           "-o", t / "no" / "r.bin"], NO_FILE, r"r.bin: no such file"),
            ("fuzz", [], USAGE, r"name a target, or give --list or --replay"),
            ("fuzz", ["nope", "--minutes", "1"], USAGE, r"no target 'nope'"),
            ("fuzz", ["action_plan"], USAGE, r"a target needs --minutes"),
            ("fuzz", ["action_plan", "--minutes", "0"], RANGE, r"out of range"),
            ("fuzz", ["action_plan", "--seconds", "5"], USAGE, r"--seconds and --short go with --replay"),
            ("fuzz", ["--replay", "--seconds", "0"], RANGE, r"out of range \(1 to 3600\)"),
            ("fuzz", ["--replay", "action_plan"], USAGE, r"--replay takes no target"),
            ("fuzz", ["--replay", "--short", "--seconds", "5"], USAGE, r"two kinds of run"),
            ("fuzz", ["action_plan", "--short"], USAGE, r"--short go with --replay"),
        ]

    def test_each_mistake_is_one_line_with_its_exit_code(self):
        for tool, args, code, message in self.cases():
            with self.subTest(tool=tool, args=[str(a) for a in args]):
                r = run(tool, *args, cwd=self.tmp)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(r.returncode, code, r.stderr)
                last = r.stderr.strip().splitlines()[-1] if r.stderr.strip() else ""
                self.assertRegex(last, rf"^{re.escape(tool)}: ")
                self.assertRegex(last, message)
                self.assertFalse((self.tmp / "no-build-here").exists(), "a build was started")

    def test_a_usage_error_shows_the_usage_line_not_the_help(self):
        for tool in ("test", "demo", "gen-dev-certs", "nfc-dump", "msp-image", "footprint",
                     "coverage", "bench", "dev-server",
                     "flash", "service", "netrecord", "fuzz", "fleet", "debian-source", "target-units"):
            with self.subTest(tool=tool):
                lines = run(tool, "--bogus", cwd=self.tmp).stderr.strip().splitlines()
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith("usage: "), lines)

    def test_version_and_help(self):
        for tool in ("test", "demo", "gen-dev-certs", "nfc-dump", "msp-image", "footprint",
                     "coverage", "bench", "ota2", "dev-server",
                     "flash", "service", "netrecord", "fuzz", "fleet", "soak", "debian-source", "target-units"):
            with self.subTest(tool=tool):
                r = run(tool, "--version", cwd=self.tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout.strip(), rf"^{re.escape(tool)} \d+\.\d+\.\d+\.\d+$")
                r = run(tool, "--help", cwd=self.tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("usage:", r.stdout)
                self.assertIn("--version", r.stdout)


class NfcDumpTest(Scratch):
    # What the demo tag holds (sim/sensor/scenarios/demo.scn says how it was made).
    KEY = bytes(range(32))
    IV = bytes(range(0xF0, -1, -0x10))
    API_KEY = b"demo-device-key1"

    def dump(self, *args):
        r = run("nfc-dump", DEMO_TAG, *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_secrets_are_hidden_unless_revealed(self):
        secrets = [self.KEY[:16].hex(" "), self.KEY[16:].hex(" "), self.IV.hex(" ")]
        hidden = self.dump()
        for s in secrets:
            self.assertNotIn(s, hidden)
        self.assertNotIn(self.API_KEY.decode(), hidden)
        self.assertEqual(hidden.count("(hidden; --reveal shows it)"), 4)
        shown = self.dump("--reveal")
        for s in secrets:
            self.assertIn(s, shown)
        self.assertIn(self.API_KEY.decode(), shown)

    def test_json_holds_the_blocks_and_hides_the_same(self):
        doc = json.loads(self.dump("--json", "--blocks", "64-69"))
        self.assertEqual(doc["serial"], "04a1b2c3d4e5f6")
        blocks = {b["block"]: b["data"] for b in doc["blocks"]}
        self.assertEqual(sorted(blocks), list(range(64, 70)))
        self.assertEqual([blocks[b] for b in range(65, 69)], [None] * 4)
        self.assertIsNotNone(blocks[64])
        doc = json.loads(self.dump("--json", "--reveal", "--blocks", "65-68"))
        self.assertEqual(bytes.fromhex("".join(b["data"] for b in doc["blocks"])),
                         self.KEY + self.IV + self.API_KEY)


class Ota2Test(Scratch):
    def test_info_as_json(self):
        app = self.file("app.bin", bytes(range(256)) * 20)
        img = self.tmp / "up.img"
        r = run("ota2", "create", img, "--version", "2.7", "-c", "app", "1", "0", "0x300000",
                "0x100000", app)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run("ota2", "info", img, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        data = img.read_bytes()
        self.assertEqual(doc["magic_string"], "OTAimage")
        self.assertEqual((doc["software_major"], doc["software_minor"]), (2, 7))
        self.assertEqual(doc["image_size"], len(data))
        self.assertEqual(doc["header_crc"], int.from_bytes(data[52:56], "big"))
        self.assertEqual(doc["status_name"], "download complete")
        [comp] = doc["components"]
        self.assertEqual((comp["name"], comp["dest"], comp["dst_size"], comp["src_size"]),
                         ("app", 0x300000, 0x100000, 5120))

    def test_named_components_make_the_image_the_positional_ones_make(self):
        app = self.file("app.bin", bytes(range(256)) * 20)
        dct = self.tmp / "dct.bin"
        self.assertEqual(run("ota2", "dct", dct, "--ssid", "Field", "--passphrase",
                             "field-pass").returncode, 0)
        made = {}
        for form, args in [("positional", ["-c", "dct", "2", "0", "0x20D000", "16384", dct,
                                           "-c", "app", "1", "0", "0x300000", "0x100000", app]),
                           ("named", ["--add", f"name=dct,type=dct,dest=0x20D000,room=16384,file={dct}",
                                      "--add", f"file={app},room=0x100000,dest=0x300000,type=1,"
                                               "name=app,comp=0"])]:
            out = self.tmp / f"{form}.img"
            r = run("ota2", "create", out, "--version", "3.1", *args)
            self.assertEqual((r.returncode, r.stderr), (0, ""), form)
            made[form] = out.read_bytes()
        self.assertEqual(made["named"], made["positional"])
        # Major 3, minor 1 in the header's bytes 2 to 5 (big-endian).
        self.assertEqual(made["named"][2:6], b"\x00\x03\x00\x01")
        # Without a version the image says 1.0, and the tool warns.
        r = run("ota2", "create", self.tmp / "nov.img", "-c", "app", "1", "0", "0x300000",
                "0x100000", app)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"^ota2: .*nov.img: warning: no --version: the image says software 1.0")
        self.assertEqual((self.tmp / "nov.img").read_bytes()[2:6], b"\x00\x01\x00\x00")

    def test_a_password_protected_key_signs_and_gives_its_public_key(self):
        t = self.tmp
        password = self.file("password.txt", b"correct horse\n")
        r = run("ota2", "keygen", t / "k.pem", t / "k.pub.pem", "--password-file", password)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"protected by the password.*fingerprint sha256:[0-9a-f]{16}$")
        self.assertTrue((t / "k.pem").read_bytes().startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY"))
        self.assertNotIn(b"correct horse", (t / "k.pem").read_bytes())
        r = run("ota2", "getpub", t / "k.pem", "--password-file", password)
        self.assertEqual((r.returncode, r.stdout), (0, (t / "k.pub.pem").read_text()), r.stderr)
        # The development key is not protected; its public half is the one shipped.
        r = run("ota2", "getpub", DEV_PRIVATE_KEY)
        self.assertEqual((r.returncode, r.stdout), (0, DEV_PUBLIC_KEY.read_text()), r.stderr)

        image = self.image("up.img", "--version", "2.0")
        for why, args, env, code, message in [
                ("no terminal to ask on", [], {}, USAGE,
                 r"k.pem is protected by a password: give --password-file FILE or set OTA2_KEY_PASSWORD"),
                ("a wrong password", ["--password-file", self.file("wrong.txt", b"wrong\n")], {},
                 BAD_FILE, r"k.pem: wrong password"),
                ("the password from the environment", [], {"OTA2_KEY_PASSWORD": "correct horse"}, 0,
                 r"signed \(ECDSA P-256\)"),
                ("the password from a file", ["--password-file", password], {}, 0, r"signed")]:
            with self.subTest(why):
                r = run("ota2", "sign", image, "--key", t / "k.pem", "-o", t / "signed.img", *args,
                        env=env)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertRegex(r.stdout if code == 0 else r.stderr.strip().splitlines()[-1],
                                 message)
        r = run("ota2", "verify", t / "signed.img", "--key", t / "k.pub.pem")
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_dct_without_a_passphrase_warns_that_the_soft_ap_refuses_it(self):
        r = run("ota2", "dct", self.tmp / "open.bin", "--ssid", "Field")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"^ota2: .*open.bin: warning: no --passphrase: the soft AP refuses")
        self.assertEqual(len((self.tmp / "open.bin").read_bytes()), 16384)
        r = run("ota2", "dct", self.tmp / "wpa2.bin", "--ssid", "Field", "--passphrase", "field-pass")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
class FlashTest(Scratch):
    def test_a_refused_image_leaves_the_device_as_it_was(self):
        dev = self.tmp / "dev"
        for command, image in [("put-factory", self.image("u.img")),
                               ("put-staged", self.image("f.img", "--factory"))]:
            with self.subTest(command):
                self.assertEqual(run("flash", dev, command, image).returncode, BAD_FILE)
                self.assertFalse(dev.exists(), "a state directory was made")
        r = run("flash", dev, "put-factory", self.image("f.img", "--factory"))
        self.assertEqual(r.returncode, 0, r.stderr)
        before = (dev / "flash.bin").read_bytes()
        self.assertEqual(run("flash", dev, "put-staged", self.image("f.img", "--factory"))
                         .returncode, BAD_FILE)
        self.assertEqual((dev / "flash.bin").read_bytes(), before)

    def test_dct_as_json(self):
        dev = self.tmp / "dev"
        dct = self.tmp / "dct.bin"
        r = subprocess.run([str(TOOLS / "ota2"), "dct", str(dct), "--ssid", "Detector-7"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        factory = self.tmp / "factory.img"
        r = subprocess.run([str(TOOLS / "ota2"), "create", str(factory), "--factory",
                            "-c", "dct", "2", "0", "0x20D000", "16384", str(dct)],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        # A new device: a first copy A asks for the factory reset.
        self.assertEqual(run("flash", dev, "put-factory", factory).returncode, 0)
        r = run("flash", dev, "dct", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["current"], "A")
        a, b, saved = doc["copies"]
        self.assertEqual((a["address"], a["state"], a["erased"]), (0x20D000, "current", False))
        self.assertEqual(a["boot_record"], {"boot_type": 2, "meaning": "extract factory",
                                            "count": 0, "force_reset": 0})
        self.assertEqual(a["boot_slot"], 5)
        self.assertEqual((b["address"], b["erased"]), (0x211000, True))
        self.assertEqual((saved["address"], saved["erased"]), (0x208000, True))
        # A flash image named as a file takes the same commands.
        image = self.file("copy.bin", (dev / "flash.bin").read_bytes())
        self.assertEqual(run("flash", image, "put-staged", self.image("u.img")).returncode, 0)
        self.assertEqual(json.loads(run("flash", image, "dct", "--json").stdout)["current"], "A")
        # With no valid copy, the same exit status as the text form.
        (dev / "flash.bin").write_bytes(b"\xff" * (8 << 20))
        r = run("flash", dev, "dct", "--json")
        self.assertEqual(r.returncode, FAILED)
        self.assertIsNone(json.loads(r.stdout)["current"])


class FuzzTest(unittest.TestCase):
    def test_every_target_is_listed_with_a_short_run(self):
        # The fuzz stage of tools/test runs each target's fixed short run:
        # a target without one would break the stage, and one that fuzz/
        # builds but the tool does not list would never run.
        tool = tool_module.load(TOOLS / "fuzz", "fuzz_tool")
        self.assertEqual(set(tool.SHORT_RUNS), set(tool.TARGETS))
        lists = re.findall(r"^set\(FUZZ_\w+_TARGETS([^)]*)\)", (ROOT / "fuzz" / "CMakeLists.txt").read_text(),
                           re.M)
        built = {name for names in lists for name in names.split()}
        self.assertEqual(built, set(tool.TARGETS))


class GenDevCertsTest(Scratch):
    def test_existing_certificates_are_kept_without_force(self):
        ca = self.file("dev-ca.pem", b"the CA a build has built in\n")
        r = run("gen-dev-certs", "--out", self.tmp)
        self.assertEqual(r.returncode, FAILED, r.stderr)
        self.assertRegex(r.stderr, r"^gen-dev-certs: .* already holds dev-ca.pem; --force replaces them")
        self.assertEqual(ca.read_bytes(), b"the CA a build has built in\n")
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["dev-ca.pem"])

        r = run("gen-dev-certs", "--out", self.tmp, "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"BEGIN CERTIFICATE", ca.read_bytes())
        self.assertTrue((self.tmp / "site-client-key.pem").exists())


if __name__ == "__main__":
    unittest.main()
