#!/usr/bin/python3
"""`tools/ota2 verify` gives the device's verdict: generated images (seeded,
each a sound image with a few things changed of what the device judges)
go through the tool's check and through the extractor's own code (the
ota2_judge binary: an upload and the staged extraction's check, or a
factory image in the factory area and the factory reset's check), and the
two must take and refuse the same ones.

    ota2_agreement_test.py OTA2_JUDGE"""
import pathlib
import random
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOLS = ROOT / "tools"
sys.path.insert(0, str(TOOLS))
sys.dont_write_bytecode = True
import ota2lib as o  # noqa: E402
import tool_module  # noqa: E402

DEV_PRIVATE_KEY = TOOLS / "dev-certs" / "image-signing-dev.pem"
DEV_PUBLIC_KEY = TOOLS / "dev-certs" / "image-signing-dev.pub.pem"
JUDGE = None
IMAGES_PER_KIND = 300


def load_tool():
    return tool_module.load(TOOLS / "ota2", "ota2_tool")


def dct(rng):
    copy = bytearray(o.make_dct(sequence=rng.randrange(1, 100), committed_form=True))
    if rng.random() < 0.15:
        copy[o.DCT_INITIALISED] = rng.choice([0, 2, 0xFF])
    return bytes(copy)


def pick_dest(rng, size):
    """Mostly sound places, sometimes one of the edges the rules draw."""
    if rng.random() < 0.6:
        return rng.randrange(0x300000, 0x500000 - size) & ~0xF
    return rng.choice([0x000000, 0x007FFF, 0x008000, 0x207F00, 0x20C000, 0x20D000, 0x214FFF,
                       0x215000, 0x216000, 0x224FFF, 0x225000, 0x5FF000, 0x600000, 0x7F0000,
                       0x7FFFF0, 0xFFFFF000])


def components(rng, factory):
    comps = []
    if rng.random() < 0.7:
        dest = o.DCT_COPY_A if rng.random() < 0.8 else rng.choice([o.DCT_COPY_B, 0x215000, 0x300000])
        comps.append(dict(name=b"dct", type=o.COMPONENT_DCT, comp=0, dest=dest, room=o.DCT_SIZE, data=dct(rng)))
    if rng.random() < (0.8 if factory else 0.3):
        room = rng.choice([0x10000, 0x10000, 0x1000, 0x20000])
        comps.append(dict(name=b"extractor", type=1, comp=0, dest=o.EXTRACTOR_AREA, room=room,
                          data=rng.randbytes(rng.randrange(1, 0x800))))
    for k in range(rng.randrange(1, 4)):
        size = rng.randrange(0, 3000)
        comps.append(dict(name=b"part%d" % k, type=1, comp=0 if rng.random() < 0.95 else rng.randrange(1, 5),
                          dest=pick_dest(rng, size), room=size + rng.choice([0, 0, 16, 0x1000]),
                          data=rng.randbytes(size)))
    rng.shuffle(comps)
    return comps[:o.MAX_COMPONENTS]


