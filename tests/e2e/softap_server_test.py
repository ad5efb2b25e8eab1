#!/usr/bin/python3
"""The upgrade server of a simulated device, reached over real sockets:
requests no parser should choke on, then an upload that completes and is
extracted by the next boot."""
import argparse
import json
import re
import socket
import struct
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
import devices  # noqa: E402

SIM = None
CHUNK = 1024


def tcp_queues():
    """Linux's IPv4 TCP sockets: (local, remote) -> (bytes sent and not yet
    acknowledged, bytes received and not yet read by the program)."""
    queues = {}
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            tx, rx = (int(q, 16) for q in fields[4].split(":"))
            queues[(fields[1], fields[2])] = (tx, rx)
    return queues


def proc_address(address):
    ip, port = address[:2]
    return "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(ip))[0], port)


def wait_until_read(s, timeout=60):
    """Waits until the program at the other end of s has read all that was
    sent on it: nothing unacknowledged here, nothing unread there."""
    here, there = proc_address(s.getsockname()), proc_address(s.getpeername())
    deadline = time.monotonic() + timeout
    while True:
        q = tcp_queues()
        if q.get((here, there), (1, 0))[0] == 0 and q.get((there, here), (0, 1))[1] == 0:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"the server did not read what was sent within {timeout} s")
        time.sleep(0.01)


