#!/usr/bin/env bash
# The maker's path of the README, taken from the README itself: the blocks marked
# "<!-- maker-path: NAME -->" run as they stand, after the README's settings with the folders,
# the time-stamping authority and pelmora-release pointed at this test's own. It then serves
# the published files with the README's nginx server block on a loopback port and updates an
# older Pelmora.exe through the real window, and checks the build steps the README gives for
# shipping (the configure warning, the stripped install).
#   tst_maker_path.sh SOURCE_DIR BUILD_DIR PELMORA_RELEASE BENCH_UPDATE
# Keys, certificates and servers are made here and live only as long as the run.
# The README's blocks set and use ship, publisher, tsa and the rest through eval.
# shellcheck disable=SC2154,SC2034
set -euo pipefail
src=$(realpath "$1")
build=$(realpath "$2")
release_tool=$(realpath "$3")
bench=$(realpath "$4")
readme=$src/README.md
mingw=x86_64-w64-mingw32

work=$(mktemp -d)
# Every server here is on loopback; a proxy of the environment must not come between.
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
servers=()
cleanup() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "tst_maker_path: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
fail() {
  echo "tst_maker_path: FAIL: $*" >&2
  exit 1
}
for tool in openssl osslsigncode nginx curl python3 "$mingw-gcc" "$mingw-windres" readelf; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    fail "$tool is missing; run bash scripts/install-deps.sh"
done

# The README's configure without PELMORA_UPDATE_HOST, beside the rest (it takes seconds).
cmake -S "$src" -B "$work/configure" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPELMORA_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 &
configure=$!

# The text of the README's block NAME, between the fences that follow its marker.
block() {
  awk -v marker="<!-- maker-path: $1 -->" '
    $0 == marker { armed = 1; next }
    armed == 1 && /^```/ { armed = 2; next }
    armed == 2 && /^```/ { exit }
    armed == 2 { print }' "$readme"
}
# Runs the README's block NAME in this shell, so that what it sets holds for the next.
readme_block() {
  local code
  code=$(block "$1")
  [ -n "$code" ] || fail "README.md has no block marked maker-path: $1"
  echo "-- README: $1" >&2
  eval "$code"
}
# Waits up to 20 s for FILE to be written; else fails with WHAT and the text of LOG.
wait_for_file() {  # FILE WHAT LOG
  for _ in $(seq 200); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  fail "$2 did not start: $(cat "$3" 2>/dev/null)"
}

cd "$src"  # the README's commands run at the top of the clone
HOME=$work readme_block settings
[ "$ship" = "$work/pelmora-ship" ] || fail "the settings put the maker's files in $ship"
docroot=$work/docroot
release=$release_tool

