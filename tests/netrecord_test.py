#!/usr/bin/python3
"""Tests of tools/netrecord: records and tag images it builds, what show
reports, and the errors for fields that do not fit."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "tools", "netrecord")
KEY = bytes(range(32)).hex()
IV = bytes(range(0xF0, 0x100)).hex()
USAGE, RANGE = 2, 5  # the tools' exit codes for a malformed and an out-of-range value


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


def decrypt(key, iv, data):
    d = Cipher(algorithms.AES(bytes.fromhex(key)), modes.CBC(bytes.fromhex(iv))).decryptor()
    return d.update(data) + d.finalize()


class NetrecordTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def build(self, *fields, command="record"):
        out = self.path(command + ".bin")
        extra = ["--serial", "a1b2c3d4e5f6", "--api-key", "0123456789abcdef"] if command == "tag" else []
        r = run(command, "--key", KEY, "--iv", IV, *extra, *fields, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            return out, f.read()

    def test_help_of_each_command(self):
        for args in ([], ["record"], ["tag"], ["show"]):
            r = run(*args, "--help")
            self.assertEqual(r.returncode, 0, args)
            self.assertIn("usage: netrecord", r.stdout)

    def test_record_layout(self):
        _, rec = self.build("--security", "enterprise", "--method", "peap", "--ssid", "Campus",
                            "--passphrase", "pw", "--identity", "jdoe", "--host", "h.test",
                            "--static-ip", "192.168.1.20", "255.255.255.0", "192.168.1.1", "8.8.8.8")
        checksum, version, length = struct.unpack(">IHH", rec[:8])
        self.assertEqual((version, length, len(rec)), (1, 48, 56))
        self.assertEqual(checksum, zlib.crc32(rec[4:]))
        plain = decrypt(KEY, IV, rec[8:])
        self.assertEqual(plain[:4], bytes([5, 0x20, 0, 1]))
        self.assertEqual(plain[4:8], bytes([192, 168, 1, 20]))
        self.assertEqual(plain[16:20], bytes([8, 8, 8, 8]))
        self.assertEqual(plain[20:].rstrip(b"\0"), b"h.test\0Campus\0pw\0jdoe")

    def test_tag_image_layout(self):
        _, rec = self.build("--ssid", "Office", "--passphrase", "12345678")
        _, img = self.build("--ssid", "Office", "--passphrase", "12345678", "--hw", "3.1",
                            command="tag")
        self.assertEqual(len(img), 2048)
        self.assertEqual(img[:7], bytes.fromhex("04a1b2c3d4e5f6"))
        self.assertEqual(img[12 * 16:12 * 16 + len(rec)], rec)
        self.assertEqual(img[64 * 16 + 8:64 * 16 + 10], bytes([3, 1]))
        self.assertEqual(img[65 * 16:67 * 16].hex(), KEY)
        self.assertEqual(img[67 * 16:68 * 16].hex(), IV)
        self.assertEqual(img[68 * 16:69 * 16], b"0123456789abcdef")
        self.assertEqual(struct.unpack(">I", img[1024:1028])[0], zlib.crc32(img[1028:]))
        # The bytes the tag forces when the image is written.
        self.assertEqual((img[56 * 16 + 15], img[57 * 16], img[57 * 16 + 12]), (0x30, 0xA0, 0x0C))

    def test_show_checks_and_hides_secrets(self):
        path, img = self.build("--ssid", "Office", "--passphrase", "correct horse", command="tag")
        r = run("show", path)
        self.assertEqual(r.returncode, 0, r.stdout)
        for line in ("serial       04a1b2c3d4e5f6", "ssid         Office", "image crc", "  ok"):
            self.assertIn(line, r.stdout)
        for secret in ("correct horse", KEY, IV, b"0123456789abcdef".hex()):
            self.assertNotIn(secret, r.stdout)
        shown = run("show", path, "--reveal").stdout
        self.assertIn("correct horse", shown)
        self.assertIn(KEY, shown)

    def test_show_json_holds_the_fields_and_hides_the_same(self):
        path, _ = self.build("--ssid", "Office", "--passphrase", "correct horse", "--host", "h.test",
                             command="tag")
        r = run("show", path, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual((doc["serial"], doc["hw_version"]), ("04a1b2c3d4e5f6", "2.5"))
        self.assertTrue(doc["image_crc"]["ok"] and doc["accepted"])
        self.assertEqual([doc[k] for k in ("aes_key", "aes_iv", "api_key")], [None] * 3)
        rec = doc["record"]
        self.assertEqual((rec["ssid"], rec["server_host"], rec["security"]["value"]),
                         ("Office", "h.test", 2))
        self.assertIsNone(rec["passphrase"])
        for secret in ("correct horse", KEY, IV, b"0123456789abcdef".hex()):
            self.assertNotIn(secret, r.stdout)
        doc = json.loads(run("show", path, "--json", "--reveal").stdout)
        self.assertEqual((doc["aes_key"], doc["aes_iv"], doc["record"]["passphrase"]),
                         (KEY, IV, "correct horse"))
        self.assertEqual(doc["api_key"], b"0123456789abcdef".hex())
        # A damaged record: not accepted, with the same exit status as the text.
        with open(path, "r+b") as f:
            f.seek(12 * 16 + 20)
            f.write(b"\x55")
        r = run("show", path, "--json")
        self.assertEqual(r.returncode, 1)
        doc = json.loads(r.stdout)
        self.assertFalse(doc["record"]["checksum"]["ok"] or doc["accepted"])

    def test_show_refuses_damaged_records(self):
        path, rec = self.build("--ssid", "Office", "--passphrase", "12345678")
        cases = [("a changed area byte", 20, "BAD (computed"),
                 ("a changed version byte", 5, "only 1 is accepted")]
        for name, pos, message in cases:
            with self.subTest(name):
                bad = bytearray(rec)
                bad[pos] ^= 1
                with open(path, "wb") as f:
                    f.write(bad)
                r = run("show", path, "--key", KEY, "--iv", IV)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stdout)
        with open(path, "wb") as f:
            f.write(rec)
        self.assertEqual(run("show", path, "--key", KEY, "--iv", IV).returncode, 0)

    def test_fields_that_do_not_fit(self):
        tag = ["--serial", "a1b2c3d4e5f6", "--ssid", "Office", "--security", "open"]
        cases = [
            # command, arguments, exit code, message
            ("record", ["--ssid", "s" * 33], RANGE, "--ssid: 33 bytes do not fit (at most 32)"),
            ("record", ["--ssid", "Office", "--identity", "i" * 32], RANGE,
             "--identity: 32 bytes do not fit"),
            ("record", ["--ssid", "Office", "--passphrase", "p" * 65], RANGE,
             "--passphrase: 65 bytes do not fit (at most 64)"),
            ("record", ["--ssid", "Office", "--passphrase", "p" * 64], RANGE,
             "--passphrase: WPA2 needs 8 to 63 printable characters or 64 hex digits"),
            ("record", ["--ssid", "Office", "--passphrase", "short"], RANGE,
             "--passphrase: WPA2 needs 8 to 63 printable characters or 64 hex digits"),
            ("record", ["--ssid", "Office", "--passphrase", "tab\there!"], RANGE,
             "--passphrase: WPA2 needs 8 to 63 printable characters or 64 hex digits"),
            ("record", ["--ssid", ""], RANGE, "--ssid: a network needs an SSID"),
            # What the device would refuse is not built.
            ("record", ["--ssid", "Office", "--security", "open", "--host", "h" * 252], RANGE,
             "the device refuses these settings: --host needs 1 to 251 printable characters"),
            ("record", ["--ssid", "Office", "--security", "open", "--host", "a b.test"], RANGE,
             "the device refuses these settings: --host needs 1 to 251 printable characters"),
            ("record", ["--ssid", "Office", "--security", "open", "--host", ""], RANGE,
             "the device refuses these settings: --host"),
            ("record", ["--ssid", "Office", "--security", "3"], RANGE,
             "the device refuses these settings: --security: open (0), wpa2 (2) or enterprise (5)"),
            ("record", ["--ssid", "Office", "--security", "enterprise", "--identity", "j"], RANGE,
             "the device refuses these settings: --method: peap or eap-tls"),
            ("record", ["--ssid", "Office", "--security", "enterprise", "--method", "peap",
                        "--passphrase", "pw"], RANGE,
             "the device refuses these settings: --identity: PEAP needs 1 to 31 characters"),
            ("record", ["--ssid", "Office", "--security", "enterprise", "--method", "peap",
                        "--identity", "j"], RANGE,
             "the device refuses these settings: --passphrase"),
            ("record", ["--ssid", "Office", "--passphrase", "12345678", "--version", "2"], RANGE,
             "--version: the device takes only version 1"),
            ("record", ["--ssid", "Office", "--security", "open", "--key", "00" * 31], RANGE,
             "--key: needs 32 bytes"),
            ("record", ["--ssid", "Office", "--security", "300"], RANGE,
             "--security is a byte and --method a 16-bit value"),
            ("record", ["--ssid", "Office", "--security", "open", "--static-ip", "1.2.3.4", "x",
                        "1.2.3.4", "1.2.3.4"], USAGE, "--static-ip: not an IPv4 address: x"),
            ("record", ["--ssid", "Office", "--security", "wep"], USAGE,
             "--security: not a number: wep"),
            ("tag", tag[:1] + ["a1b2c3d4e5"] + tag[2:], RANGE, "--serial: needs 6 bytes"),
            ("tag", tag + ["--api-key", "short"], RANGE, "--api-key: needs 16 characters"),
            ("tag", tag + ["--hw", "2.256"], RANGE, "--hw: each part is a byte"),
            ("tag", tag + ["--hw", "two"], USAGE, "--hw: expected MAJOR.MINOR, not two"),
            ("tag", tag + ["--host", "h" * 700], RANGE,
             "the device refuses these settings: --host needs 1 to 251 printable characters"),
        ]
        for command, args, code, message in cases:
            with self.subTest(message):
                # A record needs the tag's key and IV; a case's own come later.
                keys = ["--key", KEY, "--iv", IV] if command == "record" else []
                r = run(command, *keys, *args, "-o", self.path("out.bin"))
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn("netrecord: " + message, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertFalse(os.path.exists(self.path("out.bin")))

    def test_demo_tag_is_what_the_tool_makes(self):
        # The command in the demo scenario's header.
        out = self.path("demo-tag.bin")
        r = run("tag", "--serial", "a1b2c3d4e5f6", "--ssid", "DemoNet", "--passphrase",
                "demo-passphrase", "--host", "api.presence.test", "--api-key", "demo-device-key1",
                "--key", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                "--iv", "f0e0d0c0b0a090807060504030201000", "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as a, open(os.path.join(ROOT, "sim/sensor/scenarios/demo-tag.bin"), "rb") as b:
            self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
