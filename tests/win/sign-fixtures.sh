#!/usr/bin/env bash
# Makes the Windows signature tests' fixtures on the build machine, from a real PE built by the
# cross toolchain (tests/win/fixture_main.cpp with PelmoraUpdate.exe's resources):
#   sign-fixtures.sh FIXTURE_EXE OLD_FIXTURE_EXE NEW_FIXTURE_EXE OUT_DIR
# A throwaway PKI made here with openssl (its keys live only in OUT_DIR/pki, inside the build
# folder), and the program signed with osslsigncode in the ways the tests name:
#   root.pem             the trust anchor
#   unsigned.exe         the program as linked
#   good.exe             signed by the publisher, a leaf of the root with code signing
#   timestamped.exe      the same with an RFC 3161 timestamp from a TSA of the root
#   other-publisher.exe  signed by a leaf of the root with another common name
#   rogue-root.exe       signed by a leaf of another root carrying the same root name
#   tampered.exe         good.exe with one byte of its code changed after signing
#   old.exe              OLD_FIXTURE_EXE (an older Pelmora.exe) signed by the publisher
#   new.exe              NEW_FIXTURE_EXE (a newer Pelmora.exe) signed by the publisher
#   发布 1.0/good.exe     good.exe and new.exe in a folder named in Chinese
#   发布 1.0/new.exe
# and for the HTTPS tests, certificates for a server at 127.0.0.1 (keys in OUT_DIR/pki):
#   tls-root.pem         the CA of the HTTPS tests' server
#   tls-server.pem       the server's certificate, from tls-root (pki/tls-server.key)
#   tls-rogue-root.pem   another CA, which nothing the updater trusts names
#   tls-rogue.pem        a server certificate from tls-rogue-root (pki/tls-rogue.key)
#   tls-weak.pem         a server certificate from tls-root with a 1024-bit RSA key
set -euo pipefail
exe=$(realpath "$1")
old_exe=$(realpath "$2")
new_exe=$(realpath "$3")
out=$4
publisher="Pelmora Test Publisher"

rm -rf "$out"
mkdir -p "$out/pki"
out=$(realpath "$out")
cd "$out/pki"

cat >ext.cnf <<'CNF'
[ codesign ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ tsa ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
[ tls ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
CNF

serial=1000
root() {  # NAME SUBJECT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
    -out "$1.pem" -subj "$2" -days 3650 -addext "basicConstraints=critical,CA:true" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() {  # NAME SUBJECT ISSUER EXTENSIONS [KEY]
  serial=$((serial + 1))
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
  if [ -n "${5:-}" ]; then key=(-newkey "$5"); fi
  openssl req -new "${key[@]}" -nodes -keyout "$1.key" \
    -out "$1.csr" -subj "$2" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "$serial" \
    -days 3650 -extfile ext.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
}
sign() {  # OUT CERTIFICATES KEY [osslsigncode options...]
  local target=$1 certs=$2 key=$3
  shift 3
  osslsigncode sign -certs "$certs" -key "$key" -h sha256 "$@" -in "${input:-$exe}" \
    -out "$target" >/dev/null
}

root root "/CN=Pelmora Test Root"
root rogue-root "/CN=Pelmora Test Root"
leaf publisher "/CN=$publisher" root codesign
leaf other-publisher "/CN=Someone Else" root codesign
leaf rogue-leaf "/CN=$publisher" rogue-root codesign
leaf tsa "/CN=Pelmora Test TSA" root tsa
cat rogue-leaf.pem rogue-root.pem >rogue-chain.pem

cp root.pem "$out/root.pem"
cp "$exe" "$out/unsigned.exe"
sign "$out/good.exe" publisher.pem publisher.key
sign "$out/timestamped.exe" publisher.pem publisher.key -TSA-certs tsa.pem -TSA-key tsa.key
sign "$out/other-publisher.exe" other-publisher.pem other-publisher.key
sign "$out/rogue-root.exe" rogue-chain.pem rogue-leaf.key
input=$old_exe sign "$out/old.exe" publisher.pem publisher.key
input=$new_exe sign "$out/new.exe" publisher.pem publisher.key

# One byte well inside the code (.text) changes after signing.
cp "$out/good.exe" "$out/tampered.exe"
text=$(x86_64-w64-mingw32-objdump -h "$exe" | awk '$2 == ".text" { print $6 }')
offset=$((0x$text + 0x40))
byte=$(od -An -tu1 -j "$offset" -N1 "$out/tampered.exe" | tr -d ' ')
printf "\\$(printf '%03o' $((byte ^ 0xFF)))" |
  dd of="$out/tampered.exe" bs=1 seek="$offset" conv=notrunc status=none

mkdir -p "$out/发布 1.0"
cp "$out/good.exe" "$out/new.exe" "$out/发布 1.0/"

root tls-root "/CN=Pelmora Test TLS Root"
root tls-rogue-root "/CN=Pelmora Test Rogue TLS Root"
leaf tls-server "/CN=127.0.0.1" tls-root tls
leaf tls-rogue "/CN=127.0.0.1" tls-rogue-root tls
leaf tls-weak "/CN=127.0.0.1" tls-root tls rsa:1024
cp tls-root.pem tls-server.pem tls-rogue-root.pem tls-rogue.pem tls-weak.pem "$out/"
