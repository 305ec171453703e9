#!/usr/bin/env bash
# squid from Debian's package on a loopback port, for the Windows tests to reach through the
# prefix's Internet settings:
#   squid.sh start DIR   starts squid on a free port of 127.0.0.1 and writes that port to
#                        DIR/port once squid accepts on it; DIR/access.log is squid's log
#   squid.sh stop DIR    stops it and removes its folder
# It lets loopback clients through, CONNECT to any port included (the tests' servers take
# whatever port the system gives them), caches nothing and logs each request.
#
# Started as root, squid runs as Debian's "proxy" user, which may not be able to pass through
# the folders above DIR (a clone under /root, whose mode is 0700). So squid's configuration,
# pid file and logs live in a folder of their own under /tmp (which every user can pass), owned
# by that user; DIR/run names it and DIR/access.log links to its log, which the tests (run as
# root) read.
set -euo pipefail
action=$1
dir=${2:?usage: squid.sh start|stop DIR}

die() {
  echo "squid.sh: $*" >&2
  exit 1
}

stop() {
  if [ -f "$dir/squid.pid.own" ]; then
    kill "$(cat "$dir/squid.pid.own")" 2>/dev/null || true
    rm -f "$dir/squid.pid.own"
  fi
  if [ -f "$dir/run" ]; then
    local run
    run=$(cat "$dir/run")
    case $run in
      /tmp/pelmora-squid.*) rm -rf "$run" ;;
    esac
    rm -f "$dir/run"
  fi
  rm -f "$dir/access.log" "$dir/port"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

accepts() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# squid's reason in one line: the last fatal line of its logs, else their last line.
why() {
  local run=$1 line
  line=$(cat "$run/cache.log" "$run/squid.out" 2>/dev/null | grep -E 'FATAL|ERROR' | tail -n 1)
  [ -n "$line" ] || line=$(cat "$run/cache.log" "$run/squid.out" 2>/dev/null | grep . | tail -n 1)
  echo "${line:-it said nothing (logs in $run)}"
}

case $action in
  start)
    stop
    mkdir -p "$dir"
    [ -x /usr/sbin/squid ] || die "squid is not installed (/usr/sbin/squid); run scripts/install-deps.sh"
    run=$(mktemp -d /tmp/pelmora-squid.XXXXXX) || die "can't make a folder for squid under /tmp"
    echo "$run" >"$dir/run"
    if [ "$(id -u)" = 0 ]; then
      chown proxy: "$run" || die "can't give squid's folder $run to the user \"proxy\""
    fi
    ln -s "$run/access.log" "$dir/access.log"
    # squid can't take a socket the script holds, so another program may take the port
    # between the choice and squid's bind: a few tries.
    for attempt in 1 2 3; do
      port=$(free_port)
      cat >"$run/squid.conf" <<CONF
http_port 127.0.0.1:$port
pid_filename $run/squid.pid
cache_log $run/cache.log
access_log stdio:$run/access.log
cache_store_log none
cache deny all
cache_mem 0 MB
coredump_dir $run
$( [ "$(id -u)" = 0 ] && echo "cache_effective_user proxy" )
visible_hostname pelmora-wine-test
pinger_enable off
shutdown_lifetime 0 seconds
acl loopback src 127.0.0.1
http_access allow loopback
http_access deny all
CONF
      # A service name of its own: squid names its shared memory after it.
      setsid /usr/sbin/squid -N -n "pelmorawine$$" -f "$run/squid.conf" </dev/null \
        >"$run/squid.out" 2>&1 &
      echo $! >"$dir/squid.pid.own"
      for _ in $(seq 200); do
        if accepts "$port"; then
          echo "$port" >"$dir/port"
          exit 0
        fi
        kill -0 "$(cat "$dir/squid.pid.own")" 2>/dev/null || break
        sleep 0.05
      done
      reason=$(why "$run")
      kill "$(cat "$dir/squid.pid.own")" 2>/dev/null || true
      rm -f "$dir/squid.pid.own"
    done
    stop
    die "squid did not start: $reason"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: squid.sh start|stop DIR" >&2
    exit 2
    ;;
esac
