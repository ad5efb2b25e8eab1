#!/bin/sh
# The host tools against the simulator: an image made by tools/ota2 is
# provisioned with tools/flash, extracted by extractor-sim, and the result
# inspected with tools/flash. Arguments: tools directory, extractor-sim, work
# directory.
set -eu
TOOLS=$1
SIM=$2
WORK=$3
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"
fail() { echo "FAILED: $*" >&2; exit 1; }

head -c 9000 /dev/urandom > app.bin
head -c 3000 /dev/urandom > ext.bin
head -c 5000 /dev/urandom > app2.bin
"$TOOLS/ota2" dct dct.bin --ssid Factory >/dev/null
"$TOOLS/ota2" dct dct2.bin --ssid Staged >/dev/null
"$TOOLS/ota2" create factory.img --factory -c dct 2 0 0x20D000 16384 dct.bin \
  -c app 1 0 0x300000 0x100000 app.bin -c extractor 1 0 0x215000 0x10000 ext.bin >/dev/null
"$TOOLS/ota2" create staged.img -c dct 2 0 0x20D000 16384 dct2.bin \
  -c app 1 0 0x300000 0x100000 app2.bin >/dev/null

# Each side checks the other: the factory image's CRC covers its status.
"$TOOLS/ota2" verify --factory factory.img | grep -q "factory.img: ok" || fail "verify factory"
if "$TOOLS/ota2" verify factory.img > out.txt; then fail "a factory image verified as staged"; fi
grep -q "header CRC" out.txt || fail "no header CRC report"
cp staged.img broken.img
printf '\001' | dd of=broken.img bs=1 seek=1000 conv=notrunc 2>/dev/null
if "$TOOLS/ota2" verify broken.img > out.txt; then fail "a changed component verified"; fi
grep -qx "broken.img: component 0 data CRC mismatch" out.txt || fail "no data CRC report"
"$TOOLS/ota2" info staged.img | grep -q "to 0x300000, room 1048576 bytes" || fail "info"

# Signing: a key pair of its own, never written over; the signature covers
# all but the fields the device rewrites; verify and info check it.
"$TOOLS/ota2" keygen sign.pem sign.pub.pem >/dev/null
"$TOOLS/ota2" keygen other.pem other.pub.pem >/dev/null
if "$TOOLS/ota2" keygen sign.pem new.pub.pem 2> err.txt; then fail "keygen wrote over a key"; fi
grep -q "^ota2: sign.pem exists" err.txt || fail "keygen's refusal: $(cat err.txt)"
[ ! -e new.pub.pem ] || fail "keygen wrote half a pair"
"$TOOLS/ota2" sign staged.img --key sign.pem -o signed.img >/dev/null
"$TOOLS/ota2" verify signed.img --key sign.pub.pem | grep -qx "signed.img: ok" || fail "verify signed"
"$TOOLS/ota2" verify signed.img | grep -qx "signed.img: ok" || fail "the signed image's CRCs"
"$TOOLS/ota2" info signed.img --key sign.pub.pem > out.txt
grep -q "sign_type: 1 (ECDSA P-256 / SHA-256)" out.txt || fail "info: sign_type"
grep -q "signature: verifies" out.txt || fail "info: signature"
checks() {  # image, key, expected line of verify
  if "$TOOLS/ota2" verify "$1" --key "$2" > out.txt; then fail "verified: $3"; fi
  grep -qx "$1: $3" out.txt || fail "verify's report: $3: $(cat out.txt)"
}
checks signed.img other.pub.pem "signature does not verify"
checks staged.img sign.pub.pem "image not signed"
cp signed.img status.img
printf '\007' | dd of=status.img bs=1 seek=39 conv=notrunc 2>/dev/null  # status, not signed
"$TOOLS/ota2" verify status.img --key sign.pub.pem | grep -qx "status.img: ok" || fail "status is signed"
cp signed.img minor.img
printf '\011' | dd of=minor.img bs=1 seek=5 conv=notrunc 2>/dev/null  # software_minor
"$TOOLS/ota2" info minor.img --key sign.pub.pem | grep -q "signature: signature does not verify" ||
  fail "info took a changed version"
