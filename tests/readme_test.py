#!/usr/bin/python3
"""Runs every command block of README.md and of the pages under docs/, in
order (PAGES), as written, in a scratch copy of the tree that stands for a
fresh clone after the two commands.

Which blocks run:
- a block fenced ```sh, ```bash, ```shell or ```console;
- a plain ``` block whose first non-blank line starts with "$ " or with a
  command a user types: a path under tools/ or build/, or one of KNOWN
  (output examples, layout trees and file formats start otherwise and are
  left alone);
- in a ```console block, or a plain block that starts with "$ ", only the
  lines after "$ " are commands (with their "\\" continuations); the rest
  is output.
A block is left out only when the line just before its fence (blank lines
aside) is the marker `<!-- readme-test: skip (REASON) -->`, REASON saying
why it cannot run in a test.

The scratch folder is a copy of the tracked files as they stand (of every
file outside the build folders and caches when the source is an exported tree
without .git), a git repository of its own, one commit, with a build/ whose build products (sim/,
target/, ...) are symlinks to the real build's, so what the examples write
lands in the scratch folder's build/. Each block runs under `bash -e` in the
scratch folder; jobs it starts with & get a short while to end by themselves
at the end of the block and are then stopped. A block fails the test when it
exits non-zero or does not end in time (the README line of the block, the
command and the output are shown), and when it leaves a change in the tree
outside build/ (`git status --porcelain --ignored` before and after).
"""
import argparse
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.dont_write_bytecode = True  # nothing written into the source tree

SOURCE = None
BUILD = None
KEEP = False

SHELL_LANGS = {"sh", "bash", "shell", "console"}
KNOWN = {"cmake", "ctest", "make", "git", "python3", "cd", "ls", "cat", "sudo", "apt-get",
         "export", "env", "mkdir", "rm", "cp", "echo", "openssl", "sqlite3", "gtkwave"}
SKIP = re.compile(r"<!--\s*readme-test:\s*skip\s*\((.+)\)\s*-->")
# What the build makes that the examples use; the rest of build/ in the
# scratch folder is the examples' own.
PRODUCTS = ["sim", "target", "sensor-app", "extractor-app", "generated", "tests",
            "CMakeCache.txt", "CMakeFiles", "Makefile", "cmake_install.cmake",
            "CTestTestfile.cmake", "DartConfiguration.tcl"]
# The pages whose blocks run, in this order: a later page may use what an
# earlier one made (build/dev, build/update.img, ...). Every page under docs/
# must be listed.
PAGES = ["README.md", "docs/architecture.md", "docs/sensor-app.md", "docs/simulator.md",
         "docs/energy.md", "docs/extractor.md", "docs/soak.md", "docs/testing.md",
         "docs/fuzzing.md", "docs/target.md", "docs/benchmarks.md", "docs/debugging.md",
         "docs/tools.md", "docs/field-update.md"]
# What an exported tree (no .git) holds that a clone would not.
UNTRACKED = re.compile(r"^(build|build-[^/]*|tests/browser/node_modules)(/|$)|(^|/)__pycache__(/|$)|\.pyc$")
BLOCK_TIMEOUT = 600   # seconds, a block as a whole
JOB_GRACE = 10        # seconds background jobs get to end by themselves


class Block:
    def __init__(self, line, lang, lines, skip):
        self.line = line      # README line of the opening fence
        self.lang = lang
        self.lines = lines    # the lines inside the fences
        self.skip = skip      # the reason of a skip marker, or None

    def commands(self):
        """The shell text of the block, or None when it holds no commands."""
        first = next((l for l in self.lines if l.strip()), None)
        if first is None:
            return None
        prompt = self.lang == "console" or (self.lang == "" and first.lstrip().startswith("$ "))
        if self.lang == "":
            word = first.lstrip().removeprefix("$ ").split(maxsplit=1)
            word = word[0] if word else ""
            if not (first.lstrip().startswith("$ ") or word.startswith(("tools/", "build/"))
                    or word in KNOWN):
                return None
        if not prompt:
            return "\n".join(self.lines) + "\n"
        out, continued = [], False
        for l in self.lines:
            if continued or l.lstrip().startswith("$ "):
                text = l if continued else l.lstrip()[2:]
                out.append(text)
                continued = text.rstrip().endswith("\\")
            else:
                out.append("")  # output: keeps the line numbers
        return "\n".join(out) + "\n"


