"""Prints the short name of a PEM public key: "sha256:" and the first 8 bytes
of the SHA-256 of its DER form (the PEM's base64 body), as tools/ota2 names
keys. Exit status 1 for a file that holds no PEM block."""
import base64
import binascii
import hashlib
import sys

try:
    with open(sys.argv[1], encoding="ascii") as f:
        parts = f.read().split("-----")
    der = base64.b64decode("".join(parts[2].split()), validate=True)
except (OSError, IndexError, UnicodeDecodeError, binascii.Error, ValueError) as e:
    sys.exit(f"image_key_fingerprint: {sys.argv[1]}: {e}")
print("sha256:" + hashlib.sha256(der).hexdigest()[:16])
