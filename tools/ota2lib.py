"""OTA2 images, the device configuration table (DCT) and the serial-flash
layout, as the host tools read and write them. Written from the formats, not
from the firmware, so each side checks the other."""
import struct
import zlib

# Serial-flash layout.
FLASH_SIZE = 8 * 1024 * 1024
SECTOR = 4096
FACTORY_AREA = 0x008000
SAVED_DCT = 0x208000
DCT_COPY_A = 0x20D000
DCT_COPY_B = 0x211000
EXTRACTOR_AREA = 0x215000
STAGING_AREA = 0x600000
STAGING_SIZE = 0x1F0000
FILE_STORE = 0x7F0000
FILE_STORE_SIZE = 0x10000
SLOT_SIZE = 3500
# The installed application's version: two sectors of 16-byte entries in the
# file store, past the credential slots.
INSTALLED_RECORD = FILE_STORE + 0x4000
INSTALLED_RECORD_SIZE = 2 * SECTOR

# OTA2 image.
HEADER_SIZE = 132
COMPONENT_SIZE = 54
MAX_COMPONENTS = 8
PLATFORM = b"SENSOR_HW25_EVAL"
MAGIC = b"OTAimage"
COMPONENT_DCT = 2
STATUS_NAMES = {0: "invalid", 1: "download in progress", 2: "download FAILED",
                4: "download complete", 5: "valid", 6: "extract on boot", 7: "extracted!"}
COMPRESSION_NAMES = {0: "none", 1: "LZW", 2: "GZIP", 3: "BZ2"}

# Header fields in order: (name, struct code) -- big-endian in the image.
HEADER_FIELDS = [("ota_version", "H"), ("software_major", "H"), ("software_minor", "H"),
                 ("platform", "32s"), ("status", "H"), ("bytes_received", "I"),
                 ("magic_string", "8s"), ("header_crc", "I"), ("sign_type", "H"),
                 ("secure_signature", "64s"), ("image_size", "I"), ("component_count", "H"),
                 ("data_start", "I")]
COMPONENT_FIELDS = [("type", "B"), ("comp", "B"), ("crc", "I"), ("src_off", "I"),
                    ("src_size", "I"), ("dest", "I"), ("dst_size", "I"), ("name", "32s")]


def _fmt(fields, order):
    return order + "".join(code for _, code in fields)


def pack(fields, values, order):
    return struct.pack(_fmt(fields, order), *(values[name] for name, _ in fields))


def unpack(fields, data, order):
    return dict(zip((name for name, _ in fields), struct.unpack(_fmt(fields, order), data)))


def crc(data, value=0xFFFFFFFF):
    """CRC-32 (reflected 0xEDB88320), no final complement, chainable."""
    return ~zlib.crc32(data, ~value & 0xFFFFFFFF) & 0xFFFFFFFF


def header_crc(header, components, factory):
    """The header CRC: header in little-endian order with the CRC (and, for
    any image but the factory-reset one, status and bytes received) zeroed,
    then every component header in little-endian order."""
    h = dict(header, header_crc=0)
    if not factory:
        h.update(status=0, bytes_received=0)
    value = crc(pack(HEADER_FIELDS, h, "<"))
    for c in components:
        value = crc(pack(COMPONENT_FIELDS, c, "<"), value)
    return value


FACTORY_AREA_SIZE = SAVED_DCT - FACTORY_AREA
# What an update may not write over (the DCT component aside, which goes to
# the DCT copy that is not current), in the device's words.
KEPT_AREAS = [(0, FACTORY_AREA, "the boot loader area"),
              (FACTORY_AREA, SAVED_DCT, "the factory area"),
              (SAVED_DCT, DCT_COPY_A, "the Saved DCT"),
              (DCT_COPY_A, EXTRACTOR_AREA, "a DCT copy"),
              (STAGING_AREA, STAGING_AREA + STAGING_SIZE, "the staging area"),
              (FILE_STORE, FILE_STORE + FILE_STORE_SIZE, "the file store")]


# The room the device keeps for its extractor at EXTRACTOR_AREA at the least;
# a factory image may give its extractor more.
EXTRACTOR_ROOM = 0x10000


