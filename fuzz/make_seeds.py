#!/usr/bin/python3
"""Makes the seed corpora of the fuzz targets (fuzz/corpus/TARGET/) with the
project's own tools: records and tag images from tools/netrecord with the
key material the net_record and serial targets put on their tag, images
from tools/ota2, action-plan replies as the development server sends them,
the chunks the upgrade page posts, the exchanges tools/service has with
either board, the committed scenarios, and the state directory sensor-sim
leaves after a run of the demo scenario. Run it again after a format
changes; the files are committed.

  fuzz/make_seeds.py [--out DIR] [--sensor-sim PATH]
"""
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import toolcli  # noqa: E402

# The key material of the net_record target's tag (fuzz/net_record.cpp).
KEY = bytes(range(0x10, 0x30)).hex()
IV = bytes(range(0xA0, 0xB0)).hex()
CHUNK = 1024  # what the upgrade page posts at a time
# The service link as tools/service drives it: the sync, then each request
# once the device has acknowledged the step before; a block is three bytes
# the device does not look at and the payload.
SYNC = 0x55
BLOCK_PREFIX = b"\x00\x00\x00"
BLOCK_PAYLOAD = 4096 - len(BLOCK_PREFIX)


def tool(name, *args):
    proc = subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / name), *args],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise toolcli.ToolError(f"tools/{name} {' '.join(args)}: {proc.stderr.strip()}")


def plans():
    return [b'{"sleepDuration":300,"actionIds":[]}',
            b'{"sleepDuration":300,"actionIds":[5,7]}',
            b'{"sleepDuration":60,"actionIds":[1,2,3,4,5,6,7,8,9]}',
            b'{"note":"x","sleepDuration":-1,"actionIds":[10],"more":{"a":[1,{"b":null}]}}',
            b'{"sleepDuration":3600}']


def records(tmp):
    out = []
    cases = [["--security", "open", "--ssid", "Cafe"],
             ["--ssid", "Office", "--passphrase", "correct horse", "--host", "api.presence.test"],
             ["--security", "enterprise", "--method", "peap", "--ssid", "Corp", "--passphrase",
              "secret-pw", "--identity", "jdoe", "--static-ip", "10.0.0.5", "255.255.255.0",
              "10.0.0.1", "10.0.0.1"],
             ["--security", "enterprise", "--method", "eap-tls", "--ssid", "Lab", "--identity", "dev"]]
    for i, fields in enumerate(cases):
        path = tmp / f"rec{i}.bin"
        tool("netrecord", "record", *fields, "--key", KEY, "--iv", IV, "-o", str(path))
        rec = path.read_bytes()
        out += [b"\x00" + rec, b"\x01" + rec]  # from the tag, downloaded
    return out


def images(tmp):
    data = tmp / "app.bin"
    data.write_bytes(bytes((i * 7) & 0xFF for i in range(3000)))
    small = tmp / "small.bin"
    small.write_bytes(b"extractor" * 20)
    made = []
    specs = [
        [["app", "1", "0", "0x300000", "0x10000", str(data)]],
        [["app", "1", "0", "0x300000", "0x10000", str(data)],
         ["extractor", "1", "0", "0x215000", "0x10000", str(small)]],
        [["app", "1", "0", "0x300000", "4096", str(data)], ["res", "3", "0", "0x400000", "0x1000", str(small)]],
    ]
    for i, comps in enumerate(specs):
        path = tmp / f"img{i}.bin"
        args = []
        for c in comps:
            args += ["-c", *c]
        tool("ota2", "create", *args, str(path))
        made.append(path.read_bytes())
    return made


def dct_image(tmp):
    """An update with a DCT component as well."""
    data = tmp / "app.bin"
    dct = tmp / "seed-dct.bin"
    tool("ota2", "dct", str(dct), "--ssid", "FuzzAP", "--passphrase", "fuzz-passphrase")
    path = tmp / "img-dct.bin"
    tool("ota2", "create", "-c", "dct", "2", "0", "0x20D000", "16384", str(dct),
         "-c", "app", "1", "0", "0x300000", "0x10000", str(data), "--version", "2.1", str(path))
    return path.read_bytes()


def signed(tmp, image, n):
    """The image signed with the development key, as the extract target,
    which has that key built in, takes it."""
    path = tmp / f"signed{n}.bin"
    path.write_bytes(image)
    tool("ota2", "sign", str(path), "--key", str(ROOT / "tools" / "dev-certs" / "image-signing-dev.pem"))
    return path.read_bytes()


