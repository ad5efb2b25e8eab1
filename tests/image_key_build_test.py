#!/usr/bin/python3
"""A build with an image key, as a product owner configures one: the key is
named by the fingerprint tools/ota2 keygen printed, at configure time, by
extractor-sim --version, in the upgrade page's device information and when
an image signed with it verifies; a build given the development key says
loudly that it is one, a product key's build does not.

  image_key_build_test.py SOURCE_DIR
"""
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "e2e"))
import devices  # noqa: E402

SOURCE = None
DEV_KEY = "tools/dev-certs/image-signing-dev.pub.pem"


def configure(build, key):
    return subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DTARGET_BUILD=OFF",
                           "-DPython3_EXECUTABLE=/usr/bin/python3",
                           f"-DEXTRACTOR_IMAGE_KEY_PEM={key}"],
                          capture_output=True, text=True, timeout=600)


class ImageKeyBuildTest(unittest.TestCase):
    def test_a_product_key_is_named_and_the_development_key_warned_of(self):
        with tempfile.TemporaryDirectory() as tmp:
            keys, build = os.path.join(tmp, "keys"), os.path.join(tmp, "build")
            os.mkdir(keys)
            made = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools", "ota2"),
                                   "keygen", f"{keys}/signing.pem", f"{keys}/signing.pub.pem"],
                                  capture_output=True, text=True, check=True)
            fingerprint = re.search(r"public key, fingerprint (sha256:[0-9a-f]{16})",
                                    made.stdout).group(1)

            product = configure(build, f"{keys}/signing.pub.pem")
            self.assertEqual(product.returncode, 0, product.stderr)
            self.assertIn(f"Image key: {fingerprint} ({keys}/signing.pub.pem)", product.stdout)
            self.assertNotIn("DEVELOPMENT", product.stderr)
            subprocess.run(["cmake", "--build", build, "-j2", "--target", "extractor-sim"],
                           capture_output=True, text=True, check=True, timeout=900)
            version = subprocess.run([os.path.join(build, "sim", "extractor-sim"), "--version"],
                                     capture_output=True, text=True, check=True).stdout
            self.assertIn(f"image key: {fingerprint} (update images must be signed with it)",
                          version)
            self.device_names_its_key(os.path.join(build, "sim", "extractor-sim"), tmp, keys,
                                      fingerprint)

            dev = configure(build, os.path.join(SOURCE, DEV_KEY))
            self.assertEqual(dev.returncode, 0, dev.stderr)
            self.assertRegex(dev.stderr, r"CMake Warning[\s\S]*EXTRACTOR_IMAGE_KEY_PEM is the\s+"
                                         r"DEVELOPMENT key \(sha256:[0-9a-f]{16}\)[\s\S]*"
                                         r"anyone can sign images")

    def device_names_its_key(self, sim, tmp, keys, fingerprint):
        ws = devices.Workspace(os.path.join(tmp, "devices"))
        state = ws.device("product", sim)
        image = ws.image("update.img", bytes((i * 13) & 0xFF for i in range(6000)))
        devices.tool("ota2", "sign", image, "--key", f"{keys}/signing.pem")
        run = subprocess.run([sim, "--state", state, "--boot-type", "3", "--serial-download", image,
                              "--no-trace"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"Image signature verified with key {fingerprint}\n", run.stdout)
        self.assertIn("extraction done", run.stdout)
        # The upgrade page's device information.
        server = subprocess.Popen([sim, "--state", state, "--boot-type", "4", "--http-port", "0",
                                   "--no-trace"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        try:
            port = None
            for line in server.stderr:
                if m := re.search(r"http://127\.0\.0\.1:(\d+)/", line):
                    port = int(m.group(1))
                    break
            self.assertIsNotNone(port, "no upgrade server came up")
            with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                s.sendall(b"GET /ota_server/device.json HTTP/1.1\r\n\r\n")
                s.shutdown(socket.SHUT_WR)
                answer = b""
                while data := s.recv(65536):
                    answer += data
        finally:
            devices.end_process(server)
        body = answer.partition(b"\r\n\r\n")[2]
        self.assertEqual(json.loads(body)["image_key"], fingerprint)


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
