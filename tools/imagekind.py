"""What kind of OTA2 image a file holds, read from its header, for the tools
that put images on a device (tools/flash, tools/service).

The two kinds differ in what their header CRC covers: a factory-reset image
is written whole, so its status and bytes-received count are in the CRC; an
update image travels to the device, which sets those two fields itself, so
its CRC leaves them out (zeroed). Whichever form matches the stored CRC
names the kind. An update image with status 0 and no bytes received matches
both forms; it is taken as an update image (a factory-reset image always
counts its whole size as received).
"""
import toolcli
import ota2lib as o

FACTORY = "a factory-reset image"
UPDATE = "an update image"


def image_kind(data, name):
    """FACTORY or UPDATE for the image bytes `data` of file `name`; a file that
    is not an OTA2 image, or whose header CRC matches neither form, is a
    ToolError with the wrong-kind code."""
    if len(data) < o.HEADER_SIZE or data[44:52] != o.MAGIC:
        raise toolcli.ToolError(f"{name}: not an OTA2 image (no OTAimage header)",
                                toolcli.EXIT_BAD_FILE)
    header, components = o.parse_image(data)
    stored = header["header_crc"]
    if o.header_crc(header, components, factory=False) == stored:
        return UPDATE
    if o.header_crc(header, components, factory=True) == stored:
        return FACTORY
    raise toolcli.ToolError(f"{name}: the header CRC matches neither a factory-reset nor an "
                            "update image (a damaged header?)", toolcli.EXIT_BAD_FILE)


def require_kind(data, name, wanted):
    """Refuses an image of the other kind, with what to use instead."""
    kind = image_kind(data, name)
    if kind != wanted:
        hint = ("tools/ota2 create without --factory makes an update image" if wanted == UPDATE
                else "tools/ota2 create --factory makes a factory-reset image")
        raise toolcli.ToolError(f"{name}: {kind}, not {wanted} ({hint})",
                                toolcli.EXIT_BAD_FILE)