if "$TOOLS/ota2" sign staged.img --key sign.pub.pem 2> err.txt; then fail "signed with a public key"; fi
grep -qx "ota2: sign.pub.pem: not a PEM private key" err.txt || fail "sign's refusal: $(cat err.txt)"
if "$TOOLS/ota2" verify signed.img --key app.bin 2> err.txt; then fail "verified with no key"; fi
grep -qx "ota2: app.bin: not a PEM public key" err.txt || fail "verify's key refusal: $(cat err.txt)"
if "$TOOLS/ota2" sign broken.img --key sign.pem 2> err.txt; then fail "signed a broken image"; fi
grep -q "^ota2: broken.img: .*; not signed" err.txt || fail "sign's image refusal: $(cat err.txt)"

# Where a component may go: create refuses what the device would refuse,
# before writing anything, and verify names the rule an image breaks.
refused() {  # expected message, then the create arguments
  want=$1
  shift
  if "$TOOLS/ota2" create bad.img "$@" > /dev/null 2> err.txt; then fail "create took: $want"; fi
  grep -qx "ota2: $want" err.txt || fail "create's refusal: $want: $(cat err.txt)"
  [ ! -e bad.img ] || fail "create wrote a refused image: $want"
}
refused "component 0 reaches the factory area" -c app 1 0 0x8000 0x100000 app2.bin
refused "component 0 reaches a DCT copy" -c app 1 0 0x211000 0x100000 app2.bin
refused "component 1 reaches the staging area" -c dct 2 0 0x20D000 16384 dct2.bin -c app 1 0 0x5FF000 0x2000 app2.bin
refused "component 0 reaches the file store" -c app 1 0 0x7F0000 0x2000 app2.bin
refused "component 0 reaches past the chip" -c app 1 0 0x7FFFFF 0x2000 app2.bin
refused "component 1 overlaps component 0" -c app 1 0 0x300000 0x10000 app2.bin -c res 1 0 0x301000 0x1000 ext.bin
refused "component 1 reaches the extractor area" -c extractor 1 0 0x215000 0x10000 ext.bin -c app 1 0 0x220000 0x2000 app2.bin
cat dct2.bin dct2.bin > two-dcts.bin
refused "component 0 DCT is not 16384 bytes" -c dct 2 0 0x20D000 32768 two-dcts.bin
refused "component 0 larger than its room" -c app 1 0 0x300000 100 app2.bin
# An image another tool made, self-consistent but aimed at the staging area.
python3 - "$TOOLS" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import ota2lib as o
data = bytearray(open("staged.img", "rb").read())
h, comps = o.parse_image(bytes(data))
comps[1]["dest"] = o.STAGING_AREA + 0x1000
h["header_crc"] = o.header_crc(h, comps, False)
data[:o.HEADER_SIZE] = o.pack(o.HEADER_FIELDS, h, ">")
at = o.HEADER_SIZE + o.COMPONENT_SIZE
data[at:at + o.COMPONENT_SIZE] = o.pack(o.COMPONENT_FIELDS, comps[1], ">")
open("aimed.img", "wb").write(bytes(data))
PY
if "$TOOLS/ota2" verify aimed.img > out.txt; then fail "verify took a component for the staging area"; fi
grep -qx "aimed.img: component 1 reaches the staging area" out.txt || fail "verify's refusal: $(cat out.txt)"

# The simulator's own command line: the usage line and the reason; a new
# device is announced, and one without a DCT points to its provisioning.
if "$SIM" --state dev --bogus 2> err.txt; then fail "an unknown option was taken"; fi
[ "$(wc -l < err.txt)" -eq 2 ] || fail "a usage error is two lines: $(cat err.txt)"
head -n 1 err.txt | grep -q "^usage: extractor-sim --state DIR" || fail "no usage line"
grep -qx "extractor-sim: unknown option '--bogus'" err.txt || fail "no reason for a bad option"
"$SIM" --version | grep -Eqx "extractor-sim [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+" || fail "version"
if "$SIM" --state blank --no-trace > /dev/null 2> err.txt; then fail "a device with no DCT settled"; fi
grep -q "^extractor-sim: blank does not exist yet: a new device" err.txt || fail "new device not announced"
tail -n 1 err.txt | grep -q "no valid DCT; provision it with tools/flash blank put-factory IMAGE" ||
  fail "no pointer to put-factory: $(cat err.txt)"
