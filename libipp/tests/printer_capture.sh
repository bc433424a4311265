#!/bin/sh
# Captures ippeveprinter's answers to Get-Printer-Attributes (requested-attributes "all")
# that the printer tests read: data/printer_eve_duplex.bin (-2 -M -m -l -f) and
# data/printer_eve_attributes.bin (-a data/printer_attributes.conf, markers and envelopes).
# Runs itself inside a user and network namespace of its own (loopback only, IPv6 on), with a
# private D-Bus bus, as capture_ippeveprinter.sh does. Usage: printer_capture.sh [folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/data}
case $out in /*) ;; *) out=$(pwd)/$out ;; esac

if [ "${OLVANE_IN_NETNS:-}" != 1 ]; then
  exec env OLVANE_IN_NETNS=1 unshare -rn "$0" "$out"
fi

ip link set lo up
sysctl -qw net.ipv6.conf.lo.disable_ipv6=0 2>/dev/null || true
work=$(mktemp -d)
printer=
bus=
cleanup() {
  [ -n "$printer" ] && kill "$printer" 2>/dev/null || true
  [ -n "$bus" ] && kill "$bus" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile)
DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
bus=$(echo "$bus_info" | sed -n 2p)
DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
export DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS

capture() {  # capture PORT OUTPUT ippeveprinter-options...
  port=$1 file=$2
  shift 2
  ippeveprinter -r off -n localhost -p "$port" -d "$work" "$@" "Olvane Capture" 2>"$work/printer.log" &
  printer=$!
  /usr/bin/python3 "$here/printer_gpa.py" "$port" "$file"
  kill "$printer"
  wait "$printer" 2>/dev/null || true
  printer=
}

capture 8632 "$out/printer_eve_duplex.bin" -2 -M Acme -m "LaserPro 9" -l "Room 4" \
  -f application/pdf,image/jpeg,image/urf
capture 8633 "$out/printer_eve_attributes.bin" -a "$here/data/printer_attributes.conf"
