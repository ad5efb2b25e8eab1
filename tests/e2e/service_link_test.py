#!/usr/bin/python3
"""tools/service on the console of a simulated device (extractor-sim --pty,
in real time): firmware download, credential files (and the sensor-app's
enterprise join and HTTPS session that use them), the diagnostic, and the
tool's refusals."""
import argparse
import os
import pty
import select
import subprocess
import sys
import threading
import time
import tty
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
import devices  # noqa: E402

EXTRACTOR = None
SENSOR = None
PEM = (b"-----BEGIN CERTIFICATE-----\nTUlJQkNqQ0J0YUFEQWdFQ0FoUUdnWjJFNG5lU3RvbmU=\n"
       b"-----END CERTIFICATE-----\n")


class ServiceLinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = devices.Workspace()

    @classmethod
    def tearDownClass(cls):
        cls.ws.cleanup()

    # boot_type 3 extracts what the tool downloads; 2 (a factory reset) gets
    # the extractor started for the other commands.
    def run_with_tool(self, device, boot_type, *tool_args):
        run = devices.PtyRun(EXTRACTOR, device, "--boot-type", boot_type)
        self.addCleanup(run.stop)
        status, output = run.service(*tool_args)
        return status, output, run

    def test_info_names_the_extractor_and_its_boot_record(self):
        # It ends at the boot record, long before its --wait (given after
        # the command, over the one before it).
        device = self.ws.device("info", EXTRACTOR)
        status, output, run = self.run_with_tool(device, 2, "info", "--wait", "3600")
        self.assertEqual(status, 0, output)
        self.assertIn("running software: not seen (the application did not start)\n", output)
        # The factory image the device was made with, as the extractor recorded it.
        self.assertIn("installed software (the extractor's record): 1.2\n", output)
        self.assertRegex(output, r"boot record: boot_type 2, count \d+ \(the extractor runs\)\n")
        self.assertIn("staged image: none waiting for extraction (a factory reset was asked)\n",
                      output)

    def test_info_waits_for_the_outcome_of_a_staged_update(self):
        # A staged-update request over a staging area that holds no image:
        # the extractor refuses it and says why, and info reports that.
        device = self.ws.device("info-staged", EXTRACTOR)
        status, output, run = self.run_with_tool(device, 3, "info", "--wait", "120")
        self.assertEqual(status, 0, output)
        self.assertRegex(output, r"boot record: boot_type 3, count \d+ \(the extractor runs\)\n")
        self.assertRegex(output, r"staged image: an update is staged: not extracted: \S.*\n")

    def test_staged_image_from_the_tool_is_extracted_and_the_sensor_app_runs_again(self):
        device = self.ws.device("update", EXTRACTOR)
        wake = subprocess.run([SENSOR, "--state", device, "--no-trace"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(wake.returncode, 0, wake.stderr)
        app = bytes((i * 13) & 0xFF for i in range(9000))
        image = self.ws.image("update.img", app).read_bytes()
        status, output, run = self.run_with_tool(device, 3, "download-firmware",
                                                 self.ws.path / "update.img")
        self.assertEqual(status, 0, output)
        self.assertIn(f"File has been correctly written (size {len(image)}, expected: "
                      f"{len(image)})", output)
        # Its output is no terminal: plain lines of progress, no bar frames; then
        # how to see the new version.
        self.assertNotIn("\r", output)
        self.assertRegex(output, r"service: sent \d+ of \d+ bytes \(25 %\)\n")
        self.assertRegex(output, r"to confirm the new version: run `tools/service --port \S+ info`")
        # The tool stays until the device reports the extraction.
        self.assertRegex(output, r"\| Update extracted\s+(\| Extract done - REBOOTING\s+)?"
                                 r"service: the update is extracted")
        code, summary = run.wait()
        self.assertEqual(code, 0, summary)
        self.assertRegex(summary, r"boot 1: boot_type 3, extractor, reboot .* boot_type now 7")
        self.assertRegex(summary, r"boot 2: boot_type 7, application slot 5 starts")
        self.assertEqual(devices.flash_bytes(device, devices.APP_AREA, len(app)), app)
        # The device is back in its main application.
        wake = subprocess.run([SENSOR, "--state", device, "--no-trace"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(wake.returncode, 0, wake.stderr)
        self.assertIn("wake 1", wake.stderr)

    def test_credential_file_goes_into_its_slot_with_marker_and_length(self):
        device = self.ws.device("files", EXTRACTOR)
        pem = self.ws.file("root.pem", PEM)
        status, output, run = self.run_with_tool(device, 2, "store-file", "tls-ca", pem)
        self.assertEqual(status, 0, output)
        # A stored file ends the run at once: the device reboots.
        self.assertIn(f"File has been correctly written (size {len(PEM) + 3})No sync", output)
        self.assertIn("REBOOTING", output)
        code, summary = run.wait()
        self.assertEqual(code, 0, summary)
        stored = len(PEM)
        slot = devices.flash_bytes(device, 0x7F0000 + 3 * 3500, 3 + stored + 1)
        self.assertEqual(slot, bytes([0xAA, stored >> 8, stored & 0xFF]) + PEM + b"\xff")
        self.assertIn(f"marker 0xaa, {stored} bytes", devices.tool("flash", device, "slot", "3"))

    def test_credentials_stored_by_the_tool_serve_the_sensor_apps_enterprise_join(self):
        device = self.ws.device("campus", EXTRACTOR)
        certs = devices.TOOLS / "dev-certs"
        for slot, name in [("radius-ca", "site-radius-ca.pem"), ("radius-cert", "site-client.pem"),
                           ("radius-key", "site-client-key.pem")]:
            status, output, run = self.run_with_tool(device, 2, "store-file", slot, certs / name)
            self.assertEqual(status, 0, output)
            self.assertEqual(run.wait()[0], 0)
        tag = self.ws.path / "campus.tag"
        devices.tool("netrecord", "tag", "--security", "enterprise", "--method", "eap-tls",
                     "--ssid", "Campus", "--identity", "sensor-0001", "--serial", "53494d000001",
                     "-o", tag)
        scenario = self.ws.file("campus.scn", (
            f"set nfc.image {tag}\n"
            f"set ap Campus security=eap-tls ca={certs / 'site-client-ca.pem'} "
            f"server-ca={certs / 'site-radius-ca.pem'}\n").encode())
        wake = subprocess.run([SENSOR, "--state", device, "--scenario", scenario, "--no-trace"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(wake.returncode, 0, wake.stderr)
        self.assertIn("Joining an Enterprise Security network is successful.", wake.stdout)
        self.assertNotIn("not found", wake.stdout)

    def test_tls_root_stored_by_the_tool_is_the_one_the_sensor_apps_session_trusts(self):
        # A CA of its own that signed nothing the server presents.
        other = self.ws.path / "other-ca.pem"
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                               self.ws.path / "other-ca.key", "-out", other, "-days", "3650",
                               "-subj", "/CN=Some other CA", "-addext",
                               "basicConstraints=critical,CA:TRUE"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        scenarios = devices.ROOT / "sim" / "sensor" / "scenarios"
        for name, root, trusted in [("dev-root", devices.TOOLS / "dev-certs" / "dev-ca.pem", True),
                                    ("other-root", other, False)]:
            with self.subTest(name):
                device = self.ws.device(name, EXTRACTOR)
                status, output, run = self.run_with_tool(device, 2, "store-file", "tls-ca", root)
                self.assertEqual(status, 0, output)
                self.assertEqual(run.wait()[0], 0)
                server = devices.DevServer(self.ws.path / (name + "-server"),
                                           scenarios / "demo-tag.bin")
                self.addCleanup(server.stop)
                wake = subprocess.run([SENSOR, "--state", device, "--scenario",
                                       scenarios / "demo.scn", "--server",
                                       f"api.presence.test=127.0.0.1:{server.port}",
                                       "--wakes", "1", "--no-trace"],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(wake.returncode, 0, wake.stderr)
                size = len(root.read_bytes())
                self.assertIn(f"Using tls cert programmed: {size}", wake.stdout)
                self.assertNotIn("Using default tls cert", wake.stdout)
                if trusted:
                    # The session ran: the server's plan (its default sleep) was followed.
                    self.assertNotIn("Error connect", wake.stdout)
                    self.assertIn("GET /api/devices/04a1b2c3d4e5f6/", server.requests())
                    self.assertIn("next wake up in 300 second", wake.stdout)
                else:
                    # The server certificate does not chain to the stored root: the
                    # handshake is refused and nothing reaches the server.
                    self.assertIn("Error connect: 7077894", wake.stdout)  # 0x6C0006
                    self.assertIn("Forcing Hibernate", wake.stdout)
                    self.assertEqual(server.requests(), "")
                server.stop()

    def test_diagnostic(self):
        device = self.ws.device("diagnostic", EXTRACTOR)
        status, output, run = self.run_with_tool(device, 2, "diagnostic")
        self.assertEqual(status, 0, output)
        # The boot record is processed as usual after it: here a factory reset.
        self.assertRegex(output, r"Network diagnostic activated\s+\| Found sync\s+"
                                 r"\| Installed software: 1\.2\s+\| boot_type : 2, count: 0, force reset: 0\s+"
                                 r"\| Extract the Factory Reset!")
        self.assertEqual(run.wait()[0], 0)

    def test_refusals_name_their_reason(self):
        device = self.ws.device("refusals", EXTRACTOR)
        other = self.ws.image("other.img", bytes(3000), platform="OTHER_BOARD_V1")
        big = self.ws.file("big.pem", b"x" * 3498)
        # Exit status: 1 an image the device would refuse, 3 a missing file, 4 not an
        # image, 5 too large.
        for args, code, reason in [
                (["store-file", "radius-ca", big], 5, "a slot holds at most 3497"),
                (["download-firmware", other], 1, "for platform 'OTHER_BOARD_V1'"),
                (["download-firmware", self.ws.file("junk.img", b"junk" * 100)], 4,
                 "not an OTA2 image"),
                (["store-file", "tls-ca", self.ws.path / "missing.pem"], 3,
                 "missing.pem: no such file")]:
            with self.subTest(args[0], reason=reason):
                out = subprocess.run([str(devices.TOOLS / "service"), "--port", "/dev/null",
                                      *map(str, args)], capture_output=True, text=True)
                self.assertEqual(out.returncode, code, out.stderr)
                self.assertIn(reason, out.stderr)
        # Sent anyway, the device refuses it with its first block and says why.
        status, output, run = self.run_with_tool(device, 2, "download-firmware", "--force",
                                                 other)
        self.assertEqual(status, 1, output)
        self.assertIn("the device refused the image with the block at byte 0: image for another "
                      "platform (its line: Write error 7 (3186) 0: image for another platform)",
                      output)
        run.stop()

    def test_download_firmware_exits_with_the_outcome_the_device_reports(self):
        image = self.ws.image("outcome.img", bytes(5000)).read_bytes()
        path = self.ws.path / "outcome.img"
        for report, code, says in [
                (b"Update extracted\r\n", 0, "the update is extracted"),
                (b"Update not extracted: extraction failed, factory reset next\r\n", 1,
                 "did not extract the image: extraction failed, factory reset next"),
                (b"", 1, "did not report the update's outcome within 2 s")]:
            with self.subTest(report=report):
                master, slave = pty.openpty()
                tty.setraw(slave)
                device = threading.Thread(target=stand_in_extractor,
                                          args=(master, len(image), report), daemon=True)
                device.start()
                out = subprocess.run([str(devices.TOOLS / "service"), "--port",
                                      os.ttyname(slave), "--wait", "20", "download-firmware",
                                      "--extract-timeout", "2", path],
                                     capture_output=True, text=True, timeout=120)
                device.join(timeout=10)
                os.close(slave)
                os.close(master)
                self.assertEqual(out.returncode, code, out.stdout + out.stderr)
                self.assertIn(says, out.stdout + out.stderr)

    def test_a_truncated_image_is_refused_after_its_last_block(self):
        device = self.ws.device("truncated", EXTRACTOR)
        image = self.ws.image("whole.img", bytes(9000)).read_bytes()
        short = self.ws.file("short.img", image[:-1000])
        status, output, run = self.run_with_tool(device, 2, "download-firmware", short)
        self.assertEqual(status, 1, output)
        self.assertIn("the device refused the image at its end: the image is incomplete",
                      output)
        run.stop()
        # What was written is marked failed: status 2 (download failed).
        status = devices.flash_bytes(device, 0x600000 + 38, 2)
        self.assertEqual(int.from_bytes(status, "big"), 2)


def stand_in_extractor(master, length, report):
    """The extractor's side of a firmware download on a pseudo-terminal:
    prompts until the sync, takes the image block by block, reports it
    stored, reboots (a new banner and prompt, which the tool must leave
    unanswered) and then prints the report."""
    def read(n):
        got = b""
        while len(got) < n:
            if not select.select([master], [], [], 10)[0]:
                raise TimeoutError
            got += os.read(master, n - len(got))
        return got

    got = b""
    deadline = time.monotonic() + 30
    while b"\x55" not in got and time.monotonic() < deadline:
        os.write(master, b"\r\nota2_extract\r\n0\r\nSync\n")
        if select.select([master], [], [], 0.5)[0]:
            got += os.read(master, 64)
    if b"\x55" not in got:
        return
    got = got[got.index(b"\x55") + 1:]
    os.write(master, b"\x01")
    got += read(8 - len(got)) if len(got) < 8 else b""
    os.write(master, b"\x01")
    stored = 0
    while stored < length:
        payload = min(length - stored, 4093)
        read(payload + 3)
        stored += payload
        os.write(master, b"\x01")
    os.write(master, b"\x01" + f"File has been correctly written (size {length}, expected: "
             f"{length})\r\n".encode())
    os.write(master, b"extraction done\r\nExtract done - REBOOTING\r\n"
             b"\r\nota2_extract\r\n0\r\nSync\n")
    time.sleep(0.6)
    os.write(master, b"No syncNo sync\r\n" + report + b"Extract done - REBOOTING\r\n")
    time.sleep(3)


def main():
    global EXTRACTOR, SENSOR
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--extractor-sim", required=True)
    parser.add_argument("--sensor-sim", required=True)
    args, rest = parser.parse_known_args()
    EXTRACTOR, SENSOR = args.extractor_sim, args.sensor_sim
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
