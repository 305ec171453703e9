#!/usr/bin/env bash
# The demo: builds the updater against a throwaway publisher CA, serves a newer signed
# Pelmora.exe from a local update server, and lets the updater bring an older one up to date.
# With $DISPLAY set the updater opens on that display; otherwise (or with DEMO_HEADLESS=1) it
# runs under Xvfb, driven by xdotool, and screenshots of each phase land in
# demo-run/screenshots/. Run as root on Debian 12: bash scripts/demo.sh
# Everything it makes (keys included) stays in demo-run/ and build-demo/; both are gitignored.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

port=8917                  # the host the build bakes in: 127.0.0.1:8917
rate=${DEMO_RATE:-4000000} # download throttle in bytes per second
old_version=1.0.0.3
new_version=1.0.0.4
exe_size=20000000
publisher="Pelmora Demo Publisher"
window_name='Pelmora在线升级'

step() { printf '\n==> %s\n' "$*"; }
note() { printf '    %s\n' "$*"; }
die() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }

# Background processes, stopped whatever way the script ends.
server_pid=
xvfb_pid=
updater_pid=
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$updater_pid"
  stop "$server_pid"
  stop "$xvfb_pid"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls `$@` every 0.1 s for up to $1 seconds; true once the command succeeds.
wait_for() {
  local seconds=$1; shift
  local tries=$((seconds * 10))
  for _ in $(seq "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

step "Installing dependencies (Debian packages)"
bash scripts/install-deps.sh

run=$root/demo-run
build=$root/build-demo
step "Preparing $run"
rm -rf "$run"
mkdir -p "$run"/{pki,fixtures,app,docroot,screenshots,logs}

step "Making a demo publisher CA and code-signing certificate (openssl, EC P-256)"
pki=$run/pki
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 30 -subj "/CN=Pelmora Demo CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>"$run/logs/openssl.log"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$pki/key.pem" -out "$pki/leaf.csr" -subj "/CN=$publisher" 2>>"$run/logs/openssl.log"
cat >"$pki/leaf.ext" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
  -CAcreateserial -days 30 -extfile "$pki/leaf.ext" -out "$pki/cert.pem" \
  2>>"$run/logs/openssl.log"
openssl verify -CAfile "$pki/ca.pem" "$pki/cert.pem" >/dev/null ||
  die "the demo certificate does not verify against the demo CA"
note "CA:     $pki/ca.pem"
note "signer: $pki/cert.pem (CN=$publisher)"

step "Building the updater with the demo CA in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELMORA_PUBLISHER_CA="$pki/ca.pem" -DPELMORA_PUBLISHER_NAME="$publisher" \
  -DPELMORA_UPDATE_HOST="127.0.0.1:$port" -DPELMORA_BUILD_TESTS=ON >"$run/logs/cmake.log" ||
  { cat "$run/logs/cmake.log" >&2; die "cmake configure"; }
ninja -j2 -C "$build" PelmoraUpdate pelmora-release pe-fixture x11shot
release=$build/tools/pelmora-release

step "Making the old ($old_version) and new ($new_version) demo Pelmora.exe and signing both"
fx=$run/fixtures
"$build/tools/pe-fixture" "$fx/old-unsigned.exe" --version "$old_version" --size "$exe_size" --seed 1
"$build/tools/pe-fixture" "$fx/new-unsigned.exe" --version "$new_version" --size "$exe_size" --seed 2
for which in old new; do
  osslsigncode sign -certs "$pki/cert.pem" -key "$pki/key.pem" -h sha256 \
    -in "$fx/$which-unsigned.exe" -out "$fx/$which.exe" >"$run/logs/sign-$which.log" ||
    { cat "$run/logs/sign-$which.log" >&2; die "osslsigncode sign ($which)"; }
done

app=$run/app
cp "$build/updater/PelmoraUpdate" "$app/"
cp "$fx/old.exe" "$app/Pelmora.exe"
docroot=$run/docroot
"$release" publish "$fx/new.exe" "$docroot" || die "pelmora-release publish"
version_before=$("$release" version "$app/Pelmora.exe")
note "app:     $app (PelmoraUpdate, Pelmora.exe $version_before)"
note "docroot: $docroot (pelmora/pelmora.exe, pelmora/versioninfo.asp: $(cat "$docroot/pelmora/versioninfo.asp"))"

step "Starting the demo update server on 127.0.0.1:$port ($rate bytes/s)"
server_log=$run/logs/server.log
python3 scripts/demo-server.py "$docroot" --port "$port" --rate "$rate" 2>"$server_log" &
server_pid=$!
server_up() {
  kill -0 "$server_pid" && curl -sf -o /dev/null "http://127.0.0.1:$port/pelmora/versioninfo.asp"
}
wait_for 10 server_up ||
  { cat "$server_log" >&2; die "the demo server did not start (is port $port in use?)"; }
note "offers: $(curl -s "http://127.0.0.1:$port/pelmora/versioninfo.asp")"

report_versions() {
  local after
  after=$("$release" version "$app/Pelmora.exe")
  step "Result"
  note "Pelmora.exe before: $version_before"
  note "Pelmora.exe after:  $after"
  [ "$after" = "$new_version" ] ||
    die "Pelmora.exe was not updated (the window's status column says why; logs in $run/logs)"
  note "The update went through."
}

if [ -n "${DISPLAY:-}" ] && [ "${DEMO_HEADLESS:-0}" != 1 ]; then
  step "Running the updater on $DISPLAY: watch it, then click 完成"
  # Whatever platform the caller's Qt programs default to, this one should open a window.
  env -u QT_QPA_PLATFORM "$app/PelmoraUpdate" || note "the updater ended with status $?"
  report_versions
  exit 0
fi

# Headless: a private X server, the updater on it, xdotool as the user, x11shot as the camera.
step "Starting Xvfb"
display=
for n in $(seq 97 130); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=:$n; break; fi
done
[ -n "$display" ] || die "no free X display number between :97 and :130"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$run/logs/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=$display
# xdotool matches window names as UTF-8 only under a UTF-8 locale.
export LC_ALL=C.UTF-8
wait_for 10 xdotool getdisplaygeometry ||
  { cat "$run/logs/xvfb.log" >&2; die "Xvfb did not start on $display"; }
note "display $display"

shots=$run/screenshots
# shot NAME: the window's rectangle (plus any box lying over it) from the screen.
win_geometry=
shot() {
  local out=$shots/$1 crop=()
  [ -n "$win_geometry" ] && crop=(--crop "$win_geometry")
  if timeout 10 "$build/tools/x11shot" "$out" "${crop[@]}" 2>>"$run/logs/x11shot.log"; then
    note "screenshot: $out"
  else
    note "screenshot $out failed (see $run/logs/x11shot.log)"
  fi
}
updater_alive() { [ -n "$updater_pid" ] && kill -0 "$updater_pid" 2>/dev/null; }
find_window() { timeout 5 xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }
# geometry WID: "X,Y,W,H" of a window in root coordinates.
geometry() {
  timeout 5 xdotool getwindowgeometry --shell "$1" |
    awk -F= '{ v[$1] = $2 } END { printf "%s,%s,%s,%s\n", v["X"], v["Y"], v["WIDTH"], v["HEIGHT"] }'
}
# union "X,Y,W,H" "X,Y,W,H": the smallest rectangle holding both.
union() {
  awk -F, -v a="$1" -v b="$2" 'BEGIN {
    split(a, p, ","); split(b, q, ",")
    x = p[1] < q[1] ? p[1] : q[1]; y = p[2] < q[2] ? p[2] : q[2]
    r = p[1] + p[3] > q[1] + q[3] ? p[1] + p[3] : q[1] + q[3]
    t = p[2] + p[4] > q[2] + q[4] ? p[2] + p[4] : q[2] + q[4]
    printf "%d,%d,%d,%d\n", x, y, r - x, t - y }'
}

step "Running the updater under Xvfb"
started=$(date +%s.%N)
QT_QPA_PLATFORM=xcb "$app/PelmoraUpdate" >"$run/logs/updater.log" 2>&1 &
updater_pid=$!
wid=
for _ in $(seq 100); do
  wid=$(find_window "^$window_name\$") && [ -n "$wid" ] && break
  updater_alive || break
  sleep 0.05
done
[ -n "$wid" ] || { cat "$run/logs/updater.log" >&2; die "the updater window did not appear"; }
win_geometry=$(geometry "$wid")
note "window $wid at $win_geometry"

# The check: the start timer fires 0.1 s after start, then the run pauses 0.5 s before it
# asks the server; the picture is taken in that pause.
sleep "$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { t = a + 0.35 - b; print (t > 0 ? t : 0) }')"
shot 01-checking.png
grep -q "HEAD /pelmora/pelmora.exe" "$server_log" &&
  note "(the check was already over when the picture was taken)"

# The download: the server logs a GET as its body begins; mid-way is half the throttled time.
wait_for 30 grep -q "GET /pelmora/pelmora.exe 200" "$server_log" ||
  { shot 02-downloading.png; die "the updater never asked for pelmora.exe (see $server_log)"; }
sleep "$(awk -v s="$exe_size" -v r="$rate" 'BEGIN { t = s / r / 2; print (t > 0.5 ? t : 0.5) }')"
shot 02-downloading.png

# The end of the run: the body has gone out, then the check and the replacement follow.
download_seconds=$(awk -v s="$exe_size" -v r="$rate" 'BEGIN { printf "%d", s / r * 3 + 30 }')
wait_for "$download_seconds" grep -q "of /pelmora/pelmora.exe" "$server_log" ||
  note "the download did not finish within $download_seconds s"
updated() { [ "$("$release" version "$app/Pelmora.exe")" = "$new_version" ]; }
if wait_for 15 updated; then
  note "Pelmora.exe is now $new_version"
else
  note "Pelmora.exe was not replaced: the window shows why"
fi
sleep 0.5  # the window's final texts follow the replacement
shot 03-finished.png

step "Clicking 完成 and answering 否 to the question"
IFS=, read -r wx wy _ _ <<<"$win_geometry"
# 完成 sits at 376,352 (83x25) in the 481x386 window; with no window manager the window's
# top-left is its client area's top-left.
xdotool mousemove --sync $((wx + 376 + 41)) $((wy + 352 + 12)) click 1
box=
for _ in $(seq 50); do
  box=$(find_window '^在线升级$') && [ -n "$box" ] && break
  updater_alive || break
  sleep 0.1
done
if [ -n "$box" ]; then
  # The box is centred over the window; should it stick out, the picture takes in both.
  win_geometry=$(union "$win_geometry" "$(geometry "$box")")
  shot 04-question.png
  # 否(&N) takes its mnemonic without Alt in a message box; Escape is the box's No as well.
  timeout 5 xdotool windowfocus --sync "$box" || true
  timeout 5 xdotool key n || true
  wait_for 3 bash -c "! kill -0 $updater_pid" || { timeout 5 xdotool key Escape || true; }
else
  note "no question box appeared (see $run/logs/updater.log)"
fi
if wait_for 10 bash -c "! kill -0 $updater_pid"; then
  note "the updater has ended"
else
  note "the updater did not end within 10 s of the answer: killing it"
  stop "$updater_pid"
fi
updater_pid=

step "Screenshots"
for f in "$shots"/*.png; do note "$f"; done
report_versions