"$SIM" --state blank --no-trace > /dev/null 2> err.txt || true
if grep -q "does not exist yet" err.txt; then fail "an existing device announced as new"; fi

# A factory image that cannot be extracted: the extractor offers the service
# exchange for ever. With nobody on the line in virtual time the run stops
# after a few rounds, says why and fails.
cp factory.img torn.img
printf '\001' | dd of=torn.img bs=1 seek=1000 conv=notrunc 2>/dev/null
"$TOOLS/flash" torn put-factory torn.img >/dev/null
if "$SIM" --state torn --no-trace > console.txt 2> err.txt; then fail "the unattended run succeeded"; fi
[ "$(grep -c "Factory Reset not possible" console.txt)" -eq 3 ] || fail "not three rounds: $(cat console.txt)"
grep -q "^boot 1: .*stopped: nobody answers the service exchange" err.txt || fail "no boot summary"
grep -q "^extractor-sim: an extraction failed; --diagnostics shows" err.txt || fail "no --diagnostics pointer"
tail -n 1 err.txt | grep -q "^extractor-sim: stopped: the extractor waits for the service tool" ||
  fail "no reason for the stop: $(cat err.txt)"
"$SIM" --state torn --no-trace --diagnostics > /dev/null 2> err.txt || true
if grep -q "diagnostics shows" err.txt; then fail "--diagnostics pointed to itself"; fi
# A simulated exchange that never stores firmware repeats at no cost in time.
if "$SIM" --state torn --no-trace --boots 1 --exchange 0,0 > /dev/null 2> err.txt; then fail "exchange run"; fi
tail -n 1 err.txt | grep -q "^extractor-sim: stopped:" || fail "a simulated exchange ran on: $(cat err.txt)"

# A new device: the first boot extracts the factory image.
"$TOOLS/flash" dev put-factory factory.img >/dev/null
"$SIM" --state dev --no-trace > console.txt 2> boots.txt || fail "factory boot"
grep -q "Extract the Factory Reset!" console.txt || fail "no factory reset"
grep -q "application slot 5 starts" boots.txt || fail "did not settle"
cmp -n 9000 -i 0:$((0x300000)) app.bin dev/flash.bin || fail "factory app not in place"
"$TOOLS/flash" dev installed | grep -q "^installed software: 1.0 " || fail "factory version not recorded"
"$TOOLS/flash" dev dct > dct.txt
grep -q "boot_type 6 (factory done)" dct.txt || fail "record after the factory reset"
grep -q "AP name 'Factory'" dct.txt || fail "factory DCT not current"
"$TOOLS/flash" dev dct --json | python3 -c '
import json, sys
doc = json.load(sys.stdin)
cur = [c for c in doc["copies"] if c["state"] == "current"]
assert len(cur) == 1 and cur[0]["name"] == "copy " + doc["current"], doc
assert cur[0]["boot_record"]["boot_type"] == 6 and cur[0]["ap_name"] == "Factory", cur' ||
  fail "dct --json after the factory reset"

# A staged update, cut short by a power loss and finished at the next boot.
"$TOOLS/flash" dev put-staged staged.img >/dev/null
"$SIM" --state dev --no-trace --boot-type 3 --cut-at 30 --cut-seed 7 > /dev/null 2> boots.txt ||
  fail "cut run"
grep -q "power cut at flash operation 30" boots.txt || fail "no power cut"
"$SIM" --state dev --no-trace > /dev/null 2> boots.txt || fail "boot after the cut"
grep -q "application slot 5 starts" boots.txt || fail "did not settle after the cut"
cmp -n 5000 -i 0:$((0x300000)) app2.bin dev/flash.bin || fail "staged app not in place"
"$TOOLS/flash" dev dct > dct.txt
grep -q "boot_type 7 (staged done)" dct.txt || fail "record after the update"
grep -q "AP name 'Staged'" dct.txt || fail "staged DCT not current"
"$TOOLS/flash" dev slot 1 | grep -q "no file" || fail "slot"

# A serial download by the stand-in service tool, then a SoftAP upload by the
# stand-in page (the downloaded DCT gives the access point its passphrase).
head -c 7000 /dev/urandom > app3.bin
"$TOOLS/ota2" dct dct3.bin --ssid Field --passphrase field-pass >/dev/null
"$TOOLS/ota2" create serial.img -c dct 2 0 0x20D000 16384 dct3.bin \
  -c app 1 0 0x300000 0x100000 app3.bin >/dev/null