# A time-stamping authority standing in for a public one: its vendor's root, the CA that issues
# its certificates (time stamping only), its certificate, and RFC 3161 replies by `openssl ts`
# over HTTP.
tsa_dir=$work/tsa
mkdir -p "$tsa_dir"
(
  cd "$tsa_dir"
  ec() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout "$1.key" "${@:2}"; }
  ec root -x509 -days 30 -subj "/CN=Vendor Root" -out root.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
  printf '%s\n' "[ca]" "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign" \
    "extendedKeyUsage=timeStamping" "[tsa]" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=critical,timeStamping" >ext.cnf
  ec ca -subj "/CN=Vendor Time Stamping CA" -out ca.csr
  openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30 \
    -extfile ext.cnf -extensions ca -out ca.pem
  ec tsa -subj "/CN=Vendor TSA" -out tsa.csr
  openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 30 \
    -extfile ext.cnf -extensions tsa -out tsa.pem
  printf '%s\n' "[tsa]" "default_tsa = vendor" "[vendor]" "serial = $tsa_dir/serial" \
    "signer_cert = $tsa_dir/tsa.pem" "signer_key = $tsa_dir/tsa.key" "certs = $tsa_dir/ca.pem" \
    "signer_digest = sha256" "default_policy = 1.2.3.4.1" "digests = sha256, sha384, sha512" \
    "ess_cert_id_alg = sha256" >ts.cnf
) >"$work/tsa.log" 2>&1 || fail "the test's time-stamping authority: $(cat "$work/tsa.log")"
python3 - "$tsa_dir" <<'EOF' &
import http.server, os, subprocess, sys
folder = sys.argv[1]
class Reply(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        with open(os.path.join(folder, "query.tsq"), "wb") as f:
            f.write(self.rfile.read(int(self.headers["Content-Length"])))
        subprocess.run(["openssl", "ts", "-reply", "-config", "ts.cnf", "-queryfile", "query.tsq",
                        "-out", "reply.tsr"], cwd=folder, check=True, capture_output=True)
        reply = open(os.path.join(folder, "reply.tsr"), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Reply)
with open(os.path.join(folder, "port.new"), "w") as f:
    f.write(str(server.server_port))
os.rename(os.path.join(folder, "port.new"), os.path.join(folder, "port"))
server.serve_forever()
EOF
servers+=($!)
wait_for_file "$tsa_dir/port" "the test's time-stamping authority" /dev/null
tsa=http://127.0.0.1:$(cat "$tsa_dir/port")/
cp "$tsa_dir/ca.pem" "$ship/keys/tsa-ca.pem"  # as the maker fetches it from the vendor

# 1: the publisher CA, the code-signing certificate, the anchors.
readme_block pki
readme_block anchors

# 3: Pelmora.exe built with the README's version resource, and an older release of it.
block rc >"$work/new.rc"
[ -s "$work/new.rc" ] || fail "README.md has no block marked maker-path: rc"
sed -e 's/1,2,0,0/1,1,0,0/g' -e 's/"1\.2\.0\.0"/"1.1.0.0"/g' "$work/new.rc" >"$work/old.rc"
grep -q '"1.1.0.0"' "$work/old.rc" || fail "the README's .rc is no longer version 1.2.0.0"
printf 'int main(void) { return 0; }\n' >"$work/main.c"
"$mingw-gcc" -c "$work/main.c" -o "$work/main.o"
for which in old new; do
  "$mingw-windres" "$work/$which.rc" -O coff -o "$work/$which.res"
  "$mingw-gcc" "$work/main.o" "$work/$which.res" -o "$work/$which.exe"
done
cp "$work/new.exe" "$ship/Pelmora.exe"
version=$(readme_block version)
[ "$version" = 1.2.0.0 ] || fail "pelmora-release version read '$version' from the README's .rc"

# 4: both releases signed and timestamped.
for which in old new; do
  cp "$work/$which.exe" "$ship/Pelmora.exe"
  readme_block sign
  mv "$ship/Pelmora-signed.exe" "$work/$which-signed.exe"
done
# The timestamp counts only through the anchor of its authority: without it, nothing passes.
if "$release" verify --ca "$ship/keys/ca.pem" --publisher "$publisher" "$work/new-signed.exe" \
  >"$work/verify.log"; then
  fail "a timestamp of an authority outside the anchors passed"
fi
grep -q "timestamp does not verify" "$work/verify.log" || fail "verify said: $(cat "$work/verify.log")"

# 5: published in turn; the older one again is refused.
for which in old new; do
  cp "$work/$which-signed.exe" "$ship/Pelmora-signed.exe"
  readme_block publish
done
cp "$work/old-signed.exe" "$ship/Pelmora-signed.exe"
if (readme_block publish) >/dev/null 2>"$work/publish.log"; then
  fail "publish put 1.1.0.0 over 1.2.0.0"
fi
grep -q "not newer than the published 1.2.0.0" "$work/publish.log" ||
  fail "publish said: $(cat "$work/publish.log")"
[ "$(cat "$docroot/pelmora/versioninfo.asp")" = 1.2.0.0 ] || fail "the published version changed"
cmp -s "$docroot/pelmora/pelmora.exe" "$work/new-signed.exe" || fail "the published file changed"

# 6: nginx with the README's server block, on a loopback port of its own, with Debian's types.
nginx_dir=$work/nginx
mkdir -p "$nginx_dir"
block nginx >"$nginx_dir/server.conf"
if ! grep -q '^    listen 80;$' "$nginx_dir/server.conf" ||
  ! grep -q '^    root /srv/pelmora;' "$nginx_dir/server.conf"; then
  fail "the README's server block changed: adapt this test"
fi
sed -i -e 's/^    listen 80;$/    listen 127.0.0.1:@PORT@;/' \
  -e "s|^    root /srv/pelmora;|    root $docroot;|" "$nginx_dir/server.conf"
{
  echo "daemon off;"
  [ "$(id -u)" != 0 ] || echo "user root root;"  # as root, the worker would be nobody
  echo "worker_processes 1; error_log $nginx_dir/error.log; pid $nginx_dir/nginx.pid;"
  echo "events { worker_connections 16; }"
  echo "http { include /etc/nginx/mime.types; default_type application/octet-stream;"
  echo "  access_log off; client_body_temp_path $nginx_dir/body; proxy_temp_path $nginx_dir/p;"
  echo "  fastcgi_temp_path $nginx_dir/f; uwsgi_temp_path $nginx_dir/u; scgi_temp_path $nginx_dir/s;"
  cat "$nginx_dir/server.conf"
  echo "}"
} >"$nginx_dir/nginx.conf.in"
# The port is bound here and handed to nginx, so that nothing can take it in between.
python3 - "$nginx_dir" "$(command -v nginx || echo /usr/sbin/nginx)" <<'EOF' &
import os, socket, sys
folder, nginx = sys.argv[1:3]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
os.set_inheritable(listener.fileno(), True)
port = str(listener.getsockname()[1])
config = open(os.path.join(folder, "nginx.conf.in")).read().replace("@PORT@", port)
open(os.path.join(folder, "nginx.conf"), "w").write(config)
open(os.path.join(folder, "port"), "w").write(port)
os.environ["NGINX"] = "%d;" % listener.fileno()
os.execv(nginx, [nginx, "-e", os.path.join(folder, "error.log"), "-p", folder + "/",
                 "-c", os.path.join(folder, "nginx.conf")])
EOF
servers+=($!)
wait_for_file "$nginx_dir/nginx.pid" nginx "$nginx_dir/error.log"
server=127.0.0.1:$(cat "$nginx_dir/port")
curl -sS -D "$work/headers" -o "$work/body" "http://$server/pelmora/versioninfo.asp"
grep -qi '^content-type: text/plain' "$work/headers" ||
  fail "versioninfo.asp came as: $(grep -i content-type "$work/headers")"
[ "$(cat "$work/body")" = 1.2.0.0 ] || fail "versioninfo.asp said: $(cat "$work/body")"
# Neither file may come from a cache that didn't ask first.
for file in versioninfo.asp pelmora.exe; do
  curl -sS -I -o /dev/null -D "$work/headers" "http://$server/pelmora/$file"
  grep -qi '^cache-control: no-cache' "$work/headers" ||
    fail "$file came without Cache-Control: no-cache: $(cat "$work/headers")"
  grep -qi '^etag: ' "$work/headers" || fail "$file came without an ETag"
done

# The whole update through the real window, from that server, with the README's anchors (the
# benchmark's one-update mode: PelmoraUpdate with these build settings).
app=$work/app
mkdir -p "$app"
cp "$work/old-signed.exe" "$app/Pelmora.exe"
QT_QPA_PLATFORM=offscreen "$bench" --update "$server" "$app" "$ship/keys/anchors.pem" \
  "$publisher" 0 >"$work/update.log" 2>&1 || fail "the update failed: $(cat "$work/update.log")"
cmp -s "$app/Pelmora.exe" "$work/new-signed.exe" || fail "Pelmora.exe is not the published one"
# 8: what the updater leaves in the folder.
left=$(cd "$app" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[ "$left" = "Pelmora.exe PelmoraUpdate.lock PelmoraUpdate.log " ] || fail "the folder holds: $left"
grep -q "outcome: Pelmora.exe updated from 1.1.0.0 to 1.2.0.0" "$app/PelmoraUpdate.log" ||
  fail "the log says: $(cat "$app/PelmoraUpdate.log")"

# 2: the shipping build's install is stripped and names no folder of the build machine.
cmake --install "$build" --prefix "$work/dist" --strip >"$work/install.log" ||
  fail "cmake --install: $(cat "$work/install.log")"
for program in PelmoraUpdate pelmora-release; do
  file=$work/dist/bin/$program
  [ -x "$file" ] || fail "the install has no $program"
  ! readelf -S "$file" | grep -q '\.debug_' || fail "$program carries debug information"
  # (Sanitizer instrumentation records its source files wherever the build is.)
  if ! grep -q '^PELMORA_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    ! grep -q -a -F -e "$src/" -e "$build/" "$file" || fail "$program names the build folders"
  fi
done
wait "$configure" || fail "the configure failed: $(cat "$work/configure.log")"
grep -q "PELMORA_UPDATE_HOST is the demo's server" "$work/configure.log" ||
  fail "a configure without PELMORA_UPDATE_HOST gave no warning"
cmake "$work/configure" -DPELMORA_UPDATE_HOST=update.example.com >"$work/configure.log" 2>&1
! grep -q "PELMORA_UPDATE_HOST" "$work/configure.log" || fail "warned with PELMORA_UPDATE_HOST given"
echo "tst_maker_path: the README's maker path works"
