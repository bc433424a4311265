#!/bin/sh
# Runs a command in mount and network namespaces of its own (unshare -rmn) with a /dev/log of
# its own, whose datagrams go one a line to <folder>/syslog; the command's standard error
# goes to <folder>/console, which it is told is the journal's stream. Once the syslog holds
# "running..." the command gets SIGTERM; its status is ours.
#   run_with_dev_log.sh <folder> <command...>
set -e
folder="$1"
shift
ip link set lo up
mkdir -p "$folder/dev0"
mount --rbind /dev "$folder/dev0"
mount -t tmpfs tmpfs /dev
for node in null zero random urandom; do
  touch "/dev/$node"
  mount --bind "$folder/dev0/$node" "/dev/$node"
done
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
with open(sys.argv[1], "a") as out:
    while True:
        data = s.recv(65536).decode("utf-8", "replace")
        if data == "stop":
            break
        out.write(data.replace("\n", "\\n") + "\n")
        out.flush()
' "$folder/syslog" &
listener=$!
while [ ! -S /dev/log ]; do sleep 0.05; done
touch "$folder/console"
JOURNAL_STREAM="$(stat -L -c %d:%i "$folder/console")" "$@" 2>"$folder/console" &
pid=$!
tries=0
until grep -q 'running\.\.\.' "$folder/syslog" 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -lt 900 ] || break
  sleep 0.1
done
kill -TERM "$pid"
set +e
wait "$pid"
status=$?
python3 -c 'import socket; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.sendto(b"stop", "/dev/log")'
wait "$listener"
exit "$status"
