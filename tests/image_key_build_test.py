#!/usr/bin/python3
"""A build with an image key, as a product owner configures one: the key is
named by the fingerprint tools/ota2 keygen printed, at configure time and by
extractor-sim --version; a build given the development key says loudly that
it is one, a product key's build does not.

  image_key_build_test.py SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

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

            dev = configure(build, os.path.join(SOURCE, DEV_KEY))
            self.assertEqual(dev.returncode, 0, dev.stderr)
            self.assertRegex(dev.stderr, r"CMake Warning[\s\S]*EXTRACTOR_IMAGE_KEY_PEM is the\s+"
                                         r"DEVELOPMENT key \(sha256:[0-9a-f]{16}\)[\s\S]*"
                                         r"anyone can sign images")


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
