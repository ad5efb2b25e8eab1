#!/usr/bin/python3
"""tools/netrecord judges records and tag images as the device does: the
same generated files (sound ones, every refused kind of setting, damaged
forms, images with other keys) go through the firmware's own checks (the
record_verdict host binary named as the first argument) and through the
tool, and each verdict and its reason must be the same."""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.dont_write_bytecode = True  # nothing written into the source tree
import tool_module  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "tools", "netrecord")
VERDICT = None  # the host binary, from the command line
KEY = bytes(range(32))
IV = bytes(range(0xF0, 0x100))
SEED = 20260101


def load_tool():
    return tool_module.load(TOOL, "netrecord_tool")


def encrypt(key, iv, plain):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(plain) + e.finalize()


def seal(version, area):
    body = struct.pack(">HH", version, len(area)) + area
    return struct.pack(">I", zlib.crc32(body)) + body


class Inputs:
    """Records and tag images from a seeded generator."""

    HOSTS = [b"", b"h", b"api.presence.test", b"h" * 251, b"h" * 252, b"a b", b"tab\tthere",
             b"del\x7f", "h\u00f6st".encode()]
    SSIDS = [b"", b"s", b"Office", b"s" * 32, b"s" * 33, b"caf\xc3\xa9"]
    PASSES = [b"", b"pw", b"1234567", b"12345678", b"~" * 63, b"0123456789abcdefABCDEF" * 2 + b"0" * 20,
              b"p" * 64, b"a" * 65, b"line\nbreak!", b"\xc3\xa9" * 5]
    IDENTITIES = [b"", b"jdoe", b"i" * 31, b"i" * 32]
    SECURITY = [(0, 0), (2, 0), (3, 0), (242, 0), (5, 0x20), (5, 0x01), (5, 0x120), (5, 0)]

    def __init__(self, rng):
        self.rng = rng

    def plaintext(self):
        r = self.rng
        flag = r.choice([0, 0, 0, 1, 0x80])
        if r.random() < 0.5:
            # Settings the device takes, at and inside their limits.
            security, method = r.choice([(0, 0), (2, 0), (5, 0x20), (5, 0x01)])
            strings = [r.choice(self.HOSTS[1:4]), r.choice(self.SSIDS[1:4]),
                       r.choice(self.PASSES[3:6] if security != 5 else self.PASSES[1:5]),
                       r.choice(self.IDENTITIES[1:3])]
        else:
            security, method = r.choice(self.SECURITY)
            strings = [r.choice(pool) for pool in (self.HOSTS, self.SSIDS, self.PASSES, self.IDENTITIES)]
        plain = bytes([security, method & 0xFF, method >> 8, flag])
        if flag:
            plain += bytes(r.randrange(256) for _ in range(16))
        for text in strings:
            plain += text + b"\0"
        return plain + bytes(-len(plain) % 16 + 16 * r.choice([0, 0, 0, 1, 30, 42]))

    def record(self):
        """A record and a note of what was done to it."""
        r = self.rng
        plain = self.plaintext()
        how = r.choice(["sound"] * 6 + ["bit", "other iv", "other key", "version", "longer file",
                                         "shorter file", "uneven", "cut strings", "static short",
                                         "empty", "noise"])
        key, iv = KEY, IV
        if how == "other iv":
            iv = bytes([IV[0] ^ 1]) + IV[1:]
        if how == "other key":
            key = bytes([KEY[0] ^ 0x80]) + KEY[1:]
        if how == "cut strings":
            plain = plain[:16 * r.randint(1, max(1, len(plain) // 16))]
            plain = plain.replace(b"\0", b"x")
        if how == "static short":
            plain = bytes([2, 0, 0, 1]) + bytes(12)  # addresses announced past the end
        if how == "empty":
            plain = b""
        area = encrypt(key, iv, plain) if plain else b""
        if how == "uneven":
            area = area[:-r.randint(1, 15)] if area else b"\x01"
        record = seal(2 if how == "version" else 1, area)
        if how == "bit":
            pos = r.randrange(8, len(record)) if len(record) > 8 else 4
            record = record[:pos] + bytes([record[pos] ^ (1 << r.randrange(8))]) + record[pos + 1:]
        if how == "longer file":
            record += bytes(r.randint(1, 16))
        if how == "shorter file":
            record = record[:-r.randint(1, min(8, len(record) - 8))] if len(record) > 8 else record[:5]
        if how == "noise":
            record = bytes(r.randrange(256) for _ in range(r.choice([8, 24, 56, 120])))
        return how, record

    def image(self):
        r = self.rng
        how, record = self.record()
        img = bytearray(r.randrange(256) for _ in range(2048))
        img[12 * 16:56 * 16] = bytes(44 * 16)
        record = record[:2048 - 12 * 16]
        img[12 * 16:12 * 16 + len(record)] = record
        key, iv = KEY, IV
        img_how = r.choice(["own keys"] * 4 + ["another key", "image crc"])
        if img_how == "another key":
            key = bytes(reversed(KEY))
        img[65 * 16:67 * 16] = key
        img[67 * 16:68 * 16] = iv
        img[1024:1028] = struct.pack(">I", zlib.crc32(bytes(img[1028:])))
        if img_how == "image crc":
            img[1500] ^= 0x10
        return f"{how}, {img_how}", bytes(img)


class AgreementTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.tool = load_tool()

    def device(self, paths):
        out = subprocess.run([VERDICT, KEY.hex(), IV.hex(), *paths], capture_output=True, text=True,
                             check=True).stdout.splitlines()
        verdicts = {}
        for line in out:
            path, _, verdict = line.partition(" ")
            verdicts[path] = None if verdict == "accepted" else verdict[len("refused: "):]
        return verdicts

    def files(self, count):
        rng = random.Random(SEED)
        gen = Inputs(rng)
        files = {}
        for i in range(count):
            how, data = gen.image() if i % 3 == 0 else gen.record()
            path = os.path.join(self.tmp.name, f"{i:04d}.bin")
            with open(path, "wb") as f:
                f.write(data)
            files[path] = (how, data)
        return files

    def tool_fault(self, data):
        if len(data) == self.tool.TAG_SIZE:
            return self.tool.image_fault(data)
        return self.tool.record_fault(data, KEY, IV)

    def test_the_tool_and_the_device_agree(self):
        files = self.files(900)
        device = self.device(list(files))
        accepted = 0
        for path, (how, data) in files.items():
            with self.subTest(file=os.path.basename(path), how=how, size=len(data)):
                want = device[path]
                got = self.tool_fault(data)
                accepted += want is None
                if got == "image crc":
                    self.assertTrue(want.startswith("Checksum does not match"), want)
                else:
                    self.assertEqual(got, want)
        # Both verdicts occur in numbers, so the comparison says something.
        self.assertGreater(accepted, 60)
        self.assertLess(accepted, len(files) - 300)

    def test_show_prints_the_devices_verdict(self):
        # The command line on a sample: the exit status and the JSON verdict,
        # never a traceback (a record announcing addresses it lacks included).
        files = dict(list(self.files(60).items())[:60])
        short_static = os.path.join(self.tmp.name, "static24.bin")
        with open(short_static, "wb") as f:
            f.write(seal(1, encrypt(KEY, IV, bytes([2, 0, 0, 1]) + bytes(12))))
        files[short_static] = ("static addresses past the end", None)
        device = self.device(list(files))
        for path in files:
            with self.subTest(file=os.path.basename(path)):
                args = [sys.executable, TOOL, "show", "--json", path]
                if os.path.getsize(path) != 2048:
                    args += ["--key", KEY.hex(), "--iv", IV.hex()]
                r = subprocess.run(args, capture_output=True, text=True)
                self.assertNotIn("Traceback", r.stderr)
                if r.returncode == 4:  # neither a record nor an image to the tool
                    self.assertIsNotNone(device[path])
                    continue
                self.assertEqual(r.returncode, 0 if device[path] is None else 1, r.stdout)
                self.assertEqual(json.loads(r.stdout)["accepted"], device[path] is None)
        self.assertEqual(device[short_static], "does not decode")


if __name__ == "__main__":
    VERDICT = sys.argv.pop(1)
    unittest.main()
