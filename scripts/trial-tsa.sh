#!/usr/bin/env bash
# A stand-in RFC 3161 time-stamping authority on loopback, for a trial of the maker's path on a
# machine that has no real authority to ask (docs/maker-path.md, step 9):
#   bash scripts/trial-tsa.sh start FOLDER   makes the authority in FOLDER the first time, starts
#                                            its server on a free loopback port unless it runs,
#                                            and prints the URL to sign with (also in FOLDER/url)
#   bash scripts/trial-tsa.sh stop FOLDER    stops the server; FOLDER stays
# It is built as a vendor's would be: a root, a CA under it that may issue time-stamping
# certificates only (FOLDER/ca.pem, the issuer a build takes among its anchors), and the
# authority's own certificate (time stamping as its sole, critical usage). Its keys lie in
# FOLDER unencrypted: what it stamps is for a trial, never for shipping.
set -euo pipefail
die() {
  echo "trial-tsa.sh: $*" >&2
  exit 1
}
[ $# -eq 2 ] || die "usage: bash scripts/trial-tsa.sh start|stop FOLDER"
action=$1
mkdir -p "$2"
folder=$(realpath "$2")

running() { [ -s "$folder/server.pid" ] && kill -0 "$(cat "$folder/server.pid")" 2>/dev/null; }

make_authority() {
  [ -s "$folder/ts.cnf" ] && return
  (
    cd "$folder"
    umask 077
    ec() {
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout "$1.key" "${@:2}"
    }
    ec root -x509 -days 365 -subj "/CN=Trial Time Stamping Root" -out root.pem \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
    printf '%s\n' "[ca]" "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign" \
      "extendedKeyUsage=timeStamping" "[tsa]" "basicConstraints=critical,CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=critical,timeStamping" >ext.cnf
    ec ca -subj "/CN=Trial Time Stamping CA" -out ca.csr
    openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 2 -days 365 \
      -extfile ext.cnf -extensions ca -out ca.pem
    ec tsa -subj "/CN=Trial Time Stamping Authority" -out tsa.csr
    openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 365 \
      -extfile ext.cnf -extensions tsa -out tsa.pem
    chmod 644 root.pem ca.pem tsa.pem
    # Written last: its presence says the authority is complete.
    printf '%s\n' "[tsa]" "default_tsa = trial" "[trial]" "serial = $folder/serial" \
      "signer_cert = $folder/tsa.pem" "signer_key = $folder/tsa.key" "certs = $folder/ca.pem" \
      "signer_digest = sha256" "default_policy = 1.2.3.4.1" "digests = sha256, sha384, sha512" \
      "ess_cert_id_alg = sha256" >ts.cnf.new
    mv ts.cnf.new ts.cnf
  ) >"$folder/make.log" 2>&1 || die "openssl could not make the authority: $(cat "$folder/make.log")"
}

# One request at a time: `openssl ts -reply` answers each query from the files in the folder.
start_server() {
  rm -f "$folder/url" "$folder/server.pid"
  # A session of its own, so that the terminal or the test run that started it can end.
  setsid python3 - "$folder" >"$folder/server.log" 2>&1 </dev/null <<'EOF' &
import http.server, os, subprocess, sys
folder = sys.argv[1]
class Reply(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(folder, "query.tsq"), "wb") as f:
            f.write(query)
        made = subprocess.run(["openssl", "ts", "-reply", "-config", "ts.cnf", "-queryfile",
                               "query.tsq", "-out", "reply.tsr"], cwd=folder, capture_output=True)
        if made.returncode != 0:
            sys.stderr.write(made.stderr.decode(errors="replace"))
            self.send_error(400, "not a time-stamp query")
            return
        with open(os.path.join(folder, "reply.tsr"), "rb") as f:
            reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Reply)
with open(os.path.join(folder, "url.new"), "w") as f:
    f.write("http://127.0.0.1:%d/\n" % server.server_port)
os.rename(os.path.join(folder, "url.new"), os.path.join(folder, "url"))
server.serve_forever()
EOF
  echo $! >"$folder/server.pid"
  for _ in $(seq 100); do
    [ -s "$folder/url" ] && return
    running || break
    sleep 0.1
  done
  die "the server did not start: $(cat "$folder/server.log")"
}

case $action in
  start)
    for tool in openssl python3; do
      command -v "$tool" >/dev/null || die "needs $tool; run bash scripts/install-deps.sh"
    done
    make_authority
    if ! running || [ ! -s "$folder/url" ]; then start_server; fi
    cat "$folder/url"
    ;;
  stop)
    if running; then
      pid=$(cat "$folder/server.pid")
      kill "$pid"
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
    rm -f "$folder/server.pid" "$folder/url"
    ;;
  *) die "usage: bash scripts/trial-tsa.sh start|stop FOLDER" ;;
esac