def tag_images(tmp):
    """Whole tag images as tools/netrecord makes them: a flag byte (0: on
    the tag, the harness leaves the CRCs as they are; 2: downloaded), then
    the image."""
    out = []
    cases = [["--ssid", "Office", "--passphrase", "correct horse", "--host", "api.presence.test"],
             ["--security", "open", "--ssid", "Cafe", "--hw", "3.1"],
             ["--security", "enterprise", "--method", "peap", "--ssid", "Corp", "--passphrase",
              "secret-pw", "--identity", "jdoe", "--static-ip", "10.0.0.5", "255.255.255.0",
              "10.0.0.1", "10.0.0.1", "--api-key", "fuzz-api-key-016"]]
    for i, fields in enumerate(cases):
        path = tmp / f"tag{i}.bin"
        if "--api-key" not in fields:
            fields = fields + ["--api-key", f"fuzz-device-{i:04d}"]
        tool("netrecord", "tag", *fields, "--serial", f"a1b2c3d4e5f{i}", "--key", KEY, "--iv", IV,
             "-o", str(path))
        out.append(b"\x00" + path.read_bytes())
    out.append(b"\x02" + path.read_bytes())
    demo = ROOT / "sim" / "sensor" / "scenarios" / "demo-tag.bin"
    out.append(b"\x01" + demo.read_bytes())
    return out


def chunk(data, after_ack=False, gap_ms=10):
    """A chunk of the scripted tool of fuzz/serial_tool.h."""
    return bytes([(0x80 if after_ack else 0) | gap_ms]) + struct.pack("<H", len(data)) + data


def sensor_exchanges(tmp):
    """What tools/service write-record sends (the sync 10 ms into the
    window, the headers and the block each after the acknowledgement), and
    the other commands of the link."""
    out = []
    for i, fields in enumerate([["--ssid", "Office", "--passphrase", "correct horse"],
                                ["--security", "open", "--ssid", "Cafe", "--host", "h.test"]]):
        path = tmp / f"link{i}.bin"
        tool("netrecord", "record", *fields, "--key", KEY, "--iv", IV, "-o", str(path))
        rec = path.read_bytes()
        n = len(rec)
        out.append(chunk(bytes([SYNC])) + chunk(bytes([1, 0, 0, 0, 5, n >> 8, n & 0xFF]), True)
                   + chunk(BLOCK_PREFIX + rec, True))
    out.append(chunk(bytes([SYNC])) + chunk(bytes([2, 0, 0, 0]), True))
    out.append(chunk(bytes([SYNC])) + chunk(bytes([5, 0, 0, 0]), True))
    return out


def extractor_exchanges(tmp, imgs):
    """What tools/service download-firmware and store-file send."""
    out = []
    for image in imgs[:2]:
        # As tools/service sends an image: its byte count (bytes 40-43) zero.
        image = image[:40] + bytes(4) + image[44:]
        n = len(image)
        seed = chunk(bytes([SYNC])) + chunk(bytes([4, 0, 0, 0]) + struct.pack(">I", n), True)
        for at in range(0, n, BLOCK_PAYLOAD):
            seed += chunk(BLOCK_PREFIX + image[at:at + BLOCK_PAYLOAD], True)
        out.append(seed)
    content = b"-----BEGIN CERTIFICATE-----\nfuzz\n-----END CERTIFICATE-----\n"
    slot = bytes([0xAA, len(content) >> 8, len(content) & 0xFF]) + content
    for file_type in (1, 4):
        n = len(slot)
        out.append(chunk(bytes([SYNC])) + chunk(bytes([1, 0, 0, 0, file_type, n >> 8, n & 0xFF]), True)
                   + chunk(BLOCK_PREFIX + slot, True))
    out.append(chunk(bytes([SYNC])) + chunk(bytes([2, 0, 0, 0]), True))
    return out


def scenarios():
    return [f.read_bytes() for f in sorted((ROOT / "sim" / "sensor" / "scenarios").glob("*.scn"))]


STATE_FILES = ["device.state", "radio.state", "nfc_tag.bin", "coproc_flash.bin"]


