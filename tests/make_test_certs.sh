#!/bin/sh
# Certificates the HTTPS tests need beside the development set, made at
# build time: a server certificate for the right host from another CA, and
# one from the development CA for another host. EC keys, so it is quick.
#   make_test_certs.sh DEV_CERTS_DIR OUT_DIR
set -eu
DEV="$(cd "$1" && pwd)"
OUT="$2"
HOST=api.presence.test
mkdir -p "$OUT"
cd "$OUT"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
# leaf NAME CA_CERT CA_KEY HOST
leaf() {
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$4" -out "$1.csr"
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2" -CAkey "$3" -set_serial "0x$(openssl rand -hex 8)" \
    -sha256 -days 36500 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
key other-ca.key
openssl req -x509 -new -key other-ca.key -sha256 -days 36500 -subj "/CN=Some other CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -out other-ca.pem
leaf other-ca-server other-ca.pem other-ca.key "$HOST"
leaf other-host "$DEV/dev-ca.pem" "$DEV/dev-ca.key" other-host.test
