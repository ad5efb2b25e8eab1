"""The command-line convention of the host tools.

Every tool reports a mistake as one line `tool: message` on standard error
(after the usage line, for a usage error) and exits with one of these codes;
an ordinary mistake never ends in a Python traceback.

  0  done
  1  the work failed or a check came out negative (a refusal, a bad layout the
     tool was asked to check, an image the device would not take)
  2  usage error: an unknown option, a missing or malformed argument
  3  a file that is missing or cannot be read or written
  4  a file of the wrong kind (not what the tool reads)
  5  a value out of range

A Python tool builds its parser with `parser()`, which adds --version, and
runs its main function through `run()`:

    import toolcli
    def main(argv):
        args = toolcli.parser("nfc-dump", __doc__).parse_args(argv)
        data = toolcli.read_file(args.path)
        ...
    if __name__ == "__main__":
        toolcli.run("nfc-dump", main)

`python3 tools/toolcli.py --version NAME` prints a tool's version line, for the
shell tools.
"""
import argparse
import os
import pathlib
import re
import sys

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_NO_FILE = 3
EXIT_BAD_FILE = 4
EXIT_RANGE = 5

ROOT = pathlib.Path(__file__).resolve().parent.parent


class ToolError(Exception):
    """A mistake or a failure to report as `tool: message`, with its exit code."""

    def __init__(self, message, code=EXIT_FAILED):
        super().__init__(message)
        self.code = code


class RangeError(ToolError):
    """A value out of range. Raised from an argument type, it passes through
    argparse (which only turns ValueError and TypeError into usage errors), so
    it keeps its own exit code."""

    def __init__(self, message):
        super().__init__(message, EXIT_RANGE)


def version():
    """The tools carry the firmware's release number (the sensor-app's build
    constants)."""
    try:
        text = (ROOT / "sensor-app" / "build_config.h").read_text(encoding="utf-8")
    except OSError:
        return "unknown"
    parts = [re.search(rf"kFw{p}\s*=\s*(\d+)", text) for p in ("Major", "Minor", "Patch", "Build")]
    if not all(parts):
        return "unknown"
    return ".".join(m.group(1) for m in parts)


class Parser(argparse.ArgumentParser):
    """argparse with the convention's usage error: the usage line, then
    `tool: message`, exit code 2 (argparse's own form is `tool: error: ...`)."""

    def error(self, message):
        # A subcommand's parser is named "tool command": the line names the tool.
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog.split()[0]}: {message}\n")


def parser(prog, doc, **kwargs):
    """A parser for tool `prog`: its description is the first paragraph of
    `doc`, the rest the epilog, kept as written; --version prints the tool's
    version line."""
    head, _, rest = (doc or "").strip().partition("\n\n")
    p = Parser(prog=prog, description=head, epilog=rest or None,
               formatter_class=argparse.RawDescriptionHelpFormatter, **kwargs)
    p.add_argument("--version", action="version", version=f"{prog} {version()}")
    return p


def _text(number):
    return f"{number:g}" if isinstance(number, float) else str(number)


def _in_range(parse, low, high, name):
    def convert(text):
        try:
            value = parse(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{name} {text!r} is not a number") from None
        # "not low <= value" also holds for NaN.
        if not low <= value <= high:
            raise RangeError(f"{name} {_text(value)} is out of range "
                             f"({_text(low)} to {_text(high)})")
        return value

    return convert


def int_in_range(low, high, name="value"):
    """An argument type: an integer (decimal or 0x hexadecimal) from low to high."""
    return _in_range(lambda text: int(text, 0), low, high, name)


def float_in_range(low, high, name="value"):
    """An argument type: a decimal number from low to high (not inf or nan)."""
    return _in_range(float, low, high, name)


def file_error(path, error):
    """A ToolError for an OSError on `path`, with the reason in plain words."""
    reason = error.strerror or str(error)
    return ToolError(f"{path}: {reason[0].lower() + reason[1:] if reason else 'cannot be read'}",
                     EXIT_NO_FILE)


def read_file(path, binary=True):
    """The contents of `path`; a missing, unreadable file or a directory is a
    ToolError with code 3."""
    path = pathlib.Path(path)
    try:
        return path.read_bytes() if binary else path.read_text(encoding="utf-8")
    except OSError as e:
        raise file_error(path, e) from None
    except UnicodeDecodeError:
        raise ToolError(f"{path}: not a text file", EXIT_BAD_FILE) from None


def run(prog, main, argv=None):
    """Runs main(argv) and exits with its return value (None is 0). A
    ToolError is reported as `prog: message` with its code, an OSError as a
    file error; Ctrl-C ends quietly with 130, a closed output pipe with 1."""
    try:
        code = main(sys.argv[1:] if argv is None else argv)
    except ToolError as e:
        print(f"{prog}: {e}", file=sys.stderr)
        code = e.code
    except KeyboardInterrupt:
        code = 130
    except BrokenPipeError:
        # The reader went away (| head): no more output, and none at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        code = EXIT_FAILED
    except OSError as e:
        name = e.filename if e.filename is not None else "file"
        print(f"{prog}: {file_error(name, e)}", file=sys.stderr)
        code = EXIT_NO_FILE
    sys.exit(code or 0)


def _main(argv):
    p = Parser(prog="toolcli.py", description="The version line of a tool.")
    p.add_argument("--version", metavar="NAME", required=True, help="the tool's name")
    args = p.parse_args(argv)
    print(f"{args.version} {version()}")


if __name__ == "__main__":
    run("toolcli.py", _main)