def readme_blocks(text):
    blocks, lines, i = [], text.splitlines(), 0
    while i < len(lines):
        m = re.match(r"^```(\S*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        start, lang = i, m.group(1)
        j = i + 1
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        k = start - 1
        while k >= 0 and not lines[k].strip():
            k -= 1
        marker = SKIP.search(lines[k]) if k >= 0 else None
        blocks.append(Block(start + 1, lang, lines[start + 1:j],
                            marker.group(1) if marker else None))
        i = j + 1
    return [b for b in blocks if (b.lang in SHELL_LANGS or b.lang == "") and b.commands()]


# Set before the block: stop at the first failing command and name it.
PRELUDE = """set -e
trap 'echo "readme-test: exit status $? at {page} line $((LINENO + {delta})): $BASH_COMMAND" >&2' ERR
trap '__w=0; while [ -n "$(jobs -rp)" ] && [ $__w -lt {grace} ]; do sleep 0.1; __w=$((__w + 1)); done' EXIT
"""


def git(tree, *args):
    return subprocess.run(["git", "-C", str(tree), *args], check=True, capture_output=True,
                          text=True).stdout


def tree_status(tree):
    """The tree's changes outside build/, ignored files included."""
    out = git(tree, "status", "--porcelain", "--ignored", "--untracked-files=all")
    return sorted(l for l in out.splitlines() if not re.match(r"^.. \"?build/", l))


def make_scratch(source, build, root):
    """A copy of the tracked files of source as they stand, a repository of
    its own, with the products of build under build/."""
    for name in source_files(source):
        src, dst = source / name, root / name
        if not src.exists() and not src.is_symlink():
            continue  # deleted in the working copy
        dst.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, dst, follow_symlinks=False)
    git(root, "init", "-q")
    git(root, "add", "-A")
    git(root, "-c", "user.name=readme-test", "-c", "user.email=readme-test@localhost",
        "commit", "-q", "--allow-empty", "-m", "scratch")
    (root / "build").mkdir()
    for name in PRODUCTS:
        if (build / name).exists():
            (root / "build" / name).symlink_to(build / name)


def source_files(source):
    """The files of the source tree: git's tracked files in a clone, every
    file but the build folders and caches in an exported tree."""
    if (source / ".git").exists():
        return [n for n in git(source, "ls-files", "-z").split("\0") if n]
    names = []
    for path in sorted(source.rglob("*")):
        name = path.relative_to(source).as_posix()
        if (path.is_file() or path.is_symlink()) and not UNTRACKED.search(name):
            names.append(name)
    return names


