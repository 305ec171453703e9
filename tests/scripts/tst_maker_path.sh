#!/usr/bin/env bash
# The trial of the maker's path (step 9), taken from docs/maker-path.md itself: the blocks
# marked "<!-- maker-path: NAME -->" run as they stand and in the page's order, in this run's
# own home folder. The system's folders they name (/srv, /etc/nginx) are this run's own, and
# `nginx` is an nginx of this run's own configuration, so that its start-or-reload line runs
# as written; the trial's port is a free one. The Linux updater then updates the older trial
# Pelmora.exe through the real window from that nginx, where the page has Wine. The daily job
# that signs the offer again is installed as the page says and its line run. Last, the build
# steps the page gives for shipping (the configure warning, the stripped install).
#   tst_maker_path.sh SOURCE_DIR BUILD_DIR PELMORA_RELEASE BENCH_UPDATE
# Keys, certificates and servers are made here and live only as long as the run.
# The page's blocks set and use ship, publisher, tsa and the rest through eval.
# shellcheck disable=SC2154,SC2034
set -eEuo pipefail
src=$(realpath "$1")
build=$(realpath "$2")
release_tool=$(realpath "$3")
bench=$(realpath "$4")

work=$(mktemp -d)
# The system folders the trial's blocks name, and where this run has them instead.
system_folders=(/srv/pelmora-trial /etc/nginx/sites-enabled /etc/cron.d /usr/local/bin)
root=$work/root
nginx_dir=$work/nginx
mkdir -p "$root/etc/nginx/sites-enabled" "$root/etc/cron.d" "$nginx_dir"
# Every server here is on loopback; a proxy of the environment must not come between.
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
# The servers this run starts: the stand-in authority (its PID is kept once known, since the
# trial's end removes its folder) and nginx, which the page's block starts as a daemon.
tsa_pid=
cleanup() {
  local pid pids=("$tsa_pid")
  # shellcheck disable=SC2207
  pids+=($(cat "${ship:-$work}/tsa/server.pid" "$nginx_dir/nginx.pid" 2>/dev/null || true))
  for pid in "${pids[@]}"; do
    if [ -z "$pid" ] || ! kill "$pid" 2>/dev/null; then continue; fi
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "tst_maker_path: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
fail() {
  echo "tst_maker_path: FAIL: $*" >&2
  exit 1
}
for tool in openssl osslsigncode nginx curl python3 x86_64-w64-mingw32-gcc \
  x86_64-w64-mingw32-windres readelf; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    fail "$tool is missing; run bash scripts/install-deps.sh"
done

# The page's configure without PELMORA_UPDATE_HOST, beside the rest (it takes seconds).
cmake -S "$src" -B "$work/configure" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPELMORA_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 &
configure=$!

# Runs the page's block NAME in this shell, so that what it sets holds for the next, with the
# system's folders it names moved into this run's.
doc_block() {
  local code folder
  code=$(bash "$src/scripts/doc-block.sh" "$1") || fail "docs/maker-path.md has no block $1"
  for folder in "${system_folders[@]}"; do code=${code//"$folder"/"$root$folder"}; done
  echo "-- maker-path: $1" >&2
  eval "$code"
}

# The trial's nginx: the main configuration of Debian's, which takes every site of
# sites-enabled, with this run's folders; daemon as Debian's is, its PID file here.
{
  [ "$(id -u)" != 0 ] || echo "user root root;"  # as root, the worker would be nobody
  echo "worker_processes 1; error_log $nginx_dir/error.log; pid $nginx_dir/nginx.pid;"
  echo "events { worker_connections 16; }"
  echo "http { include /etc/nginx/mime.types; default_type application/octet-stream;"
  echo "  access_log off; client_body_temp_path $nginx_dir/body; proxy_temp_path $nginx_dir/p;"
  echo "  fastcgi_temp_path $nginx_dir/f; uwsgi_temp_path $nginx_dir/u; scgi_temp_path $nginx_dir/s;"
  echo "  include $root/etc/nginx/sites-enabled/*;"
  echo "}"
} >"$nginx_dir/nginx.conf"
nginx_program=$(command -v nginx || echo /usr/sbin/nginx)
nginx() {
  "$nginx_program" -p "$nginx_dir/" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" "$@"
}

cd "$src"  # the page's commands run at the top of the clone
HOME=$work doc_block settings
HOME=$work doc_block trial-settings
[ "$ship" = "$work/pelmora-trial" ] || fail "the trial's settings put its files in $ship"
[ "$host" = "127.0.0.1:$port" ] || fail "the trial's build asks $host, not its nginx on $port"
[ "$docroot" = "$root/srv/pelmora-trial" ] || fail "the trial serves $docroot"
# A port that is free now, for the trial's nginx; and the tests' own build of pelmora-release.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
host=127.0.0.1:$port
release=$release_tool

# 1: the publisher CA and the code-signing certificate. Without the authority's issuer the
# anchors are not made, rather than made of the CA alone.
doc_block pki
(doc_block anchors) 2>"$work/anchors.log" || fail "the anchors block: $(cat "$work/anchors.log")"
[ ! -e "$ship/keys/anchors.pem" ] || fail "anchors made without the authority's issuer"
grep -q "tsa-ca.pem" "$work/anchors.log" || fail "the anchors block said: $(cat "$work/anchors.log")"
# The stand-in authority and its issuer, then the anchors.
doc_block trial-tsa
tsa_pid=$(cat "$ship/tsa/server.pid")
[[ $tsa == http://127.0.0.1:*/ ]] || fail "the stand-in authority is at '$tsa'"
doc_block anchors
[ "$(grep -c -- '-----BEGIN CERTIFICATE-----' "$ship/keys/anchors.pem")" = 2 ] ||
  fail "the anchors are not the CA and the authority's issuer"
doc_block offer-key
grep -q -- '-----BEGIN PUBLIC KEY-----' "$ship/keys/offer-pub.pem" || fail "no offer-pub.pem"

# 3 and 4: the trial's older and newer Pelmora.exe, from the page's .rc, read back and signed.
doc_block trial-pelmora >"$work/versions"
# (osslsigncode says where it connects between them.)
[ "$(grep -xE '[0-9.]+' "$work/versions" | tr '\n' ' ')" = "1.1.0.0 1.2.0.0 " ] ||
  fail "pelmora-release version read: $(cat "$work/versions")"
[ "$version" = 1.2.0.0 ] || fail "the trial left \$version at '$version'"
old=$ship/Pelmora-1.1.0.0-signed.exe new=$ship/Pelmora-1.2.0.0-signed.exe
# Steps 3 and 4 of the real path on the newer one, which the trial does in its loop: the
# version read into $version, the signed copy named after it (made again: osslsigncode writes
# over no file).
cp "$ship/Pelmora-1.2.0.0.exe" "$ship/Pelmora.exe"
rm "$new"
doc_block version >/dev/null
doc_block sign >/dev/null
[ "$version" = 1.2.0.0 ] || fail "step 3 read version '$version'"
[ -s "$new" ] || fail "step 4 signed the newer one to another name than $new"
for file in "$old" "$new"; do
  "$release" verify --ca "$ship/keys/anchors.pem" --publisher "$publisher" "$file" >/dev/null ||
    fail "$file does not verify"
  # The timestamp counts only through the anchor of its authority: without it, nothing passes.
  if "$release" verify --ca "$ship/keys/ca.pem" --publisher "$publisher" "$file" \
    >"$work/verify.log"; then
    fail "a timestamp of an authority outside the anchors passed"
  fi
  grep -q "timestamp does not verify" "$work/verify.log" ||
    fail "verify said: $(cat "$work/verify.log")"
done

# 5: the newer published with its offer, which checks out; the older after it is refused.
doc_block publish >"$work/publish.out"
grep -q "offer good: version 1.2.0.0, " "$work/publish.out" ||
  fail "verify-offer said: $(cat "$work/publish.out")"
cp "$docroot/pelmora/offer" "$work/offer"
# (The block's last line checks the offer still served, so its status is verify-offer's.)
(version=1.1.0.0 && doc_block publish) >/dev/null 2>"$work/publish.log" || true
grep -q "not newer than the published 1.2.0.0" "$work/publish.log" ||
  fail "publish said: $(cat "$work/publish.log")"
[ "$(cat "$docroot/pelmora/versioninfo.asp")" = 1.2.0.0 ] || fail "the published version changed"
cmp -s "$docroot/pelmora/pelmora.exe" "$new" || fail "the published file changed"
cmp -s "$docroot/pelmora/offer" "$work/offer" || fail "the published offer changed"
# The daily job: installed as the page says, its line in cron's form (five times, the user,
# the command, quiet but for its errors), and that command signing the offer again.
doc_block cron
job=$(grep -v '^#' "$root/etc/cron.d/pelmora-offer")
read -r -a fields <<<"$job"
[[ ${#fields[@]} -ge 7 && ${fields[5]} == root ]] || fail "the cron line is: $job"
[ "${fields[6]}" = "$root/usr/local/bin/pelmora-release" ] || fail "the job runs ${fields[6]}"
command=${fields[*]:6}
[ "${command% >/dev/null}" != "$command" ] || fail "the job mails what it prints each day: $job"
sh -c "${command% >/dev/null}" >"$work/refresh.out" 2>&1 ||
  fail "the job failed: $(cat "$work/refresh.out")"
grep -q "re-signed the offer for version 1.2.0.0" "$work/refresh.out" ||
  fail "the job said: $(cat "$work/refresh.out")"

# 6: served with the page's server block by an nginx that doesn't run yet, so that the block
# starts it; run again, it reloads the same nginx rather than start a second.
doc_block trial-serve >"$work/served" 2>"$work/serve.log" ||
  fail "the trial's server: $(cat "$work/serve.log" "$nginx_dir/error.log" 2>/dev/null)"
for _ in $(seq 50); do  # written by the daemon, once it has left the command
  [ -s "$nginx_dir/nginx.pid" ] && break
  sleep 0.1
done
[ -s "$nginx_dir/nginx.pid" ] || fail "the trial's server block started no nginx"
master=$(cat "$nginx_dir/nginx.pid")
doc_block trial-serve >>"$work/served" 2>"$work/serve.log" ||
  fail "the trial's server, again: $(cat "$work/serve.log" "$nginx_dir/error.log")"
[ "$(cat "$nginx_dir/nginx.pid")" = "$master" ] || fail "the second run started another nginx"
[ "$(tr '\n' ' ' <"$work/served")" = "1.2.0.0 1.2.0.0 " ] ||
  fail "versioninfo.asp said: $(cat "$work/served")"
curl -sS -D "$work/headers" -o /dev/null "http://$host/pelmora/versioninfo.asp"
grep -qi '^content-type: text/plain' "$work/headers" ||
  fail "versioninfo.asp came as: $(grep -i content-type "$work/headers")"
curl -sS -D "$work/headers" -o "$work/offer.served" "http://$host/pelmora/offer"
grep -qi '^content-type: text/plain' "$work/headers" ||
  fail "the offer came as: $(grep -i content-type "$work/headers")"
cmp -s "$work/offer.served" "$docroot/pelmora/offer" || fail "nginx served another offer"
# No file may come from a cache that didn't ask first.
for file in versioninfo.asp offer pelmora.exe; do
  curl -sS -I -o /dev/null -D "$work/headers" "http://$host/pelmora/$file"
  grep -qi '^cache-control: no-cache' "$work/headers" ||
    fail "$file came without Cache-Control: no-cache: $(cat "$work/headers")"
  grep -qi '^etag: ' "$work/headers" || fail "$file came without an ETag"
done

# 7: the whole update through the real window, from the trial's host, with the trial's anchors
# (the benchmark's one-update mode: PelmoraUpdate with these build settings), where the page
# runs the trial build under Wine.
app=$work/app
mkdir -p "$app"
cp "$old" "$app/Pelmora.exe"
QT_QPA_PLATFORM=offscreen "$bench" --update "$host" "$app" "$ship/keys/anchors.pem" \
  "$publisher" 0 >"$work/update.log" 2>&1 || fail "the update failed: $(cat "$work/update.log")"
cmp -s "$app/Pelmora.exe" "$new" || fail "Pelmora.exe is not the published one"
# 8: what the updater leaves in the folder.
left=$(cd "$app" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[ "$left" = "Pelmora.exe PelmoraUpdate.lock PelmoraUpdate.log " ] || fail "the folder holds: $left"
grep -q "outcome: Pelmora.exe updated from 1.1.0.0 to 1.2.0.0" "$app/PelmoraUpdate.log" ||
  fail "the log says: $(cat "$app/PelmoraUpdate.log")"

# 9: the trial undone: its authority stopped, its site gone from nginx, its folders removed.
HOME=$work doc_block trial-done 2>"$work/done.log" || fail "the trial's end: $(cat "$work/done.log")"
! kill -0 "$tsa_pid" 2>/dev/null || fail "the stand-in authority still runs"
for folder in "$ship" "$docroot"; do [ ! -e "$folder" ] || fail "$folder is still there"; done
for _ in $(seq 50); do  # a reload takes effect once the old worker has gone
  curl -s -o /dev/null "http://$host/pelmora/versioninfo.asp" || break
  sleep 0.1
done
! curl -s -o /dev/null "http://$host/pelmora/versioninfo.asp" || fail "nginx still serves the trial"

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
echo "tst_maker_path: the trial of the maker's path works"
