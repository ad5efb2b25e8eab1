#!/usr/bin/python3
"""The host tools on bad input: each case runs a tool as a subprocess and
checks its exit code, a last line `tool: message` on standard error and no
Python traceback; then what the tools must keep to (--version, secrets of
the tag hidden, certificates kept)."""
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOLS = ROOT / "tools"
DEMO_TAG = ROOT / "sim" / "sensor" / "scenarios" / "demo-tag.bin"
PYTHON_TOOLS = {"nfc-dump", "msp-image", "footprint", "fuzz"}

# The documented exit codes.
USAGE, NO_FILE, BAD_FILE, RANGE, FAILED = 2, 3, 4, 5, 1


def run(tool, *args, cwd=None):
    cmd = [str(TOOLS / tool), *map(str, args)]
    if tool in PYTHON_TOOLS:
        cmd.insert(0, sys.executable)
    # The shell tools must refuse before they build or install anything.
    env = dict(os.environ, BUILD_DIR=str(pathlib.Path(cwd or ".") / "no-build-here"))
    return subprocess.run(cmd, capture_output=True, text=True, cwd=cwd, env=env, timeout=120)


class Scratch(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = pathlib.Path(tmp.name)

    def file(self, name, data):
        path = self.tmp / name
        path.write_bytes(data)
        return path


class BadInputTest(Scratch):
    def cases(self):
        t = self.tmp
        text = self.file("notes.txt", b"not an image\n")
        short = self.file("short.bin", bytes(100))
        erased = self.file("erased.bin", b"\xff" * 64)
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
            ("footprint", ["check", t / "none.elf"], NO_FILE, r"none.elf: no such file"),
            ("footprint", ["check", text], BAD_FILE, r"not an ELF file"),
            ("footprint", ["report", t / "sensor-app"], NO_FILE, r"sensor-app.elf is not built"),
            ("fuzz", [], USAGE, r"name a target, or give --list or --replay"),
            ("fuzz", ["nope", "--minutes", "1"], USAGE, r"no target 'nope'"),
            ("fuzz", ["action_plan"], USAGE, r"a target needs --minutes"),
            ("fuzz", ["action_plan", "--minutes", "0"], RANGE, r"out of range"),
            ("fuzz", ["action_plan", "--seconds", "5"], USAGE, r"--seconds goes with --replay"),
            ("fuzz", ["--replay", "--seconds", "0"], RANGE, r"out of range \(1 to 3600\)"),
            ("fuzz", ["--replay", "action_plan"], USAGE, r"--replay takes no target"),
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
        for tool in ("test", "demo", "gen-dev-certs", "nfc-dump", "msp-image", "footprint", "fuzz"):
            with self.subTest(tool=tool):
                lines = run(tool, "--bogus", cwd=self.tmp).stderr.strip().splitlines()
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith("usage: "), lines)

    def test_version_and_help(self):
        for tool in ("test", "demo", "gen-dev-certs", "nfc-dump", "msp-image", "footprint", "fuzz"):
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
