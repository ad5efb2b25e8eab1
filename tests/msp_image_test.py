#!/usr/bin/python3
"""tools/msp-image: the placeholder goes through the build step, the same
image as Intel HEX gives the same source, and each wrong layout fails with
its reason."""
import pathlib
import subprocess
import sys
import tempfile

TOOL = pathlib.Path(__file__).resolve().parent.parent / "tools" / "msp-image"


def run(*args):
    return subprocess.run([sys.executable, str(TOOL), *map(str, args)],
                          capture_output=True, text=True)


def to_intel_hex(memory):
    lines = []
    addrs = sorted(memory)
    i = 0
    while i < len(addrs):
        start = addrs[i]
        chunk = [memory[start]]
        while i + len(chunk) < len(addrs) and len(chunk) < 16 and addrs[i + len(chunk)] == start + len(chunk):
            chunk.append(memory[start + len(chunk)])
        rec = bytes([len(chunk), start >> 8, start & 0xFF, 0]) + bytes(chunk)
        lines.append(":" + (rec + bytes([(-sum(rec)) & 0xFF])).hex().upper())
        i += len(chunk)
    return "\n".join(lines + [":00000001FF"]) + "\n"


def to_ti_txt(memory):
    lines, prev = [], None
    for a in sorted(memory):
        if a != prev:
            lines.append(f"@{a:04X}")
        lines.append(f"{memory[a]:02X}")
        prev = a + 1
    return "\n".join(lines + ["q"]) + "\n"


def read_ti_txt(path):
    memory, addr = {}, 0
    for line in path.read_text().split():
        if line.startswith("@"):
            addr = int(line[1:], 16)
        elif line != "q":
            memory[addr] = int(line, 16)
            addr += 1
    return memory


failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


with tempfile.TemporaryDirectory() as tmp:
    tmp = pathlib.Path(tmp)
    placeholder = tmp / "placeholder.txt"
    r = run("placeholder", "--version", "0.10.5.4", "--out", placeholder)
    check("placeholder", r.returncode == 0, r.stderr)
    r = run("source", placeholder, "--version", "0.10.5.4", "--out", tmp / "a.cpp")
    check("placeholder source", r.returncode == 0, r.stderr)
    source = (tmp / "a.cpp").read_text()
    for text in ("kCode[12518]", "kVectors[128]", "{0xC200, kCode, sizeof(kCode)}",
                 "{0xFF80, kVectors, sizeof(kVectors)}", "kMspImageVersion[4] = {0, 10, 5, 4}"):
        check("generated source", text in source, text)

    good = read_ti_txt(placeholder)
    hexfile = tmp / "image.hex"
    hexfile.write_text(to_intel_hex(good))
    r = run("source", hexfile, "--version", "0.10.5.4", "--out", tmp / "b.cpp")
    check("intel hex", r.returncode == 0, r.stderr)
    body = lambda s: s.split("#include", 1)[1]
    check("intel hex gives the same source", body((tmp / "b.cpp").read_text()) == body(source))

    # The erased part of the vector segment may be left out of the file.
    trimmed = {a: v for a, v in good.items() if not 0xFF80 <= a < 0xFFCE}
    (tmp / "trimmed.txt").write_text(to_ti_txt(trimmed))
    r = run("source", tmp / "trimmed.txt", "--version", "0.10.5.4", "--out", tmp / "c.cpp")
    check("erased vectors left out", r.returncode == 0 and
          body((tmp / "c.cpp").read_text()) == body(source), r.stderr)

    def without(addr):
        m = dict(good)
        del m[addr]
        return m

    def with_byte(addr, value):
        m = dict(good)
        m[addr] = value
        return m

    wrong = [
        ("code one byte short", without(0xF2E5), "code segment must be 12518 bytes"),
        ("a byte past the code", with_byte(0xF2E6, 0x00), "bytes outside the code segment"),
        ("a byte below the code", with_byte(0xC1FF, 0x00), "first at 0xC1FF"),
        ("vector area not erased", with_byte(0xFF90, 0x00), "must be erased"),
        ("an interrupt vector missing", without(0xFFD0), "interrupt vectors incomplete"),
        ("reset vector outside the code", with_byte(0xFFFF, 0xF3), "reset vector 0xF300"),
    ]
    for name, memory, reason in wrong:
        path = tmp / "wrong.txt"
        path.write_text(to_ti_txt(memory))
        r = run("source", path, "--version", "0.10.5.4", "--out", tmp / "w.cpp")
        check(name, r.returncode == 1 and reason in r.stderr, r.stderr)

    # Intel HEX files that are broken or cut off.
    good_hex = hexfile.read_text()
    first_record = good_hex.split("\n", 1)[0]
    broken_hex = [
        ("hex checksum", good_hex.replace(":00000001FF", ":00000001FE"), "invalid checksum"),
        ("hex cut off", good_hex.replace(":00000001FF\n", ""), "no end-of-file record"),
        ("hex record after the end", good_hex + first_record + "\n",
         "record after the end-of-file record"),
        ("hex address twice", first_record + "\n" + good_hex, "overlap at address 0xC200"),
    ]
    for name, text, reason in broken_hex:
        (tmp / "broken.hex").write_text(text)
        r = run("source", tmp / "broken.hex", "--version", "0.10.5.4", "--out", tmp / "w.cpp")
        check(name, r.returncode == 1 and reason in r.stderr, r.stderr)
    r = run("source", placeholder, "--version", "0.10.5", "--out", tmp / "w.cpp")
    check("bad version", r.returncode == 2 and "A.B.C.D" in r.stderr, r.stderr)

for f in failures:
    print("FAIL", f)
print("ok" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
