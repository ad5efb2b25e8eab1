"""Simulated devices for the end-to-end tests: state directories provisioned
with the project's own tools, and extractor-sim runs on them."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"
PASSPHRASE = "field-update-2026"
APP_AREA = 0x300000
FACTORY_VERSION = "1.2"  # the software version of the factory image


def tool(name, *args):
    out = subprocess.run([str(TOOLS / name), *map(str, args)], capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError(f"tools/{name} {' '.join(map(str, args))}: {out.stderr}{out.stdout}")
    return out.stdout


def end_process(proc):
    """Asks a child to stop, and kills it if it has not within 10 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Workspace:
    """A temporary folder for the devices and images of one test run."""

    def __init__(self, keep_in=None):
        self.path = pathlib.Path(keep_in or tempfile.mkdtemp(prefix="e2e-"))
        self.path.mkdir(parents=True, exist_ok=True)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def file(self, name, data):
        p = self.path / name
        p.write_bytes(data)
        return p

    def image(self, name, app, platform=None):
        """An update image with one application component."""
        data = self.file(name + ".app", app)
        args = ["create", self.path / name, "-c", "app", 1, 0, hex(APP_AREA), hex(0x100000), data]
        if platform:
            args += ["--platform", platform]
        tool("ota2", *args)
        return self.path / name

    def device(self, name, sim, passphrase=PASSPHRASE):
        """A device that has extracted its factory image and runs its
        application; its access point is open when passphrase is empty."""
        d = self.path / name
        shutil.rmtree(d, ignore_errors=True)
        dct = self.file(name + ".dct", b"")
        tool("ota2", "dct", dct, "--ssid", "Detector-" + name,
             *(["--passphrase", passphrase] if passphrase else []))
        app = self.file(name + ".factory-app", bytes(range(256)) * 12)
        factory = self.path / (name + ".factory")
        tool("ota2", "create", factory, "--factory", "--version", FACTORY_VERSION, "-c", "dct", 2, 0, "0x20D000", 16384, dct,
             "-c", "app", 1, 0, hex(APP_AREA), hex(0x100000), app)
        tool("flash", d, "put-factory", factory)
        run = subprocess.run([sim, "--state", d, "--no-trace"], capture_output=True, text=True,
                             timeout=60)
        if run.returncode != 0:
            raise AssertionError(f"factory boot failed: {run.stderr}")
        return d


def flash_bytes(state, address, length):
    with open(pathlib.Path(state) / "flash.bin", "rb") as f:
        f.seek(address)
        return f.read(length)


class SoftApRun:
    """extractor-sim on a device whose boot record asks for a SoftAP update."""

    def __init__(self, sim, state, boots=20):
        self.state = pathlib.Path(state)
        self.out = open(self.state.parent / (self.state.name + ".out"), "w+b")
        self.err = open(self.state.parent / (self.state.name + ".err"), "w+b")
        self.proc = subprocess.Popen([sim, "--state", state, "--boot-type", "4", "--http-port",
                                      "0", "--boots", str(boots)],
                                     stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)
        self.port = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            m = re.search(rb"http://127\.0\.0\.1:(\d+)/", self.stderr_bytes())
            if m:
                self.port = int(m.group(1))
                return
            time.sleep(0.05)
        self.stop()
        raise AssertionError(f"no upgrade server came up: {self.stderr()}{self.stdout()}")

    def stderr_bytes(self):
        self.err.flush()
        return pathlib.Path(self.err.name).read_bytes()

    def stderr(self):
        return self.stderr_bytes().decode(errors="replace")

    def stdout(self):
        self.out.flush()
        return pathlib.Path(self.out.name).read_bytes().decode(errors="replace")

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait(self, timeout=60):
        """Waits for the run to end by itself; its exit status."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError(f"extractor-sim did not finish: {self.stderr()}") from None

    def stop(self):
        """Stops the simulator: a power cut."""
        end_process(self.proc)
        self.out.close()
        self.err.close()


class DevServer:
    """tools/dev-server on a free loopback port, with its data directory."""

    def __init__(self, data, *tags):
        self.data = pathlib.Path(data)
        self.data.mkdir(parents=True, exist_ok=True)
        ready = self.data / "port"
        self.log = open(self.data / "server.log", "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", str(TOOLS / "dev-server"), "--port", "0",
                                      "--data", str(self.data), "--ready-file", str(ready),
                                      *[a for t in tags for a in ("--tag", str(t))]],
                                     stdout=subprocess.DEVNULL, stderr=self.log,
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            text = ready.read_text().strip() if ready.exists() else ""
            if text.isdigit() and int(text) > 0:
                self.port = int(text)
                return
            time.sleep(0.05)
        self.stop()
        raise AssertionError(f"dev-server did not start: {self.server_log()}")

    def server_log(self):
        self.log.flush()
        return (self.data / "server.log").read_text(errors="replace")

    def requests(self):
        """The request heads the server has received so far."""
        log = self.data / "requests.log"
        return log.read_text(errors="replace") if log.exists() else ""

    def stop(self):
        end_process(self.proc)
        self.log.close()


def image_data_start(image):
    """Where the component data of an image file begins."""
    return int.from_bytes(image[128:132], "big")


class PtyRun:
    """extractor-sim with its console on a pseudo-terminal, in real time, for
    a serial tool."""

    def __init__(self, sim, state, *options):
        self.state = pathlib.Path(state)
        self.err_path = self.state.parent / (self.state.name + ".pty-err")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([sim, "--state", state, "--pty", "--realtime",
                                      *map(str, options)],
                                     stdout=subprocess.DEVNULL, stderr=self.err,
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            m = re.search(r"console on (\S+)", self.err_path.read_text())
            if m:
                self.port = m.group(1)
                return
            time.sleep(0.05)
        self.stop()
        raise AssertionError("extractor-sim printed no pseudo-terminal")

    def service(self, *args):
        """Runs tools/service on the console; its exit status and output."""
        out = subprocess.run([str(TOOLS / "service"), "--port", self.port, "--wait", "30",
                              *map(str, args)], capture_output=True, text=True, timeout=120)
        return out.returncode, out.stdout + out.stderr

    def wait(self, timeout=60):
        try:
            self.proc.wait(timeout=timeout)
        finally:
            self.stop()
        return self.proc.returncode, self.err_path.read_text()

    def stop(self):
        end_process(self.proc)
        self.err.close()


def main(argv):
    """Command line for the browser test: `device DIR NAME SIM` provisions a
    device and prints its state directory; `image DIR NAME SIZE [PLATFORM]`
    writes an update image and prints its path."""
    ws = Workspace(argv[1])
    if argv[0] == "device":
        print(ws.device(argv[2], argv[3]))
    elif argv[0] == "image":
        size = int(argv[3])
        print(ws.image(argv[2], bytes((i * 31 + 7) & 0xFF for i in range(size)),
                       argv[4] if len(argv) > 4 else None))
    else:
        raise SystemExit(f"devices.py: unknown command {argv[0]}")


if __name__ == "__main__":
    import sys
    sys.dont_write_bytecode = True
    main(sys.argv[1:])