def extractor_room_of(components):
    """The room of the table's extractor component (dest EXTRACTOR_AREA), 0
    when it has none."""
    room = 0
    for c in components:
        if c["type"] != COMPONENT_DCT and c["dest"] == EXTRACTOR_AREA:
            room = c["dst_size"]
    return room


def component_refusal(components, extractor_room=EXTRACTOR_ROOM):
    """Why the device refuses the component table, or None: the rules of
    its validation, in its order and words. The extractor's own component
    is the one for EXTRACTOR_AREA; the extractor area's room is what the
    device knows (extractor_room: EXTRACTOR_ROOM, or a factory image's
    extractor room when larger), never what an update claims."""
    def overlaps(a, b, c, d):
        return a < d and c < b

    def destination(c):
        if c["type"] == COMPONENT_DCT:
            return c["dest"], c["dest"]
        return c["dest"], c["dest"] + c["src_size"]

    extractor_end = EXTRACTOR_AREA + extractor_room
    dct_seen = False
    for i, c in enumerate(components):
        if c["comp"] != 0:
            name = COMPRESSION_NAMES.get(c["comp"], "UNDEFINED").upper()
            return f"component {i} {name} compression unsupported"
        if c["type"] == COMPONENT_DCT:
            if dct_seen:
                return f"component {i} is a second DCT"
            dct_seen = True
            if c["src_size"] != DCT_SIZE:
                return f"component {i} DCT is not {DCT_SIZE} bytes"
            if c["dest"] not in (DCT_COPY_A, DCT_COPY_B):
                return f"component {i} DCT not at a DCT copy"
            continue
        start, end = destination(c)
        if start == end:
            continue
        if end > FLASH_SIZE:
            return f"component {i} reaches past the chip"
        for a, b, name in KEPT_AREAS:
            if overlaps(start, end, a, b):
                return f"component {i} reaches {name}"
        if c["dest"] != EXTRACTOR_AREA and overlaps(start, end, EXTRACTOR_AREA, extractor_end):
            return f"component {i} reaches the extractor area"
        for k in range(i):
            if overlaps(start, end, *destination(components[k])):
                return f"component {i} overlaps component {k}"
    return None


def parse_image(data):
    """Header and component headers of an image (as many as fit)."""
    if len(data) < HEADER_SIZE:
        raise ValueError(f"{len(data)} bytes: shorter than the {HEADER_SIZE}-byte header")
    header = unpack(HEADER_FIELDS, data[:HEADER_SIZE], ">")
    components = []
    for i in range(min(header["component_count"], MAX_COMPONENTS)):
        at = HEADER_SIZE + COMPONENT_SIZE * i
        if at + COMPONENT_SIZE > len(data):
            break
        components.append(unpack(COMPONENT_FIELDS, data[at:at + COMPONENT_SIZE], ">"))
    return header, components


def text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


# DCT: two 16 KiB copies; layout as the simulated platform keeps it.
DCT_SIZE = 0x4000
DCT_WRITING = 8
DCT_BOOT_TABLE = 0x0100
DCT_WIFI = 0x0400
DCT_SOFTAP = DCT_WIFI + 0x260
DCT_BOOT_RECORD = 0x1F24
DCT_VERSION = 0x1F28
DCT_CRC = 0x1F30
DCT_INITIALISED = 0x1F34
DCT_FORMAT_VERSION = 900
BOOT_TYPE_NAMES = {1: "idle", 2: "extract factory", 3: "extract staged", 4: "SoftAP update",
                   6: "factory done", 7: "staged done", 8: "factory in progress",
                   9: "staged in progress"}


