#!/usr/bin/python3
"""The extractor soak (tools/soak_extractor.py): a few seeds with a small
number of updates run clean and the same seed runs the same steps; each of
its checks catches a device that breaks it (an extractor-sim wrapped so that
it damages the device after the real run), keeps the work folder and prints
the commands that reproduce the step; and its mistakes follow the host
tools' convention.

usage: soak_extractor_test.py --sim EXTRACTOR_SIM [unittest options]
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOAK = ROOT / "tools" / "soak_extractor.py"
SIM = None  # from --sim

# Runs the real simulator, then damages the device the way SOAK_DAMAGE says,
# after a run that uploads or downloads an image without a fault.
WRAPPER = r'''
import os, struct, subprocess, sys
argv = sys.argv[1:]
state = argv[argv.index("--state") + 1]
flash = os.path.join(state, "flash.bin")

def holds_factory():
    app = os.path.join(state, "..", "images", "factory", "app")
    if not os.path.exists(app) or not os.path.exists(flash):
        return True
    data = open(app, "rb").read()
    with open(flash, "rb") as f:
        f.seek(0x300000)
        return f.read(len(data)) == data

factory_before = holds_factory()
done = subprocess.run([os.environ["REAL_SIM"], *argv])
peer = next((argv[i + 1] for i, a in enumerate(argv) if a in ("--upload", "--serial-download")), None)
faulted = any(a in argv for a in ("--cut-at", "--flash-fault", "--endurance"))
damage = os.environ["SOAK_DAMAGE"]
malformed = peer is not None and os.path.basename(peer) == "step.img"

def poke(at, data):
    with open(flash, "r+b") as f:
        f.seek(at)
        f.write(data)

if peer is not None and not faulted and "--boot-type" in argv:
    if damage == "file store written":
        poke(0x7F0010, b"\0")
    elif damage == "factory area erased":
        with open(flash + ".wear", "r+b") as f:
            f.seek(4 * (0x008000 // 4096))
            count = struct.unpack("<I", f.read(4))[0]
            f.seek(4 * (0x008000 // 4096))
            f.write(struct.pack("<I", count + 1))
    elif damage == "application damaged" and not malformed:
        with open(flash, "rb") as f:
            f.seek(0x300000)
            byte = f.read(1)[0]
        poke(0x300000, bytes([byte ^ 0x40]))
    elif damage == "no valid DCT":
        poke(0x20D000 + 8, b"\x01")
        poke(0x211000 + 8, b"\x01")
    elif damage == "malformed image taken" and malformed:
        image = open(peer, "rb").read()[:0x1F0000]
        poke(0x600000, image[:38] + struct.pack(">H", 4) + image[40:])
    elif damage == "factory reset unasked" and not malformed and not factory_before:
        subprocess.run([os.environ["REAL_SIM"], "--state", state, "--no-trace", "--boot-type", "2"],
                       capture_output=True)
    elif damage == "factory image broken":
        poke(0x008000 + 300, b"\x5a")
        done = subprocess.run([os.environ["REAL_SIM"], "--state", state, "--no-trace", "--flash-counts",
                               "--boot-type", "2"])
sys.exit(done.returncode)
'''


def soak(*args, env=None, cwd=None):
    return subprocess.run([sys.executable, str(SOAK), *map(str, args)], capture_output=True,
                          text=True, env=env, cwd=cwd, timeout=600)


class Scratch(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="soak-test-")
        self.addCleanup(tmp.cleanup)
        self.tmp = pathlib.Path(tmp.name)


class CleanSeeds(Scratch):
    def test_a_few_seeds_hold_every_check(self):
        for seed in (1, 3, 5):
            with self.subTest(seed=seed):
                done = soak("--seed", seed, "--updates", 40, "--sim", SIM, "--keep", self.tmp / str(seed))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"seed {seed}, 40 updates:", done.stdout)
                self.assertIn("every check held", done.stdout)

    def test_the_same_seed_runs_the_same_steps(self):
        runs = [soak("--seed", 3, "--updates", 20, "--sim", SIM, "--verbose", "--keep", self.tmp / str(i))
                for i in range(2)]
        for done in runs:
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(runs[0].stdout, runs[1].stdout)
        # Faults and malformed images are among the steps drawn.
        for text in ("power cut at flash operation", "fails", "malformed image", "holds v"):
            self.assertIn(text, runs[0].stdout)


class ChecksCatchADamagedDevice(Scratch):
    """Each damage is one a check must catch at the step that did it."""

    def wrapper(self):
        (self.tmp / "wrap.py").write_text(WRAPPER)
        wrapper = self.tmp / "sim"
        wrapper.write_text(f"#!/bin/sh\nexec {sys.executable} {self.tmp / 'wrap.py'} \"$@\"\n")
        wrapper.chmod(0o755)
        return wrapper

    CASES = [
        ("file store written", "sector 0x7f0000 was written, outside the areas an update may write"),
        ("factory area erased", "sector 0x008000 was erased (1 times), outside the areas"),
        ("application damaged", "with the application of no known image"),
        ("no valid DCT", "no valid DCT"),
        ("factory image broken", "the device does not start its application: boot 1: boot_type 2, "
                                 "extractor"),
        ("malformed image taken", "the malformed image was taken: the staging area holds it with status 4"),
        ("factory reset unasked", "the device holds factory, not "),
    ]

    def test_each_check(self):
        wrapper = self.wrapper()
        for damage, expected in self.CASES:
            with self.subTest(damage=damage):
                env = dict(os.environ, REAL_SIM=SIM, SOAK_DAMAGE=damage)
                work = self.tmp / damage.replace(" ", "-")
                done = soak("--seed", 3, "--updates", 30, "--sim", wrapper, "--keep", work, env=env)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                first = done.stderr.splitlines()[0]
                self.assertRegex(first, r"^soak: seed 3, step (\d+) of 30: ")
                self.assertIn(expected, first)
                step = first.split("step ")[1].split(" ")[0]
                self.assertIn(f"--seed 3 --updates {step} --sim {wrapper}", done.stderr)
                self.assertIn(f"sh {work / 'replay.sh'}", done.stderr)
                for kept in ("before/flash.bin", "device/flash.bin", f"step-{step}.console", "replay.sh"):
                    self.assertTrue((work / kept).exists(), kept)

    def test_the_replay_does_the_step_again(self):
        wrapper = self.wrapper()
        env = dict(os.environ, REAL_SIM=SIM, SOAK_DAMAGE="file store written")
        work = self.tmp / "work"
        self.assertEqual(soak("--seed", 1, "--updates", 5, "--sim", wrapper, "--keep", work,
                              env=env).returncode, 1)
        before = (work / "before" / "flash.bin").read_bytes()
        self.assertEqual(before[0x7F0010], 0xFF)
        subprocess.run(["sh", str(work / "replay.sh")], env=env, capture_output=True, check=True)
        replayed = (work / "replay" / "flash.bin").read_bytes()
        self.assertEqual(replayed[0x7F0010], 0)
        self.assertEqual(replayed, (work / "device" / "flash.bin").read_bytes())


class Mistakes(Scratch):
    def test_exit_codes_and_messages(self):
        (self.tmp / "full").mkdir()
        (self.tmp / "full" / "notes.txt").write_text("mine\n")
        cases = [
            (["--updates", 5], 2, "the following arguments are required: --seed"),
            (["--seed", "x"], 2, "--seed 'x' is not a number"),
            (["--seed", 1, "--updates", 0], 5, "--updates 0 is out of range"),
            (["--seed", 1, "--sim", self.tmp / "none"], 3, "no extractor-sim there"),
            (["--seed", 1, "--sim", SIM, "--keep", self.tmp / "full"], 1,
             "not empty, and not a folder of an earlier soak"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                done = soak(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                last = done.stderr.strip().splitlines()[-1]
                self.assertTrue(last.startswith("soak_extractor.py: "), last)
                self.assertIn(message, last)
                self.assertNotIn("Traceback", done.stderr)
        self.assertEqual((self.tmp / "full" / "notes.txt").read_text(), "mine\n")


if __name__ == "__main__":
    if "--sim" in sys.argv:
        at = sys.argv.index("--sim")
        SIM = sys.argv[at + 1]
        del sys.argv[at:at + 2]
    if SIM is None:
        sys.exit("soak_extractor_test.py: --sim EXTRACTOR_SIM is required")
    unittest.main()
