#!/usr/bin/python3
"""Soaks one simulated extractor device through many seeded updates.

One device (an extractor-sim state directory) is provisioned with a
factory-reset image and then taken through N updates drawn from the seed:
SoftAP uploads and serial downloads of good images (several versions, each
with its own application, resources and DCT, made by tools/ota2 create) and
of malformed ones (truncated, a byte flipped in the header, in a component
header or in a component's data, a destination in the DCT or the factory
area, larger than the staging area, longer than its own size, empty), and now
and then a factory reset. A step may carry a fault: a power cut at a drawn
flash operation with a drawn cut seed, a read, erase or program that fails,
or sectors worn out (--endurance at the wear the device has reached).

After every step (and the boots that follow a cut until the device settles)
the soak checks: a valid DCT copy; the boot loader starts the application;
the device holds, DCT and application alike, the image it held before the
step or the good image of the step (a factory reset: the factory image; a
staged extraction that failed on the flash: the factory image, as the
device falls back to it), never a malformed one, which is also never marked
complete in the staging area (after a step without a torn erase); and no sector outside the staging area, the
DCT copies and (when the step may extract) the Saved DCT and the image's own
destinations was written or erased (flash.bin and flash.bin.wear compared
with their state before the step).

A failing step stops the soak with the reason, keeps the work folder (the
device before and after the step, the step's image, its console, a replay
script) and prints the commands that reproduce it. Exit status 0 when every
check held, 1 at the first failing step; the usual codes of the host tools
for a mistake.
"""
import dataclasses
import json
import os
import pathlib
import random
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import ota2lib as o  # noqa: E402
import toolcli  # noqa: E402
from toolcli import ToolError  # noqa: E402

TOOLS = pathlib.Path(__file__).resolve().parent
DEFAULT_SIM = toolcli.ROOT / "build" / "sim" / "extractor-sim"
MARKER = "soak-extractor.json"  # marks a work folder this tool may reuse

APP_AREA, APP_ROOM = 0x300000, 0x80000
RES_AREA, RES_ROOM = 0x380000, 0x10000
EXTRACTOR_ROOM = 0x10000
PASSPHRASE = "field-update-2026"
VERSIONS = 4               # good update images, besides the factory image
SIM_TIMEOUT_S = 120        # a simulator run that takes longer has hung
SETTLE_RUNS = 3            # plain boots after a step until the application starts
STATUS_AT, RECEIVED_AT = 38, 40   # header fields outside an update image's CRC
COMPLETE_STATUSES = {4, 5, 6, 7}  # complete, valid, extract on boot, extracted

# The table fields the extractor and the DCT service change in a copy: its
# sequence, the "being written" mark, the boot slot, the boot record, the CRC.
DCT_VOLATILE = [0, 1, 2, 3, o.DCT_WRITING, o.DCT_BOOT_TABLE, *range(o.DCT_BOOT_RECORD, o.DCT_BOOT_RECORD + 4),
                *range(o.DCT_CRC, o.DCT_CRC + 4)]
ALWAYS_WRITABLE = [(o.STAGING_AREA, o.STAGING_AREA + o.STAGING_SIZE), (o.DCT_COPY_A, o.EXTRACTOR_AREA)]
SAVED_DCT = (o.SAVED_DCT, o.DCT_COPY_A)
INSTALLED_RECORD = (o.INSTALLED_RECORD, o.INSTALLED_RECORD + o.INSTALLED_RECORD_SIZE)

MALFORMED = ["truncated", "header byte flipped", "component header byte flipped",
             "data byte flipped", "destination in a DCT", "destination in the factory area",
             "larger than the staging area", "longer than its size", "empty"]


def add_arguments(parser):
    """The soak's options, on `parser` (tools/soak's "extractor" command or
    this file's own)."""
    parser.add_argument("--seed", type=toolcli.int_in_range(0, 2**63 - 1, "--seed"), required=True,
                        help="draws the images, paths and faults of every step")
    parser.add_argument("--updates", type=toolcli.int_in_range(1, 1000000, "--updates"), default=100,
                        metavar="N", help="steps to run (default 100)")
    parser.add_argument("--keep", metavar="DIR",
                        help="work in DIR and keep it (default: a temporary folder, kept only "
                             "when a step fails)")
    parser.add_argument("--sim", metavar="PATH", default=str(DEFAULT_SIM),
                        help="the extractor-sim to run (default build/sim/extractor-sim)")
    parser.add_argument("--verbose", action="store_true", help="one line per step")


