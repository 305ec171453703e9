#!/usr/bin/env bash
# Plants OpenSSL settings the way someone who wants updates to fail, or to pass what they
# shouldn't, would plant them; the Windows tests run under them:
#   hostile-openssl.sh WINEPREFIX OUT_DIR ROGUE_CA PROGRAM...
# OUT_DIR/openssl.cnf breaks every digest (default properties fips=yes, with no FIPS provider
# to give them), allows TLS 1.0 alone and trusts ROGUE_CA; CTest points OPENSSL_CONF at it and
# SSL_CERT_FILE, SSL_CERT_DIR, OPENSSL_MODULES and OPENSSL_ENGINES into OUT_DIR. The same file
# goes into every folder that the PROGRAMs' texts name, and over every .cnf file they name, on
# the prefix's drive C: (a Unix path too, which Windows reads as a folder of the current drive),
# where OpenSSL would look without OPENSSL_CONF; ROGUE_CA goes to every cert.pem and certs
# folder they name, where OpenSSL's default verify paths lead. What they name under System32 goes
# under SysWOW64 too, where a 32-bit program finds it.
set -euo pipefail
prefix=$1
out=$2
rogue=$3
shift 3
drive_c=$prefix/drive_c

rm -rf "$out"
mkdir -p "$out/certs"
cp "$rogue" "$out/rogue.pem"
rogue_hashed=$(openssl x509 -hash -noout -in "$rogue").0
cp "$rogue" "$out/certs/$rogue_hashed"
cat >"$out/openssl.cnf" <<CNF
openssl_conf = hostile

[hostile]
alg_section = algorithms
ssl_conf = tls

[algorithms]
default_properties = fips=yes

[tls]
system_default = tls_defaults

[tls_defaults]
MinProtocol = TLSv1
MaxProtocol = TLSv1
VerifyCAFile = Z:${out//\//\\}\\rogue.pem
CNF

# DIR COMPONENT...: the path below DIR, each component matching an existing name whatever its
# letter case, as Windows matches names.
resolve() {
  local dir=$1 part match
  shift
  for part in "$@"; do
    match=$(find "$dir" -mindepth 1 -maxdepth 1 -iname "$part" -print -quit 2>/dev/null || true)
    dir=${match:-$dir/$part}
  done
  echo "$dir"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for program in "$@"; do
  x86_64-w64-mingw32-strip -o "$work/program" "$program"
  strings -a "$work/program"
done | grep -E '^([A-Za-z]:)?(/[A-Za-z][A-Za-z0-9._+-]*){2,}/?$' | sort -u >"$work/paths"

# PLACE: plants what OpenSSL would read at PLACE, a path it names.
plant() {
  local place=$1 name=${1##*/}
  case ${name,,} in
    *.cnf) mkdir -p "$(dirname "$place")" && cp "$out/openssl.cnf" "$place" ;;
    cert.pem) mkdir -p "$(dirname "$place")" && cp "$rogue" "$place" ;;
    certs) mkdir -p "$place" && cp "$rogue" "$place/$rogue_hashed" ;;
    *.*) return 1 ;;  # a file OpenSSL doesn't read
    *) mkdir -p "$place" && cp "$out/openssl.cnf" "$place/openssl.cnf" ;;
  esac
}

while read -r path; do
  case $path in
    [Cc]:/*) rest=${path:3} ;;
    /*) rest=${path:1} ;;
    *) continue ;;  # another drive: nothing of the prefix
  esac
  IFS=/ read -r -a parts <<<"${rest%/}"
  plant "$(resolve "$drive_c" "${parts[@]}")" || continue
  # A 32-bit program on 64-bit Windows reads System32 as SysWOW64.
  if [ "${#parts[@]}" -gt 2 ] && [ "${parts[0],,}" = windows ] && [ "${parts[1],,}" = system32 ]; then
    plant "$(resolve "$drive_c" windows syswow64 "${parts[@]:2}")"
  fi
  echo "planted at $path"
done <"$work/paths"
