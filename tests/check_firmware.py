#!/usr/bin/python3
"""Checks that firmware fits the target: its objects reference no heap or
exception machinery, and its sources include no host headers."""
import argparse
import pathlib
import re
import subprocess
import sys

FORBIDDEN_SYMBOLS = re.compile(
    r"^(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|strdup|"
    r"_Znwm|_Znam|_ZdlPv.*|_ZdaPv.*|_ZnwmRKSt9nothrow_t|_ZnamRKSt9nothrow_t|"
    r"__cxa_allocate_exception|__cxa_throw|__cxa_begin_catch|__cxa_end_catch|"
    r"__cxa_rethrow|__gxx_personality_v0|_Unwind_Resume|__cxa_guard_acquire|"
    r"_ZTI.*|_ZTV.*)$")

# Host facilities firmware must not use: threads, sockets, files, streams,
# and the allocating containers.
FORBIDDEN_HEADERS = re.compile(
    r"#\s*include\s*<(thread|mutex|condition_variable|future|iostream|ostream|istream|"
    r"fstream|sstream|filesystem|string|vector|map|set|unordered_map|memory|functional|"
    r"pthread\.h|unistd\.h|fcntl\.h|poll\.h|termios\.h|sys/[^>]+|netinet/[^>]+|"
    r"arpa/[^>]+|dirent\.h|signal\.h)>")


def check_objects(objects):
    bad = []
    for obj in objects:
        out = subprocess.run(["nm", "-u", obj],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            sym = line.split()[-1]
            if FORBIDDEN_SYMBOLS.match(sym):
                bad.append(f"{obj}: references {sym}")
    return bad


def check_sources(root):
    bad = []
    for path in sorted(pathlib.Path(root).rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".c"):
            continue
        for n, line in enumerate(path.read_text().splitlines(), 1):
            if FORBIDDEN_HEADERS.search(line):
                bad.append(f"{path}:{n}: {line.strip()}")
    return bad


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="what", required=True)
    o = sub.add_parser("objects", help="check compiled firmware objects")
    o.add_argument("files", nargs="+")
    s = sub.add_parser("sources", help="check firmware source tree")
    s.add_argument("root")
    args = parser.parse_args()
    bad = check_objects(args.files) if args.what == "objects" else check_sources(args.root)
    for b in bad:
        print(b)
    checked = len(args.files) if args.what == "objects" else args.root
    print(f"{'FAILED' if bad else 'ok'}: {checked}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