@dataclasses.dataclass
class Version:
    """An image the soak made, with what it puts where."""
    name: str
    path: pathlib.Path
    dct: bytes
    parts: list            # (destination, data) of what it writes besides the DCT
    software: tuple = ()   # its software version (major, minor)


@dataclasses.dataclass
class Step:
    index: int
    path: str              # "softap", "serial" or "factory"
    image: pathlib.Path = None
    kind: str = ""         # "good" or one of MALFORMED
    version: Version = None  # the good image, or the one a malformed image was made from
    fault_kind: str = ""   # "cut", "fault", "worn" or none
    fault: list = dataclasses.field(default_factory=list)  # extractor-sim options
    fault_text: str = ""

    def describe(self):
        if self.path == "factory":
            what = "factory reset"
        else:
            how = "SoftAP upload" if self.path == "softap" else "serial download"
            what = (f"{how} of {self.version.name}" if self.kind == "good"
                    else f"{how} of a malformed image ({self.kind}, from {self.version.name})")
        return what + (f", {self.fault_text}" if self.fault_text else "")


class Failure(Exception):
    """A check that did not hold after a step."""


@dataclasses.dataclass
class SimRun:
    command: list
    code: int
    console: str
    summary: list
    counts: dict

    def settled(self):
        return self.code == 0 and bool(self.summary) and self.summary[-1].endswith("application slot 5 starts")


def masked_dct(copy):
    d = bytearray(copy)
    for at in DCT_VOLATILE:
        d[at] = 0
    return bytes(d)


