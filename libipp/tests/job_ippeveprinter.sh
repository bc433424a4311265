#!/bin/sh
# Prints a small job on ippeveprinter and writes the raw body of its answer to
# Get-Job-Attributes for that job into the output file, for the job tests. Runs itself inside
# a user and network namespace of its own (loopback only), so nothing reaches the machine's
# interfaces; "-r off" keeps ippeveprinter from DNS-SD, and a private D-Bus session bus stands
# in should it look for one. Needs cups-ipp-utils and python3.
# Usage: libipp/tests/job_ippeveprinter.sh output-file
set -eu
out=$1
case $out in /*) ;; *) out=$(pwd)/$out ;; esac

if [ "${OLVANE_IN_NETNS:-}" != 1 ]; then
  exec env OLVANE_IN_NETNS=1 unshare -rn "$0" "$out"
fi

ip link set lo up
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

port=8632
ippeveprinter -r off -n localhost -p "$port" -d "$work" -M Olvane -m "Job Printer" -f application/pdf "Olvane Jobs" \
  2>"$work/printer.log" &
printer=$!

/usr/bin/python3 - "$port" "$out" <<'PY'
import http.client, struct, sys, time

port, out = int(sys.argv[1]), sys.argv[2]
uri = "ipp://localhost:%d/ipp/print" % port

def attribute(tag, name, value):
    return struct.pack(">BH", tag, len(name)) + name + struct.pack(">H", len(value)) + value

def post(body):
    for attempt in range(100):
        try:
            connection = http.client.HTTPConnection("localhost", port, timeout=5)
            connection.request("POST", "/ipp/print", body, {"Content-Type": "application/ipp"})
            response = connection.getresponse()
            return response.status, response.read()
        except OSError:
            time.sleep(0.1)
    sys.exit("ippeveprinter did not answer")

def head(op, request_id):
    body = struct.pack(">HHI", 0x0200, op, request_id) + b"\x01"
    body += attribute(0x47, b"attributes-charset", b"utf-8")
    body += attribute(0x48, b"attributes-natural-language", b"en")
    body += attribute(0x45, b"printer-uri", uri.encode())
    body += attribute(0x42, b"requesting-user-name", b"alice")
    return body

body = head(0x0002, 1)
body += attribute(0x42, b"job-name", b"olvane-job")
body += attribute(0x49, b"document-format", b"application/pdf")
body += b"\x03" + b"%PDF-1.4\n%%EOF\n"
status, answer = post(body)
if status != 200 or len(answer) < 8 or answer[2:4] != b"\x00\x00":
    sys.exit("unexpected Print-Job answer: HTTP %d, %r" % (status, answer[:8]))
job_id = answer.find(b"job-id")
if job_id < 0:
    sys.exit("no job-id in the Print-Job answer")
number = struct.unpack(">i", answer[job_id + 8:job_id + 12])[0]

body = head(0x0009, 2) + attribute(0x21, b"job-id", struct.pack(">i", number)) + b"\x03"
status, answer = post(body)
if status != 200 or len(answer) < 8 or answer[2:4] != b"\x00\x00":
    sys.exit("unexpected Get-Job-Attributes answer: HTTP %d, %r" % (status, answer[:8]))
with open(out, "wb") as f:
    f.write(answer)
print("%s: %d bytes, job %d" % (out, len(answer), number))
PY
