#!/usr/bin/python3
"""Makes the seed corpora of the fuzz targets (fuzz/corpus/TARGET/) with the
project's own tools: records from tools/netrecord with the key material the
net_record target puts on its tag, images from tools/ota2, action-plan
replies as the development server sends them, and the chunks the upgrade
page posts. Run it again after a format changes; the files are committed.

  fuzz/make_seeds.py [--out DIR]
"""
import pathlib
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
        [["app", "1", "0", "0x300000", "0", str(data)]],
        [["app", "1", "0", "0x300000", "0", str(data)], ["extractor", "1", "0", "0x215000", "0", str(small)]],
        [["app", "1", "0", "0x300000", "4096", str(data)], ["res", "3", "0", "0x400000", "0", str(small)]],
    ]
    for i, comps in enumerate(specs):
        path = tmp / f"img{i}.bin"
        args = []
        for c in comps:
            args += ["-c", *c]
        tool("ota2", "create", *args, str(path))
        made.append(path.read_bytes())
    return made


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
    args = p.parse_args(argv)
    out = pathlib.Path(args.out)
    with tempfile.TemporaryDirectory() as t:
        tmp = pathlib.Path(t)
        imgs = images(tmp)
        corpora = {
            "action_plan": plans(),
            "report_bodies": telemetry(),
            "net_record": records(tmp),
            "ota2_image": imgs,
            "ota2_extract": imgs,
            "softap_upload": upload_requests(imgs[0]) + upload_requests(imgs[1]),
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
