#!/usr/bin/python3
# Asks the IPP printer on localhost:PORT for all of its attributes and writes the raw answer
# body to OUT. The request is written here from RFC 8010, apart from libipp.
# Usage: printer_gpa.py PORT OUT
import http.client
import struct
import sys
import time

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
    sys.exit("the printer did not answer")
if response.status != 200 or len(answer) < 8 or answer[2:4] != b"\x00\x00":
    sys.exit("unexpected answer: HTTP %d, %r" % (response.status, answer[:8]))
with open(out, "wb") as f:
    f.write(answer)
print("%s: %d bytes" % (out, len(answer)))