def installed_version(flash):
    """The installed-version record of a flash image: (major, minor), "unknown"
    (an extraction began and did not record its end) or None (nothing
    recorded). An entry counts when its commit mark (byte 15) is 0x00, bytes
    13-14 are erased, its sequence number (bytes 0-3) is not 0xFFFFFFFF and
    the CRC (bytes 9-12) of bytes 0-8 matches; the highest sequence number
    wins."""
    best = None
    area = flash[INSTALLED_RECORD:INSTALLED_RECORD + INSTALLED_RECORD_SIZE]
    for at in range(0, len(area), 16):
        slot = area[at:at + 16]
        if slot[15] != 0 or slot[13:15] != b"\xff\xff" or slot[:4] == b"\xff" * 4 \
                or slot[8] not in (0, 1):
            continue
        if crc(slot[:9]) != struct.unpack(">I", slot[9:13])[0]:
            continue
        seq, major, minor = struct.unpack(">IHH", slot[:8])
        if best is None or seq > best[0]:
            best = (seq, (major, minor) if slot[8] == 1 else "unknown")
    return None if best is None else best[1]


def dct_crc(copy):
    body = bytearray(copy)
    body[DCT_WRITING] = 0
    body[DCT_CRC:DCT_CRC + 4] = b"\0\0\0\0"
    return crc(bytes(body))


def dct_valid(copy):
    if copy[DCT_WRITING] != 0:
        return False
    word = struct.unpack_from("<I", copy, DCT_CRC)[0]
    if word == 0 and copy[DCT_INITIALISED] == 1:
        return True
    return word == dct_crc(copy)


def dct_sequence(copy):
    return struct.unpack_from("<I", copy, 0)[0]


def dct_current(a, b):
    """'A', 'B' or None, by the platform's rule: the valid copy; of two valid
    ones the one committed by an extraction (CRC word 0) if only one is, else
    the higher sequence (A when equal)."""
    va, vb = dct_valid(a), dct_valid(b)
    if not va and not vb:
        return None
    if va != vb:
        return "A" if va else "B"
    ca = struct.unpack_from("<I", a, DCT_CRC)[0] == 0
    cb = struct.unpack_from("<I", b, DCT_CRC)[0] == 0
    if ca != cb:
        return "A" if ca else "B"
    newer = (dct_sequence(b) - dct_sequence(a)) & 0xFFFFFFFF
    return "B" if 0 < newer < 0x80000000 else "A"


SOFTAP_SECURITY = 36     # in the soft-AP record: u32, 0 open, 1 WPA2 personal
SOFTAP_CHANNEL = 40
SOFTAP_PASSPHRASE = 41   # length byte, then up to 64 bytes


def make_dct(boot_type=1, slot=5, ssid=b"", sequence=1, committed_form=False, passphrase=b""):
    """A whole DCT copy. committed_form: CRC word 0 with the initialised byte
    1, as a DCT component of an update image carries it."""
    copy = bytearray(DCT_SIZE)
    struct.pack_into("<I", copy, 0, sequence)
    copy[DCT_BOOT_TABLE] = slot
    copy[DCT_BOOT_TABLE + 1] = 0
    copy[DCT_SOFTAP] = len(ssid)
    copy[DCT_SOFTAP + 1:DCT_SOFTAP + 1 + len(ssid)] = ssid
    if passphrase:
        struct.pack_into("<I", copy, DCT_SOFTAP + SOFTAP_SECURITY, 1)
        copy[DCT_SOFTAP + SOFTAP_CHANNEL] = 6
        copy[DCT_SOFTAP + SOFTAP_PASSPHRASE] = len(passphrase)
        copy[DCT_SOFTAP + SOFTAP_PASSPHRASE + 1:DCT_SOFTAP + SOFTAP_PASSPHRASE + 1 + len(passphrase)] = passphrase
    struct.pack_into("<HBB", copy, DCT_BOOT_RECORD, 0, boot_type, 0)
    struct.pack_into("<I", copy, DCT_VERSION, DCT_FORMAT_VERSION)
    copy[DCT_INITIALISED] = 1
    if not committed_form:
        struct.pack_into("<I", copy, DCT_CRC, dct_crc(copy))
    return bytes(copy)