def read_state(device):
    flash = (device / "flash.bin").read_bytes()
    wear_path = device / "flash.bin.wear"
    wear = wear_path.read_bytes() if wear_path.exists() else bytes(4 * (o.FLASH_SIZE // o.SECTOR))
    return flash, struct.unpack(f"<{o.FLASH_SIZE // o.SECTOR}I", wear)


def staged_body(flash):
    """The staging area without the header fields the device fills in."""
    area = bytearray(flash[o.STAGING_AREA:o.STAGING_AREA + o.STAGING_SIZE])
    area[STATUS_AT:RECEIVED_AT + 4] = bytes(RECEIVED_AT + 4 - STATUS_AT)
    return bytes(area)


def staged_status(flash):
    return struct.unpack_from(">H", flash, o.STAGING_AREA + STATUS_AT)[0]


class Soak:
    def __init__(self, args, work):
        self.args = args
        self.seed = args.seed
        self.rng = random.Random(args.seed)
        self.work = work
        self.device = work / "device"
        self.images = work / "images"
        self.sim_path = pathlib.Path(args.sim).absolute()
        self.runs = 0
        self.figures = dict(softap=0, serial=0, factory=0, good=0, taken=0, malformed=0,
                            cuts=0, faults=0, worn=0, fallbacks=0)
        self.last_commands = []

    # -- images ----------------------------------------------------------

    def ota2(self, *argv):
        done = subprocess.run([sys.executable, str(TOOLS / "ota2"), *map(str, argv)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise ToolError(f"tools/ota2 {argv[0]} failed: {done.stderr.strip()}")

    def make_version(self, index):
        """The factory image (index 0) or good update image `index`: an
        application, sometimes resources, a DCT naming the version, and for
        updates sometimes the extractor's own component (which a staged
        update leaves out)."""
        factory = index == 0
        name = "factory" if factory else f"v{index}"
        rng = self.rng
        files = self.images / name
        files.mkdir(parents=True)
        comps, parts = [], []

        def component(cname, ctype, dest, room, data):
            path = files / cname
            path.write_bytes(data)
            comps.extend(["-c", cname, ctype, 0, hex(dest), hex(room), path])

        # The DCT goes in first or last: an extraction that fails after the
        # application is in must not leave the old table with it.
        self.ota2("dct", files / "dct", "--ssid", f"Detector-{name}", "--passphrase", PASSPHRASE)
        dct = (files / "dct").read_bytes()
        dct_last = rng.random() < 0.5
        if not dct_last:
            component("dct", 2, o.DCT_COPY_A, o.DCT_SIZE, dct)
        app = rng.randbytes(rng.randint(3000, 40000))
        component("app", 1, APP_AREA, APP_ROOM, app)
        parts.append((APP_AREA, app))
        if factory or rng.random() < 0.6:
            res = rng.randbytes(rng.randint(500, 9000))
            component("resources", 1, RES_AREA, RES_ROOM, res)
            parts.append((RES_AREA, res))
        if not factory and rng.random() < 0.5:
            component("extractor", 1, o.EXTRACTOR_AREA, EXTRACTOR_ROOM, rng.randbytes(rng.randint(500, 4000)))
        if dct_last:
            component("dct", 2, o.DCT_COPY_A, o.DCT_SIZE, dct)
        image = self.images / f"{name}.img"
        self.ota2("create", image, *(["--factory"] if factory else []), "--version", f"2.{index}", *comps)
        return Version(name, image, dct, parts, (2, index))

    def malformed(self, kind, base, out):
        """A malformed image of `kind` made from good image `base`."""
        rng = self.rng
        data = bytearray(base.path.read_bytes())
        header, comps = o.parse_image(bytes(data))
        if kind == "empty":
            data = bytearray()
        elif kind == "truncated":
            data = data[:rng.randint(1, len(data) - 1)]
        elif kind == "header byte flipped":
            # Not the status or the count received: the device writes its own.
            at = rng.choice([i for i in range(o.HEADER_SIZE) if not STATUS_AT <= i < RECEIVED_AT + 4])
            data[at] ^= rng.randint(1, 255)
        elif kind == "component header byte flipped":
            data[o.HEADER_SIZE + rng.randrange(o.COMPONENT_SIZE * len(comps))] ^= rng.randint(1, 255)
        elif kind == "data byte flipped":
            c = rng.choice([c for c in comps if c["src_size"]])
            data[header["data_start"] + c["src_off"] + rng.randrange(c["src_size"])] ^= rng.randint(1, 255)
        elif kind in ("destination in a DCT", "destination in the factory area"):
            low, high = ((o.SAVED_DCT, o.EXTRACTOR_AREA) if kind == "destination in a DCT"
                         else (o.FACTORY_AREA, o.SAVED_DCT))
            victim = rng.choice([c for c in comps if c["type"] != o.COMPONENT_DCT and c["dest"] != o.EXTRACTOR_AREA])
            victim["dest"] = rng.randrange(low, high) & ~3
            data = self.repack(header, comps, data)
        elif kind == "larger than the staging area":
            header["image_size"] = rng.randint(o.STAGING_SIZE + 1, 0x200000)
            data = self.repack(header, comps, data)
            data += rng.randbytes(header["image_size"] - len(data))
        elif kind == "longer than its size":
            data += rng.randbytes(rng.randint(1, 3000))
        out.write_bytes(bytes(data))

    @staticmethod
    def repack(header, comps, data):
        """The image with its headers replaced and the header CRC made to fit."""
        header["header_crc"] = o.header_crc(header, comps, False)
        head = o.pack(o.HEADER_FIELDS, header, ">") + b"".join(o.pack(o.COMPONENT_FIELDS, c, ">") for c in comps)
        return bytearray(head) + data[len(head):]

    # -- the simulator -----------------------------------------------------

    def sim(self, device, extra):
        command = [str(self.sim_path), "--state", str(device), "--no-trace", "--boots", "12",
                   "--flash-counts", *map(str, extra)]
        self.runs += 1
        try:
            done = subprocess.run(command, capture_output=True, timeout=SIM_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure(f"extractor-sim did not end within {SIM_TIMEOUT_S} s") from None
        except OSError as e:
            raise ToolError(f"{self.sim_path}: {e.strerror} (build it: cmake --build build)",
                            toolcli.EXIT_NO_FILE) from None
        err = done.stderr.decode("utf-8", "replace").splitlines()
        counts = {}
        for line in err:
            if line.startswith("flash operations of the run:"):
                for item in line.split(":", 1)[1].split(","):
                    n, kind = item.split()
                    counts[kind] = int(n)
        if done.returncode not in (0, 1) or not counts:
            raise Failure(f"extractor-sim ended with {done.returncode}: " + " / ".join(err[-3:]))
        return SimRun(command, done.returncode, done.stdout.decode("latin-1"),
                      [line for line in err if line.startswith("boot ")], counts)

    # -- the device --------------------------------------------------------

    def holding(self, flash):
        """Which known image the device holds (DCT and application), or
        what is wrong."""
        a, b = (flash[x:x + o.DCT_SIZE] for x in (o.DCT_COPY_A, o.DCT_COPY_B))
        which = o.dct_current(a, b)
        if which is None:
            return "no valid DCT"
        table = masked_dct(a if which == "A" else b)
        dct = next((v.name for v in self.versions if masked_dct(v.dct) == table), None)
        app = next((v.name for v in self.versions
                    if all(flash[d:d + len(data)] == data for d, data in v.parts)), None)
        if dct is not None and dct == app:
            return dct
        return f"the DCT of {dct or 'no known image'} with the application of {app or 'no known image'}"

    def pending(self, flash):
        """A good image complete in the staging area, not yet extracted: a
        staged extraction may rightly put it in."""
        if staged_status(flash) not in (4, 5, 6):
            return None
        for v in self.versions[1:]:
            image = v.path.read_bytes()
            staged = bytearray(flash[o.STAGING_AREA:o.STAGING_AREA + len(image)])
            staged[STATUS_AT:RECEIVED_AT + 4] = image[STATUS_AT:RECEIVED_AT + 4]
            if staged == image:
                return v
        return None

    # -- one step ------------------------------------------------------------

    def draw(self, index, current):
        rng = self.rng
        roll = rng.random()
        path = "factory" if roll < 0.08 else "softap" if roll < 0.54 else "serial"
        step = Step(index, path)
        if path != "factory":
            others = [v for v in self.versions[1:] if v is not current] or self.versions[1:]
            step.version = rng.choice(others)
            if rng.random() < 0.5:
                step.kind, step.image = "good", step.version.path
            else:
                step.kind = rng.choice(MALFORMED)
                step.image = self.work / "step.img"
                self.malformed(step.kind, step.version, step.image)
        roll = rng.random()
        step.fault_kind = ("cut" if roll < 0.35 else "fault" if roll < 0.6 else
                           "worn" if roll < 0.72 else "")
        return step

    def path_options(self, step):
        if step.path == "softap":
            return ["--boot-type", 4, "--upload", step.image]
        if step.path == "serial":
            # The extractor starts on a staged request, as a technician's
            # jig leaves it; the tool answers its prompt.
            return ["--boot-type", 3, "--serial-download", step.image]
        return ["--boot-type", 2]

    def choose_fault(self, step, wear):
        """The step's fault options; a cut or a failing operation is drawn
        from the operations a clean run of the step makes."""
        rng = self.rng
        if not step.fault_kind:
            return
        if step.fault_kind == "worn":
            sector = rng.choice([o.STAGING_AREA, o.DCT_COPY_A, o.DCT_COPY_B, APP_AREA])
            endurance = max(1, wear[sector // o.SECTOR] + rng.randint(0, 2))
            step.fault = ["--endurance", endurance]
            step.fault_text = f"sectors erased {endurance} times worn out"
            return
        scratch = self.work / "scratch"
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.copytree(self.device, scratch)
        counts = self.sim(scratch, self.path_options(step)).counts
        shutil.rmtree(scratch)
        if step.fault_kind == "cut":
            total = counts["erases"] + counts["programs"]
            if total == 0:
                return
            at, seed = rng.randint(1, total), rng.randrange(2**32)
            step.fault = ["--cut-at", at, "--cut-seed", seed]
            step.fault_text = f"power cut at flash operation {at} of {total} (cut seed {seed})"
        else:
            kinds = [k for k in ("reads", "erases", "programs") if counts[k]]
            if not kinds:
                return
            kind = rng.choice(kinds)
            at = rng.randint(1, counts[kind])
            step.fault = ["--flash-fault", kind[:-1], at]
            step.fault_text = f"{kind[:-1]} {at} of {counts[kind]} fails"

    def run_step(self, step, current):
        before_flash, before_wear = read_state(self.device)
        keep = self.work / "before"
        shutil.rmtree(keep, ignore_errors=True)
        shutil.copytree(self.device, keep)
        self.choose_fault(step, before_wear)
        pending = self.pending(before_flash)

        first = self.sim(self.device, self.path_options(step) + step.fault)
        self.console = first.console
        self.last_commands = [first.command]
        last = first
        # The page is still open after a cut (it uploads again when the
        # device asks); the service tool and the fault are gone.
        again = ["--upload", step.image] if step.path == "softap" else []
        for _ in range(SETTLE_RUNS):
            if last.settled():
                break
            last = self.sim(self.device, again)
            self.console += last.console
            self.last_commands.append(last.command)
        after_flash, after_wear = read_state(self.device)

        if not last.settled():
            raise Failure("the device does not start its application: " +
                          (last.summary[-1] if last.summary else "no boot"))
        # What the device may hold now.
        fallback = "Extract from Staged Area FAILED!" in first.console
        if step.path == "factory":
            allowed = [self.versions[0]]
        else:
            allowed = [current] + ([step.version] if step.kind == "good" else [])
            if fallback:
                allowed.append(self.versions[0])
        if pending is not None:
            allowed.append(pending)
        holds = self.holding(after_flash)
        if holds not in {v.name for v in allowed}:
            raise Failure(f"the device holds {holds}, not " +
                          " or ".join(sorted({v.name for v in allowed})))
        # A torn erase (a cut, a worn sector) may leave any old status in a
        # header sector it half erased; the image check refuses such a header.
        torn = step.fault_kind in ("cut", "worn") and step.fault
        if step.kind not in ("", "good") and not torn \
                and staged_body(after_flash) != staged_body(before_flash) \
                and staged_status(after_flash) in COMPLETE_STATUSES:
            raise Failure(f"the malformed image was taken: the staging area holds it with status "
                          f"{staged_status(after_flash)}")
        self.check_areas(step, allowed, before_flash, after_flash, before_wear, after_wear)
        held = next(v for v in self.versions if v.name == holds)
        installed = o.installed_version(after_flash)
        if installed != held.software:
            raise Failure(f"the installed-version record says {installed}, the device holds "
                          f"{held.name} ({held.software[0]}.{held.software[1]})")

        f = self.figures
        f[step.path] += 1
        if step.kind == "good":
            f["good"] += 1
            f["taken"] += holds == step.version.name
        elif step.kind:
            f["malformed"] += 1
        if step.fault:
            f[{"cut": "cuts", "fault": "faults", "worn": "worn"}[step.fault_kind]] += 1
        f["fallbacks"] += fallback
        return next(v for v in self.versions if v.name == holds)

    def check_areas(self, step, allowed, before, after, wear_before, wear_after):
        """No sector outside the areas this step may write was programmed or
        erased."""
        ranges = list(ALWAYS_WRITABLE)
        extracts = step.path == "factory" or step.kind == "good" or len(allowed) > 1
        if extracts:
            ranges += [SAVED_DCT, INSTALLED_RECORD]
            for v in allowed:
                ranges += [(d, d + max(1, len(data))) for d, data in v.parts]

        def writable(sector):
            start = sector * o.SECTOR
            return any(a < start + o.SECTOR and start < b for a, b in ranges)

        for s in range(o.FLASH_SIZE // o.SECTOR):
            at = s * o.SECTOR
            if writable(s):
                continue
            if wear_after[s] != wear_before[s]:
                raise Failure(f"sector 0x{at:06x} was erased ({wear_after[s] - wear_before[s]} times), "
                              "outside the areas an update may write")
            if before[at:at + o.SECTOR] != after[at:at + o.SECTOR]:
                raise Failure(f"sector 0x{at:06x} was written, outside the areas an update may write")

    # -- the whole soak ------------------------------------------------------

    def provision(self):
        self.images.mkdir(parents=True)
        self.versions = [self.make_version(i) for i in range(VERSIONS + 1)]
        done = subprocess.run([sys.executable, str(TOOLS / "flash"), str(self.device), "put-factory",
                               str(self.versions[0].path)], capture_output=True, text=True)
        if done.returncode != 0:
            raise ToolError(f"tools/flash put-factory failed: {done.stderr.strip()}")
        first = self.sim(self.device, [])
        self.last_commands = [first.command]
        flash = read_state(self.device)[0]
        if not first.settled() or self.holding(flash) != "factory":
            raise Failure("the new device did not take its factory image")
        if o.installed_version(flash) != self.versions[0].software:
            raise Failure("the new device did not record its factory image's version")
        return self.versions[0]

    def soak(self):
        current = self.provision()
        for index in range(1, self.args.updates + 1):
            step = self.draw(index, current)
            try:
                current = self.run_step(step, current)
            except Failure as e:
                self.report(step, str(e))
                return toolcli.EXIT_FAILED
            if self.args.verbose:
                print(f"step {index}: {step.describe()}: holds {current.name}", flush=True)
        self.summary()
        return toolcli.EXIT_OK

    def summary(self):
        f = self.figures
        wear = read_state(self.device)[1]
        most = max(range(len(wear)), key=lambda s: wear[s])
        print(f"soak extractor: seed {self.seed}, {self.args.updates} updates: {f['softap']} SoftAP uploads, "
              f"{f['serial']} serial downloads, {f['factory']} factory resets; {f['good']} good images "
              f"({f['taken']} taken), {f['malformed']} malformed (none taken); {f['cuts']} power cuts, "
              f"{f['faults']} flash faults, {f['worn']} runs on worn sectors, {f['fallbacks']} falls back "
              f"to the factory image; {self.runs} simulator runs; most erased sector 0x{most * o.SECTOR:06x} "
              f"({wear[most]} erases); every check held")

    def report(self, step, problem):
        err = sys.stderr
        print(f"soak: seed {self.seed}, step {step.index} of {self.args.updates}: {step.describe()}: "
              f"{problem}", file=err)
        if step.image is not None and step.image.name == "step.img":
            kept = self.work / f"step-{step.index}.img"
            step.image.replace(kept)
            step.image = kept
            self.last_commands = [[str(kept) if a == str(self.work / "step.img") else a for a in c]
                                  for c in self.last_commands]
        (self.work / f"step-{step.index}.console").write_text(self.console, encoding="latin-1")
        replay = self.work / "replay.sh"
        lines = ["#!/bin/sh", f"# step {step.index} of seed {self.seed}: {step.describe()}",
                 "# from the device as it was before the step (before/), in replay/", "set -e",
                 'cd "$(dirname "$0")"', "rm -rf replay && cp -r before replay"]
        for c in self.last_commands:
            c = [("replay" if a == str(self.device) else a) for a in c]
            lines.append(shlex.join(c) + " || true")
        replay.write_text("\n".join(lines) + "\n")
        replay.chmod(0o755)
        print(f"soak: the work folder is kept: {self.work} (the device before the step in before/, "
              f"after it in device/, the console in step-{step.index}.console)", file=err)
        print("soak: the step again, from the device before it:", file=err)
        print(f"  sh {shlex.quote(str(replay))}", file=err)
        print("soak: the whole soak up to the step:", file=err)
        print(f"  {reproduce_command(self.args, step.index)}", file=err)


def reproduce_command(args, updates):
    """The command that runs the soak of `args` up to step `updates`."""
    if (TOOLS / "soak").exists():
        command = ["tools/soak", "extractor"]
    else:
        command = ["python3", "tools/soak_extractor.py"]
    command += ["--seed", str(args.seed), "--updates", str(updates)]
    if pathlib.Path(args.sim).resolve() != DEFAULT_SIM.resolve():
        command += ["--sim", args.sim]
    return shlex.join(command)


def work_folder(keep):
    if keep is None:
        return pathlib.Path(tempfile.mkdtemp(prefix="soak-extractor-")), False
    work = pathlib.Path(keep)
    if work.exists():
        if not work.is_dir():
            raise ToolError(f"{work}: not a folder", toolcli.EXIT_BAD_FILE)
        if any(work.iterdir()):
            if not (work / MARKER).exists():
                raise ToolError(f"{work}: not empty, and not a folder of an earlier soak")
            shutil.rmtree(work)
    work.mkdir(parents=True, exist_ok=True)
    return work, True


def run(args):
    """Runs the soak of `args` (from add_arguments); returns the exit code.
    A mistake (no simulator, a folder that cannot be used) raises
    toolcli.ToolError."""
    sim = pathlib.Path(args.sim)
    if not sim.is_file() or not os.access(sim, os.X_OK):
        raise ToolError(f"{sim}: no extractor-sim there (build it: cmake --build build)",
                        toolcli.EXIT_NO_FILE)
    work, kept = work_folder(args.keep)
    (work / MARKER).write_text(json.dumps({"seed": args.seed, "updates": args.updates}) + "\n")
    code = toolcli.EXIT_FAILED
    try:
        code = Soak(args, work).soak()
    except Failure as e:
        print(f"soak: seed {args.seed}: {e} (the work folder is kept: {work})", file=sys.stderr)
    except ToolError:
        code = None
        raise
    finally:
        if code in (toolcli.EXIT_OK, None) and not kept:
            shutil.rmtree(work, ignore_errors=True)
    return code


def main(argv):
    parser = toolcli.parser("soak_extractor.py", __doc__)
    add_arguments(parser)
    return run(parser.parse_args(argv))


if __name__ == "__main__":
    toolcli.run("soak_extractor.py", main)