"$SIM" --state dev --no-trace --boot-type 4 --serial-download serial.img > console.txt 2> boots.txt ||
  fail "serial download"
cmp -n 7000 -i 0:$((0x300000)) app3.bin dev/flash.bin || fail "downloaded app not in place"
"$SIM" --state dev --no-trace --boot-type 4 --upload staged.img > console.txt 2> boots.txt ||
  fail "upload"
grep -q "SoftAP start, AP name: Field" console.txt || fail "no SoftAP"
cmp -n 5000 -i 0:$((0x300000)) app2.bin dev/flash.bin || fail "uploaded app not in place"
# A read that fails: the firmware's own error path runs (one of the first
# reads of the run is the boot record's).
for n in 1 2 3 4 5 6; do
  "$SIM" --state dev --no-trace --boot-type 3 --boots 1 --flash-fault read $n > console.txt 2>&1 ||
    true
  grep -q "DCT Read failed" console.txt && break
done
grep -q "DCT Read failed" console.txt || fail "the read fault did not reach the firmware"
if "$SIM" --state dev --flash-fault write,1 2> err.txt; then fail "an unknown fault kind was taken"; fi
grep -q "^extractor-sim: --flash-fault takes" err.txt || fail "no message for a bad fault"

# Wear: what the runs erased, one line a sector, most erased first.
"$TOOLS/flash" dev wear > wear.txt
grep -q "^0x300000 [1-9]" wear.txt || fail "the application's first sector has no wear"
sort -k2,2nr -s wear.txt | cmp -s - wear.txt || fail "wear not most erased first"
mkdir worn
python3 -c '
import struct, sys
c = [0] * 2048
c[2], c[0x600], c[0x7FF] = 5, 70000, 5
sys.stdout.buffer.write(struct.pack("<2048I", *c))' > worn/flash.bin.wear
"$TOOLS/flash" worn wear > wear.txt
printf '0x600000 70000\n0x002000 5\n0x7ff000 5\n' | cmp -s - wear.txt || fail "wear listing"
head -c 100 /dev/zero > worn/flash.bin.wear
if "$TOOLS/flash" worn wear 2> err.txt; then fail "a broken wear record was listed"; fi
grep -q "^flash: .* is not a wear record" err.txt || fail "no message for a broken wear record"
# The device refuses the same image before it writes anything, and goes on
# with the application it has.
"$TOOLS/flash" dev put-staged aimed.img >/dev/null
cp dev/flash.bin before.bin
"$SIM" --state dev --no-trace --boot-type 3 > console.txt 2> boots.txt || fail "refused update run"
grep -q "Staged image refused: component 1 reaches the staging area" console.txt || fail "no refusal on the console"
grep -q "application slot 5 starts" boots.txt || fail "did not settle after the refusal"
cmp -n 5000 -i 0:$((0x300000)) app2.bin dev/flash.bin || fail "the application changed"
cmp -n $((0x200000)) -i $((0x8000)):$((0x8000)) before.bin dev/flash.bin || fail "the factory image changed"
cmp -n $((0x4000)) -i $((0x208000)):$((0x208000)) before.bin dev/flash.bin || fail "the Saved DCT changed"
"$TOOLS/flash" dev dct | grep -q "AP name 'Staged'" || fail "the DCT changed"
# An upload refused at its end leaves the record as the last extraction left it.
"$TOOLS/ota2" create v3.img --version 3.4 -c dct 2 0 0x20D000 16384 dct3.bin \
  -c app 1 0 0x300000 0x100000 app3.bin >/dev/null
"$TOOLS/flash" dev put-staged v3.img >/dev/null
"$SIM" --state dev --no-trace --boot-type 3 > /dev/null 2> boots.txt || fail "update to 3.4"
head -c 20000 v3.img > short.img
"$SIM" --state dev --no-trace --boot-type 4 --upload short.img > console.txt 2> boots.txt || true
grep -q "Transfer failed: the image is incomplete" console.txt || fail "short upload not refused"
"$TOOLS/flash" dev installed | grep -q "^installed software: 3.4 " ||
  fail "installed version after a refused upload: $("$TOOLS/flash" dev installed)"
echo ok
