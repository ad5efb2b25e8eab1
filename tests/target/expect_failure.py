#!/usr/bin/python3
"""Runs a command that must fail: passes when it exits non-zero and its
output matches every pattern, so a check cannot pass by measuring nothing."""
import argparse
import re
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pattern", action="append", required=True,
                        help="regular expression the output must contain (repeatable)")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- command and arguments")
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(result.stdout)
    if result.returncode == 0:
        print(f"expected a failure, but the command succeeded: {' '.join(command)}")
        return 1
    missing = [p for p in args.pattern if not re.search(p, result.stdout, re.S)]
    for p in missing:
        print(f"the failure does not show /{p}/")
    if missing:
        return 1
    print("failed as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