def exchange(port, *pieces, pause=0.0, one_by_one=False, read=True, timeout=20):
    """Sends the pieces (with a pause between them, or with one_by_one each
    only once the server has read the one before, so that it takes each as a
    packet of its own) and reads until the server closes the connection; the
    bytes it answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i, piece in enumerate(pieces):
            if i and one_by_one:
                wait_until_read(s)
            elif i and pause:
                time.sleep(pause)
            s.sendall(piece)
        if not read:
            return b""
        s.shutdown(socket.SHUT_WR)
        answer = b""
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    return answer
                answer += data
        except ConnectionResetError:
            return answer


def post_chunk(port, offset, size, body):
    head = (f"POST /ota_server/upgrade_chunk.html?offset={offset}&filesize={size} HTTP/1.1\r\n"
            f"Host: 192.168.10.1\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    answer = exchange(port, head + body)
    header, _, reply = answer.partition(b"\r\n\r\n")
    assert header.startswith(b"HTTP/1.0 200 OK"), answer
    # The next position, or the text of a refusal.
    return int(reply) if reply.isdigit() else reply.decode()


def upload(port, image):
    position = 0
    for _ in range(len(image) // CHUNK + 2):
        chunk = image[position:position + CHUNK]
        reply = post_chunk(port, position, len(image), chunk)
        if isinstance(reply, str) or reply == len(image) or reply == position:
            return reply
        position = reply
    return position


REDIRECT = b"HTTP/1.0 301\r\nLocation: /ota_server/upgrade.html\r\n\r\n"
GET_ROOT = b"GET / HTTP/1.1\r\nHost: 192.168.10.1\r\n\r\n"


class SoftApServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = devices.Workspace()
        cls.image = cls.ws.image("update", bytes((i * 7) & 0xFF for i in range(5000)))

    @classmethod
    def tearDownClass(cls):
        cls.ws.cleanup()

    def start(self, name, boots=20):
        run = devices.SoftApRun(SIM, self.ws.device(name, SIM), boots=boots)
        self.addCleanup(run.stop)
        return run

    def test_malformed_requests_leave_the_server_serving_the_next_client(self):
        run = self.start("malformed")
        cases = {
            "no end of header": [b"GET / HTTP/1.1\r\nHost: x\r\n"],
            "overlong path": [b"GET /" + b"a" * 3000 + b" HTTP/1.1\r\n\r\n"],
            "huge Content-Length": [b"POST /ota_server/upgrade_chunk.html?offset=0&filesize=9 "
                                    b"HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nabc"],
            "binary garbage": [bytes(range(256)) * 8],
            "empty connection": [],
        }
        for name, pieces in cases.items():
            with self.subTest(name):
                exchange(run.port, *pieces)
                self.assertEqual(exchange(run.port, GET_ROOT), REDIRECT)
        with self.subTest("connection dropped mid-body"):
            head = (b"POST /ota_server/upgrade_chunk.html?offset=0&filesize=5000 HTTP/1.1\r\n"
                    b"Content-Length: 1024\r\n\r\n")
            exchange(run.port, head, b"x" * 300, pause=0.2, read=False)
            self.assertEqual(exchange(run.port, GET_ROOT), REDIRECT)
            # Nothing of the broken request was kept: the upload still starts at 0.
            self.assertEqual(post_chunk(run.port, 4096, 5000, b"y" * 904), 0)
        with self.subTest("idle connection"):
            with socket.create_connection(("127.0.0.1", run.port)):
                time.sleep(0.2)
            with socket.create_connection(("127.0.0.1", run.port)) as idle:
                # The server closes a connection that sends nothing for a while.
                idle.settimeout(30)
                self.assertEqual(idle.recv(10), b"")
            self.assertEqual(exchange(run.port, GET_ROOT), REDIRECT)
        self.assertNotIn("Writing chunk", run.stdout())
        self.assertIsNone(run.proc.poll())

    def test_server_left_waiting_longer_than_the_watchdog_period_still_serves(self):
        run = self.start("waiting")
        time.sleep(25)  # the hardware watchdog's period is 22 s
        self.assertEqual(exchange(run.port, GET_ROOT), REDIRECT)
        self.assertIsNone(run.proc.poll())
        self.assertNotIn("boot 2", run.stderr())

    def test_request_split_over_packets_is_answered(self):
        run = self.start("split")
        head = (b"POST /ota_server/upgrade_chunk.html?offset=0&filesize=5000 HTTP/1.1\r\n"
                b"Content-Length: 1024\r\n\r\n")
        image = self.image.read_bytes()
        answer = exchange(run.port, head, image[:500], image[500:1024], one_by_one=True)
        self.assertTrue(answer.endswith(b"\r\n\r\n1024"), answer)
        self.assertIn("Writing chunk 1 of size 500 from offset 0 \r\n"
                      "Writing chunk 1 of size 524 from offset 500 \r\n", run.stdout())

    def test_completed_upload_reboots_into_the_extraction_of_the_image(self):
        run = self.start("upload", boots=1)
        page = exchange(run.port, b"GET /ota_server/upgrade.html HTTP/1.1\r\n\r\n")
        self.assertIn(b"OTA2 SoftAP server", page)
        # The device the page talks to: the application in place came from
        # the factory image, the access point is the one its DCT names.
        answer = exchange(run.port, b"GET /ota_server/device.json HTTP/1.1\r\n\r\n")
        header, _, body = answer.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Type: application/json", header)
        self.assertEqual(json.loads(body), {"platform": "SENSOR_HW25_EVAL",
                                            "version": devices.FACTORY_VERSION,
                                            "ssid": "Detector-upload",
                                            "image_key": None})
        image = self.image.read_bytes()
        self.assertEqual(upload(run.port, image), len(image))
        run.wait()
        console = run.stdout()
        self.assertIn("Rebooting.. \r\n", console)
        self.assertIn("boot_type now 3", run.stderr())
        dct = devices.tool("flash", run.state, "dct")
        self.assertRegex(dct, r"boot_type 3")
        self.assertRegex(dct, r"slot 2")
        # The server thread, and the reboot 2 s (of the device's time) after the
        # last answer, so that the page gets it.
        trace = (run.state / "trace.log").read_text(errors="replace")
        self.assertIn('thread "HTTPserver" created, priority 5, stack 10000', trace)
        said = float(re.search(r"^ *([0-9.]+) uart0 tx \"Rebooting\.\. ", trace, re.M).group(1))
        rebooted = float(re.search(r"^ *([0-9.]+) ---- reboot$", trace, re.M).group(1))
        self.assertGreaterEqual(rebooted - said, 2.0)

        # The next boot extracts the image; the device settles in its application.
        second = devices.subprocess.run([SIM, "--state", run.state, "--no-trace"],
                                        capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("Extract from Staged Area!", second.stdout)
        self.assertIn("extraction done", second.stdout)
        app = image[devices.image_data_start(image):][:5000]
        self.assertEqual(devices.flash_bytes(run.state, devices.APP_AREA, 5000), app)


class OpenAccessPointTest(unittest.TestCase):
    def test_no_server_on_an_open_access_point(self):
        ws = devices.Workspace()
        self.addCleanup(ws.cleanup)
        state = ws.device("open", SIM, passphrase="")
        run = devices.subprocess.run([SIM, "--state", state, "--boot-type", "4", "--boots", "2",
                                      "--no-trace"], capture_output=True, text=True, timeout=60)
        self.assertIn("SoftAP refused: the access point has no WPA2 passphrase\n"
                      "Extract Start SoftAP FAILED!\n", run.stdout)
        self.assertNotIn("127.0.0.1", run.stderr)
        self.assertIn("the soft AP for the upgrade page did not start", run.stderr)

    def test_a_port_in_use_is_said_as_such(self):
        ws = devices.Workspace()
        self.addCleanup(ws.cleanup)
        state = ws.device("busy", SIM)
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            run = devices.subprocess.run([SIM, "--state", state, "--boot-type", "4",
                                          "--http-port", str(port), "--no-trace"],
                                         capture_output=True, text=True, timeout=60)
        self.assertIn("Extract Start SoftAP FAILED!", run.stdout)
        self.assertIn(f"cannot listen on 127.0.0.1:{port}: Address already in use", run.stderr)
        self.assertIn("a port in use: give --http-port another port, or 0 for a free one",
                      run.stderr)
        # Nothing was extracted, so nothing points at the extraction's reasons.
        self.assertNotIn("--diagnostics", run.stderr)


class RefusedUploadTest(unittest.TestCase):
    """Uploads the device does not take: the reason comes back, the boot
    record stays, and the server goes on serving."""

    def setUp(self):
        self.ws = devices.Workspace()
        self.addCleanup(self.ws.cleanup)

    def start(self, name):
        run = devices.SoftApRun(SIM, self.ws.device(name, SIM), boots=1)
        self.addCleanup(run.stop)
        return run

    def assert_nothing_taken(self, run):
        self.assertEqual(exchange(run.port, GET_ROOT), REDIRECT)
        self.assertNotIn("Rebooting.. ", run.stdout())
        self.assertRegex(devices.tool("flash", run.state, "dct"), r"boot_type 1")

    def test_an_empty_post_is_refused(self):
        run = self.start("empty")
        self.assertEqual(post_chunk(run.port, 0, 0, b""), "Transfer failed: no image was received")
        self.assertIn("Transfer failed: no image was received", run.stdout())
        self.assert_nothing_taken(run)

    def test_a_truncated_image_is_refused_at_its_end(self):
        run = self.start("truncated")
        image = self.ws.image("update", bytes(5000)).read_bytes()[:-500]
        self.assertEqual(upload(run.port, image), "Transfer failed: the image is incomplete")
        self.assert_nothing_taken(run)
        # What was written is marked: its status reads 2 (download failed).
        status = devices.flash_bytes(run.state, 0x600000 + 38, 2)
        self.assertEqual(int.from_bytes(status, "big"), 2)


def main():
    global SIM
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sim", required=True, help="the extractor-sim program")
    args, rest = parser.parse_known_args()
    SIM = args.sim
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