def build(rng, factory):
    """An image file: the tool's own format, then a few changes of the kinds
    the device judges."""
    comps = components(rng, factory)
    data_start = o.HEADER_SIZE + o.COMPONENT_SIZE * len(comps)
    body = b""
    table = []
    for c in comps:
        entry = dict(type=c["type"], comp=c["comp"], crc=o.crc(c["data"]), src_off=len(body),
                     src_size=len(c["data"]), dest=c["dest"], dst_size=c["room"], name=c["name"])
        if rng.random() < 0.04:
            entry["dst_size"] = max(0, entry["src_size"] - 1)
        if rng.random() < 0.03:
            entry["src_off"] = (entry["src_off"] + rng.choice([1, 0x10000, 0xFFFFFF00])) & 0xFFFFFFFF
        if rng.random() < 0.03:
            entry["crc"] ^= 1
        table.append(entry)
        body += c["data"]
    size = data_start + len(body)
    status = rng.choice([4, 4, 4, 0, 1, 2, 3, 5, 6, 7, 8]) if rng.random() < 0.5 else (4 if factory else 0)
    received = size if factory else 0
    if factory and rng.random() < 0.15:
        received = rng.choice([0, data_start - 1, size - 1, size + 1])
    header = dict(ota_version=1 if rng.random() > 0.03 else 2, software_major=rng.randrange(0, 5),
                  software_minor=rng.randrange(0, 20),
                  platform=o.PLATFORM if rng.random() > 0.03 else b"SENSOR_HW24_EVAL",
                  status=status, bytes_received=received, magic_string=o.MAGIC, header_crc=0,
                  sign_type=0, secure_signature=b"", image_size=size, component_count=len(table),
                  data_start=data_start)
    if rng.random() < 0.03:
        header["component_count"] = rng.choice([0, 9])
    header["header_crc"] = o.header_crc(header, table[:max(0, min(header["component_count"], 8))], factory)
    if rng.random() < 0.03:
        header["header_crc"] ^= 0x10
    if rng.random() < 0.02:
        header["magic_string"] = b"OTAimagf"
    image = bytearray(o.pack(o.HEADER_FIELDS, header, ">"))
    image += b"".join(o.pack(o.COMPONENT_FIELDS, c, ">") for c in table) + body
    roll = rng.random()
    if roll < 0.08:
        image = image[:rng.randrange(0, len(image))]
    elif roll < 0.14:
        image += rng.randbytes(rng.randrange(1, 40))
    return bytes(image)


class ToolAndDeviceAgree(unittest.TestCase):
    tool = None

    @classmethod
    def setUpClass(cls):
        cls.tool = load_tool()

    def judge(self, paths, factory, key=None):
        args = [JUDGE] + (["--factory"] if factory else []) + (["--key", str(key)] if key else [])
        out = subprocess.run(args + [str(p) for p in paths], capture_output=True, text=True,
                             check=True, timeout=600).stdout
        verdicts = {}
        for line in out.splitlines():
            path, _, verdict = line.partition(": ")
            verdicts[path] = verdict
        return verdicts

    def tool_verdict(self, data, factory, key):
        problems = self.tool.verify(data, factory)
        if key is not None and not problems:
            problem = o.signature_problem(data, key)
            if problem:
                problems = [problem]
        return problems

    def run_kind(self, seed, factory, sign=False):
        rng = random.Random(seed)
        key = o.load_key(str(DEV_PUBLIC_KEY), private=False) if sign else None
        private = o.load_key(str(DEV_PRIVATE_KEY), private=True) if sign else None
        with tempfile.TemporaryDirectory() as tmp:
            files = {}
            for n in range(IMAGES_PER_KIND):
                data = build(rng, factory)
                if sign and rng.random() < 0.8:
                    try:
                        data = o.sign_image(data, private)
                    except (ValueError, struct.error):
                        pass
                    if rng.random() < 0.05:
                        data = bytearray(data)
                        data[-1] ^= 1
                        data = bytes(data)
                path = pathlib.Path(tmp) / f"{n}.img"
                path.write_bytes(data)
                files[str(path)] = data
            device = self.judge(files, factory, DEV_PUBLIC_KEY if sign else None)
            disagreements = []
            taken = 0
            for path, data in files.items():
                problems = self.tool_verdict(data, factory, key)
                device_ok = device[path] == "ok"
                taken += device_ok
                if device_ok != (not problems):
                    disagreements.append(f"{path}: device {device[path]}, tool {problems or 'ok'}")
            self.assertEqual(disagreements, [])
            # The images are varied enough to be worth comparing.
            self.assertGreater(taken, IMAGES_PER_KIND // 10)
            self.assertLess(taken, IMAGES_PER_KIND * 9 // 10)

    def test_update_images(self):
        self.run_kind(1, factory=False)

    def test_factory_images(self):
        self.run_kind(2, factory=True)

    def test_signed_update_images_with_a_key_built_in(self):
        self.run_kind(3, factory=False, sign=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: ota2_agreement_test.py OTA2_JUDGE")
    JUDGE = sys.argv.pop(1)
    unittest.main()