# Signed images. sign_type 1: ECDSA P-256 over the SHA-256 of the whole image
# (image_size bytes) with these header fields read as zero: status,
# bytes_received, header_crc, secure_signature. The signature is r || s,
# 32 bytes each, big-endian, in secure_signature.
SIGN_NONE = 0
SIGN_ECDSA_P256 = 1
SIGN_TYPE_NAMES = {SIGN_NONE: "none", SIGN_ECDSA_P256: "ECDSA P-256 / SHA-256"}
UNSIGNED_RANGES = [(38, 40), (40, 44), (52, 56), (58, 122)]  # [start, end) in the header


def signed_bytes(data):
    """What the signature covers."""
    header, _ = parse_image(data)
    body = bytearray(data[:header["image_size"]])
    if len(body) != header["image_size"]:
        raise ValueError(f"{len(data)} bytes, shorter than its image size {header['image_size']}")
    for start, end in UNSIGNED_RANGES:
        body[start:end] = bytes(end - start)
    return bytes(body)


def _ec():
    # Imported only where signatures are made or checked.
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, utils
    return hashes, serialization, ec, utils


def load_key(path, private, password=None):
    """A P-256 key from a PEM file; a private key may be protected by a
    password (bytes)."""
    _, serialization, ec, _ = _ec()
    with open(path, "rb") as f:
        pem = f.read()
    try:
        if private:
            key = serialization.load_pem_private_key(pem, password=password)
        else:
            key = serialization.load_pem_public_key(pem)
    except (ValueError, TypeError):
        if private and password is not None:
            raise ValueError(f"{path}: wrong password, or not a PEM private key") from None
        raise ValueError(f"{path}: not a PEM {'private' if private else 'public'} key") from None
    if not isinstance(key, (ec.EllipticCurvePrivateKey, ec.EllipticCurvePublicKey)) or \
            key.curve.name != "secp256r1":
        raise ValueError(f"{path}: not an ECDSA P-256 key")
    return key


def make_key_pair(password=None):
    """A new P-256 key pair as (private PEM, public PEM); the private key
    protected by the password (bytes) when one is given."""
    _, serialization, ec, _ = _ec()
    key = ec.generate_private_key(ec.SECP256R1())
    protection = (serialization.BestAvailableEncryption(password) if password
                  else serialization.NoEncryption())
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                protection)
    return private, public_pem(key)


def public_pem(private_key):
    """The public key of a private key, as PEM."""
    _, serialization, _, _ = _ec()
    return private_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)


def public_der(pem):
    """The DER form (SubjectPublicKeyInfo) of a PEM public key."""
    _, serialization, _, _ = _ec()
    return serialization.load_pem_public_key(pem).public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def key_fingerprint(der):
    """A public key's short name: "sha256:" and the first 8 bytes of the
    SHA-256 of its DER form, in hex (the extractor names its key so)."""
    import hashlib
    return "sha256:" + hashlib.sha256(der).hexdigest()[:16]


def sign_image(data, key):
    """The image signed with the private key: sign_type 1, the signature,
    and the header CRC made again (it covers the signature). The CRC keeps
    its kind (a factory image's covers its status and bytes received)."""
    hashes, _, ec, utils = _ec()
    header, comps = parse_image(data)
    factory = header_crc(header, comps, True) == header["header_crc"] and \
        header_crc(header, comps, False) != header["header_crc"]
    image = bytearray(data)
    struct.pack_into(">H", image, 56, SIGN_ECDSA_P256)
    der = key.sign(signed_bytes(bytes(image)), ec.ECDSA(hashes.SHA256()))
    r, s = utils.decode_dss_signature(der)
    image[58:122] = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    header, comps = parse_image(bytes(image))
    struct.pack_into(">I", image, 52, header_crc(header, comps, factory))
    return bytes(image)


def signature_problem(data, key):
    """None when the image's signature verifies against the public key,
    otherwise why not (the extractor's words)."""
    hashes, _, ec, utils = _ec()
    from cryptography.exceptions import InvalidSignature
    header, _ = parse_image(data)
    if header["sign_type"] == SIGN_NONE:
        return "image not signed"
    if header["sign_type"] != SIGN_ECDSA_P256:
        return "unknown signature type"
    sig = header["secure_signature"]
    der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    try:
        key.verify(der, signed_bytes(data), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return "signature does not verify"
    return None
