#!/usr/bin/env bash
# A small filesystem (a 60 MiB tmpfs) mounted at DIR/root, for the Windows tests to see a
# folder that is a volume of its own:
#   smallfs.sh start DIR   mounts it and writes its size in bytes to DIR/size; without the
#                          right to mount (not root, or a container that forbids it) it writes
#                          DIR/unavailable with the reason, and the test that needs it says so
#   smallfs.sh stop DIR    unmounts it
set -euo pipefail
action=$1
dir=${2:?usage: smallfs.sh start|stop DIR}
size_mib=60

stop() {
  if mountpoint -q "$dir/root" 2>/dev/null; then umount "$dir/root" || umount -l "$dir/root"; fi
  rm -f "$dir/size" "$dir/unavailable"
}

case $action in
  start)
    stop
    mkdir -p "$dir/root"
    if reason=$(mount -t tmpfs -o "size=${size_mib}m,mode=0755" pelmora-smallfs "$dir/root" 2>&1); then
      echo $((size_mib * 1024 * 1024)) >"$dir/size"
    else
      echo "can't mount a tmpfs: ${reason:-mount failed}" >"$dir/unavailable"
    fi
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: smallfs.sh start|stop DIR" >&2
    exit 2
    ;;
esac