def run_block(root, scripts, block, page="README.md", grace=JOB_GRACE, timeout=BLOCK_TIMEOUT):
    """Runs one block in root; its exit status (or why it did not end) and
    its output."""
    stem = page.replace("/", "-").removesuffix(".md")
    script = scripts / f"{stem}-{block.line}.sh"
    prelude = PRELUDE.format(page=page, delta=block.line - PRELUDE.count("\n"),
                             grace=grace * 10)
    script.write_text(prelude + block.commands())
    log = scripts / f"{stem}-{block.line}.out"
    env = dict(os.environ)
    env.pop("BUILD_DIR", None)
    with open(log, "wb") as out:
        proc = subprocess.Popen(["bash", str(script)], cwd=root, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            status = f"no end within {timeout} s"
        finally:
            stop_group(proc.pid)
            proc.wait()
    return status, log.read_text(errors="replace")


def stop_group(pgid):
    """Stops whatever the block left running: its jobs share its group."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        for _ in range(50):
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)


def run_readme(source, build, scratch, pages=None, **limits):
    """Runs the command blocks of the pages (PAGES, or those of them the
    source has when pages is None) in order in a scratch copy under scratch;
    None when all ran, else what went wrong with the first block that
    failed."""
    root, scripts = scratch / "tree", scratch / "scripts"
    root.mkdir()
    scripts.mkdir()
    make_scratch(source, build, root)
    if pages is None:
        pages = [p for p in PAGES if (root / p).exists()]
    found = [(page, block) for page in pages
             for block in readme_blocks((root / page).read_text())]
    if not found:
        return "README.md has no command blocks"
    before = tree_status(root)
    for page, block in found:
        where = f"{page}:{block.line}"
        if block.skip:
            print(f"{where}: skipped ({block.skip})", file=sys.stderr)
            continue
        print(f"{where}: running", file=sys.stderr, flush=True)
        status, output = run_block(root, scripts, block, page=page, **limits)
        text = "\n".join(block.lines)
        if status != 0:
            return (f"{where}: the block failed ({status}):\n{text}\n"
                    f"--- output:\n{output}")
        after = tree_status(root)
        if after != before:
            changed = "\n".join(sorted(set(after) ^ set(before)))
            return (f"{where}: the block wrote into the source tree outside "
                    f"build/:\n{text}\n--- changed:\n{changed}")
    return None


class Scratch:
    def __enter__(self):
        self.path = pathlib.Path(tempfile.mkdtemp(prefix="readme-test-"))
        return self.path

    def __exit__(self, *exc):
        if KEEP:
            print(f"scratch folder kept: {self.path}", file=sys.stderr)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


class ReadmeTest(unittest.TestCase):
    def test_block_selection(self):
        text = "\n".join([
            "<!-- readme-test: skip (the two commands) -->", "", "```sh", "tools/test", "```",
            "```", "wake 2: reset cause 16", "```",          # output
            "```", "sensor-app/   the firmware", "```",      # a layout tree
            "```", "set KEY VALUE...", "```",                # a file format
            "```", "tools/flash build/dev dct", "```",       # a plain block with a command
            "```console", "$ tools/ota2 info x \\", "  --json", "output", "```",
            "```python", "print(1)", "```",
        ])
        blocks = readme_blocks(text)
        self.assertEqual([(b.line, b.skip) for b in blocks],
                         [(3, "the two commands"), (15, None), (18, None)])
        self.assertEqual(blocks[2].commands(), "tools/ota2 info x \\\n  --json\n\n")

    def test_what_fails_a_readme(self):
        """Small READMEs in a tree of their own: what the harness must
        report, and what it must let pass."""
        cases = [
            # README text, what the report must hold (None: it passes)
            ("```sh\necho ok > build/out.txt\n```\n", None),
            ("```sh\ntrue\nfalse\necho after\n```\n",
             ["README.md:1: the block failed (1)", "README.md line 3: false"]),
            ("```sh\ntouch stray.txt\n```\n", ["wrote into the source tree", "stray.txt"]),
            ("```sh\necho x >> README.md\n```\n", ["wrote into the source tree", "README.md"]),
            ("```sh\nmkdir -p tools && touch tools/x.pyc\n```\n", ["tools/x.pyc"]),
            ("```sh\nexit 0\n```\n```sh\nexit 3\n```\n", ["README.md:4: the block failed (3)"]),
            ("<!-- readme-test: skip (a person) -->\n```sh\nexit 3\n```\n", None),
            ("```sh\nsleep 600\n```\n", ["README.md:1: the block failed (no end within 2 s)"]),
        ]
        for readme, expected in cases:
            with self.subTest(readme=readme), Scratch() as scratch:
                source = self.fixture_tree(scratch, readme)
                report = run_readme(source, scratch / "no-build", scratch, grace=1, timeout=2)
                if expected is None:
                    self.assertIsNone(report)
                else:
                    self.assertIsNotNone(report)
                    for part in expected:
                        self.assertIn(part, report)

    def test_the_blocks_use_the_build_under_the_scratch_folder(self):
        # tools read BUILD_DIR: one set around the test must not send the
        # examples to the real build.
        with Scratch() as scratch, mock.patch.dict(os.environ, {"BUILD_DIR": str(scratch)}):
            source = self.fixture_tree(scratch, '```sh\ntest -z "$BUILD_DIR"\n```\n')
            self.assertIsNone(run_readme(source, scratch / "no-build", scratch))

    def test_background_jobs_are_stopped_at_the_end_of_their_block(self):
        with Scratch() as scratch:
            source = self.fixture_tree(scratch, "```sh\nsleep 600 &\necho $! > build/pid\n```\n"
                                                "```sh\ntrue\n```\n")
            started = time.monotonic()
            self.assertIsNone(run_readme(source, scratch / "no-build", scratch, grace=1))
            self.assertLess(time.monotonic() - started, 60)
            pid = int((scratch / "tree" / "build" / "pid").read_text())
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)

    def test_the_pages_run_in_their_order_and_a_failure_names_its_page(self):
        with Scratch() as scratch:
            source = self.fixture_tree(scratch, "```sh\necho readme > build/order\n```\n")
            (source / "docs").mkdir()
            (source / "docs/simulator.md").write_text("```sh\necho sim >> build/order\n```\n")
            (source / "docs/energy.md").write_text("```sh\ngrep -q sim build/order\n```\n")
            (source / "docs/tools.md").write_text("text\n\n```sh\ntrue\nexit 4\n```\n")
            git(source, "add", "-A")
            report = run_readme(source, scratch / "no-build", scratch, grace=1, timeout=5)
            self.assertIsNotNone(report)
            self.assertIn("docs/tools.md:3: the block failed (4)", report)
            order = (scratch / "tree/build/order").read_text().split()
            self.assertEqual(order, ["readme", "sim"])

    def test_an_exported_tree_without_git_runs_too(self):
        with Scratch() as scratch:
            source = self.fixture_tree(scratch, "```sh\ntest -f tools/x.sh\n"
                                                "test ! -e build-asan/junk\n```\n")
            (source / "tools").mkdir()
            (source / "tools/x.sh").write_text("true\n")
            (source / "build-asan").mkdir()
            (source / "build-asan/junk").write_text("x\n")
            shutil.rmtree(source / ".git")
            self.assertIsNone(run_readme(source, scratch / "no-build", scratch, grace=1))

    def test_every_page_under_docs_is_run(self):
        pages = sorted(p.relative_to(SOURCE).as_posix() for p in (SOURCE / "docs").glob("*.md"))
        self.assertEqual([p for p in pages if p not in PAGES], [])
        self.assertEqual([p for p in PAGES if not (SOURCE / p).exists()], [])

    @staticmethod
    def fixture_tree(scratch, readme):
        source = scratch / "source"
        source.mkdir()
        (source / "README.md").write_text(readme)
        (source / ".gitignore").write_text("*.pyc\n/build/\n")
        git(source, "init", "-q")
        git(source, "add", "-A")
        return source

    def test_every_command_block_runs_as_written(self):
        with Scratch() as scratch:
            report = run_readme(SOURCE, BUILD, scratch)
            self.assertIsNone(report, report)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, type=pathlib.Path)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args, rest = parser.parse_known_args()
    SOURCE, BUILD, KEEP = args.source.resolve(), args.build.resolve(), args.keep
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
