#!/bin/sh
# Captures the raw body of ippeveprinter's answer to Get-Printer-Attributes
# (requested-attributes "all") into tests/data/ippeveprinter_get_printer_attributes.bin.
# Runs itself inside a user and network namespace of its own (loopback only, IPv6 on), so
# nothing reaches the machine's interfaces; "-r off" keeps ippeveprinter from DNS-SD, and a
# private D-Bus session bus stands in should it look for one. Needs cups-ipp-utils and
# python3. Usage: libipp/tests/capture_ippeveprinter.sh [output-file]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/data/ippeveprinter_get_printer_attributes.bin}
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

if command -v dbus-daemon >/dev/null 2>&1; then
  bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile)
  DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
  bus=$(echo "$bus_info" | sed -n 2p)
  DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
  export DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS
fi

port=8631
# Fixed make, model and location, so that a new capture differs only in times and UUIDs.
ippeveprinter -r off -n localhost -p "$port" -d "$work" -M Olvane -m "Capture Printer" \
  -l "Loopback" "Olvane Capture" 2>"$work/printer.log" &
printer=$!

/usr/bin/python3 - "$port" "$out" <<'PY'
import http.client, struct, sys, time

port, out = int(sys.argv[1]), sys.argv[2]
uri = "ipp://localhost:%d/ipp/print" % port

def attribute(tag, name, value):
    return struct.pack(">BH", tag, len(name)) + name + struct.pack(">H", len(value)) + value

body = struct.pack(">HHI", 0x0200, 0x000B, 1) + b"\x01"
body += attribute(0x47, b"attributes-charset", b"utf-8")
body += attribute(0x48, b"attributes-natural-language", b"en")
body += attribute(0x45, b"printer-uri", uri.encode())
body += attribute(0x44, b"requested-attributes", b"all")
body += b"\x03"

for attempt in range(100):
    try:
        connection = http.client.HTTPConnection("localhost", port, timeout=5)
        connection.request("POST", "/ipp/print", body, {"Content-Type": "application/ipp"})
        response = connection.getresponse()
        answer = response.read()
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("ippeveprinter did not answer")
if response.status != 200 or len(answer) < 8 or answer[2:4] != b"\x00\x00":
    sys.exit("unexpected answer: HTTP %d, %r" % (response.status, answer[:8]))
with open(out, "wb") as f:
    f.write(answer)
print("%s: %d bytes" % (out, len(answer)))
PY