def state_dirs(tmp, sensor_sim):
    """The state directory sensor-sim leaves after wakes of the demo
    scenario, packed as the state_files target reads it: a byte naming the
    files present, each but the last with a 16-bit little-endian length."""
    if not pathlib.Path(sensor_sim).is_file():
        raise toolcli.ToolError(f"{sensor_sim}: no sensor-sim (build it, or give --sensor-sim)",
                                toolcli.EXIT_NO_FILE)
    out = []
    for wakes in ("1", "3"):
        d = tmp / f"state{wakes}"
        shutil.rmtree(d, ignore_errors=True)
        proc = subprocess.run([sensor_sim, "--state", str(d), "--wakes", wakes, "--no-trace",
                               "--scenario", str(ROOT / "sim" / "sensor" / "scenarios" / "demo.scn")],
                              capture_output=True)
        if proc.returncode != 0:
            raise toolcli.ToolError(f"sensor-sim: {proc.stderr.decode(errors='replace').strip()}")
        for chosen in (STATE_FILES, STATE_FILES[:2]):
            present = [name for name in chosen if (d / name).is_file()]
            mask = sum(1 << STATE_FILES.index(name) for name in present)
            seed = bytes([mask])
            for i, name in enumerate(present):
                data = (d / name).read_bytes()
                seed += (struct.pack("<H", len(data)) if i + 1 < len(present) else b"") + data
            out.append(seed)
    return out


def upload_requests(image):
    """An upload of the image as the page sends it: one request per chunk,
    each as one to three packets."""
    def request(offset, body, split):
        head = (f"POST /ota_server/upgrade_chunk.html?offset={offset}&filesize={len(image)} HTTP/1.1\r\n"
                f"Host: 192.168.10.1\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        whole = head + body
        cuts = [len(head)] if split else []
        pieces, at = [], 0
        for cut in cuts + [len(whole)]:
            pieces.append(whole[at:cut])
            at = cut
        out = bytes([len(pieces) - 1])
        for p in pieces:
            out += struct.pack("<H", len(p)) + p
        return out
    seed = b""
    for i, offset in enumerate(range(0, len(image), CHUNK)):
        seed += request(offset, image[offset:offset + CHUNK], i % 2 == 1)
    page = b"\x00" + struct.pack("<H", 40) + b"GET /ota_server/upgrade.html HTTP/1.1\r\n\r\n"[:40]
    return [seed, page + seed]


def telemetry():
    # Readings as a wake reports them, in the order the target draws them.
    def reading(rssi, temp, hum, vbat, cause, backoff):
        return (bytes(6) + struct.pack("<iIffffffIIIII", rssi, 1200, temp, hum, vbat, 3.3, vbat, 3.3,
                                       40, 900, 300, 400, 800)
                + bytes(6) + struct.pack("<II", 1, 0xDEADBEEF) + bytes([2, 5, 0, 10, 5])
                + struct.pack("<I", 86400) + b"\x00" + struct.pack("<IBI", cause, backoff, 123456)
                + b"\x01" + struct.pack("<II", 86000, 86400) + struct.pack("<H", 200))
    return [reading(-60, 21.5, 45.0, 3.0, 16, 0), reading(-90, -12.25, 99.9, 2.4, 0x1a, 9),
            reading(0, float("nan"), float("inf"), float("-inf"), 0xFFFFFFFF, 255)]


def main(argv):
    p = toolcli.parser("make_seeds", __doc__)
    p.add_argument("--out", default=str(ROOT / "fuzz" / "corpus"), help="folder of the corpora")
    p.add_argument("--sensor-sim", default=str(ROOT / "build" / "sim" / "sensor-sim"),
                   help="the simulator that makes the state-file seeds (default build/sim/sensor-sim)")
    args = p.parse_args(argv)
    out = pathlib.Path(args.out)
    with tempfile.TemporaryDirectory() as t:
        tmp = pathlib.Path(t)
        imgs = images(tmp)
        corpora = {
            "action_plan": plans(),
            "report_bodies": telemetry(),
            "net_record": records(tmp),
            "ota2_image": imgs + [dct_image(tmp)],
            "ota2_extract": imgs + [signed(tmp, img, n) for n, img in enumerate(imgs + [dct_image(tmp)])],
            "softap_upload": upload_requests(imgs[0]) + upload_requests(imgs[1]),
            "tag_image": tag_images(tmp),
            "sensor_serial": sensor_exchanges(tmp),
            "extractor_serial": extractor_exchanges(tmp, imgs),
            "scenario": scenarios(),
            "state_files": state_dirs(tmp, args.sensor_sim),
        }
    for target, seeds in corpora.items():
        d = out / target
        d.mkdir(parents=True, exist_ok=True)
        for i, s in enumerate(seeds):
            (d / f"seed-{i:02d}").write_bytes(s)
    print(f"seeds in {out}")
    return 0


if __name__ == "__main__":
    toolcli.run("make_seeds", main)
