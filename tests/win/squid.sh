#!/usr/bin/env bash
# squid from Debian's package on a loopback port, for the Windows tests to reach through the
# prefix's Internet settings:
#   squid.sh start DIR   writes a configuration into DIR, starts squid on a free port of
#                        127.0.0.1 and writes that port to DIR/port once squid accepts on it
#   squid.sh stop DIR    stops it
# It lets loopback clients through, CONNECT to any port included (the tests' servers take
# whatever port the system gives them), caches nothing and logs each request to
# DIR/access.log.
set -euo pipefail
action=$1
dir=${2:?usage: squid.sh start|stop DIR}

stop() {
  if [ -f "$dir/squid.pid.own" ]; then
    kill "$(cat "$dir/squid.pid.own")" 2>/dev/null || true
    rm -f "$dir/squid.pid.own"
  fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

accepts() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

case $action in
  start)
    stop
    mkdir -p "$dir"
    rm -f "$dir/port" "$dir/access.log"
    # squid can't take a socket the script holds, so another program may take the port
    # between the choice and squid's bind: a few tries.
    for attempt in 1 2 3; do
      port=$(free_port)
      cat >"$dir/squid.conf" <<CONF
http_port 127.0.0.1:$port
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log stdio:$dir/access.log
cache_store_log none
cache deny all
cache_mem 0 MB
coredump_dir $dir
$( [ "$(id -u)" = 0 ] && echo "cache_effective_user proxy" )
visible_hostname pelmora-wine-test
pinger_enable off
shutdown_lifetime 0 seconds
acl loopback src 127.0.0.1
http_access allow loopback
http_access deny all
CONF
      [ "$(id -u)" = 0 ] && chown proxy "$dir" 2>/dev/null || true
      # A service name of its own: squid names its shared memory after it.
      setsid /usr/sbin/squid -N -n "pelmorawine$$" -f "$dir/squid.conf" </dev/null \
        >"$dir/squid.out" 2>&1 &
      echo $! >"$dir/squid.pid.own"
      for _ in $(seq 200); do
        if accepts "$port"; then
          echo "$port" >"$dir/port"
          exit 0
        fi
        kill -0 "$(cat "$dir/squid.pid.own")" 2>/dev/null || break
        sleep 0.05
      done
      stop
    done
    echo "squid did not start:" >&2
    cat "$dir/cache.log" "$dir/squid.out" >&2 2>/dev/null || true
    exit 1
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: squid.sh start|stop DIR" >&2
    exit 2
    ;;
esac
