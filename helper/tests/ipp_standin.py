#!/usr/bin/env python3
"""An IPP printer stand-in on loopback for the helper's IPP client tests.

Prints its port once it listens, then one JSON line per request it receives:
{"path", "op", "id", "authorization", "attributes": {"<group>/<name>": [values]}} where
members of collections appear as "<group>/<name>.<member>".

The path decides the answer: /status/XXXX answers IPP status 0xXXXX, /printers answers two
printer groups with printer-uri-supported, /http404 answers HTTP 404 without IPP, /silent
never answers; anything else answers successful-ok with a job group.

Usage: ipp_standin.py [--tls CERT KEY]
"""
import json
import socket
import ssl
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer
from socketserver import ThreadingMixIn


def parse(body):
    version, op, request_id = struct.unpack(">HHI", body[:8])
    pos = 8
    attributes = {}
    group = 0
    stack = []  # names of the collections being read
    last = None
    member = None
    while pos < len(body):
        tag = body[pos]
        pos += 1
        if tag == 0x03:
            break
        if tag < 0x10:
            group = tag
            continue
        (nlen,) = struct.unpack(">H", body[pos:pos + 2])
        name = body[pos + 2:pos + 2 + nlen].decode()
        pos += 2 + nlen
        (vlen,) = struct.unpack(">H", body[pos:pos + 2])
        raw = body[pos + 2:pos + 2 + vlen]
        pos += 2 + vlen
        if tag == 0x4A:  # memberAttrName
            member = raw.decode()
            continue
        if tag == 0x37:  # endCollection
            stack.pop()
            continue
        if stack:
            key = "%d/%s.%s" % (group, ".".join(stack), member)
        elif name:
            key = "%d/%s" % (group, name)
            last = key
        else:
            key = last
        if tag == 0x34:  # begCollection
            stack.append(member if stack else name)
            continue
        if tag in (0x21, 0x23):
            value = struct.unpack(">i", raw)[0]
        elif tag == 0x22:
            value = raw != b"\x00"
        elif tag == 0x33:
            value = list(struct.unpack(">ii", raw))
        else:
            value = raw.decode(errors="replace")
        attributes.setdefault(key, []).append(value)
    return op, request_id, attributes


def attribute(tag, name, value):
    if isinstance(value, int):
        raw = struct.pack(">i", value)
    else:
        raw = value.encode()
    return bytes([tag]) + struct.pack(">H", len(name)) + name.encode() + struct.pack(">H", len(raw)) + raw


def answer(status, request_id, groups):
    out = struct.pack(">HHI", 0x0200, status, request_id)
    out += b"\x01" + attribute(0x47, "attributes-charset", "utf-8") + attribute(0x48, "attributes-natural-language", "en")
    for tag, attrs in groups:
        out += bytes([tag])
        for a in attrs:
            out += a
    return out + b"\x03"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        op, request_id, attributes = parse(body)
        print(json.dumps({"path": self.path, "op": op, "id": request_id,
                          "authorization": self.headers.get("Authorization", ""),
                          "attributes": attributes}), flush=True)
        if self.path == "/silent":
            threading.Event().wait(600)
            return
        if self.path == "/http404":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        groups = []
        status = 0
        if self.path.startswith("/status/"):
            status = int(self.path[len("/status/"):], 16)
        elif self.path == "/printers":
            groups = [(0x04, [attribute(0x45, "printer-uri-supported", "ipp://127.0.0.1/printers/first"),
                              attribute(0x42, "printer-name", "first")]),
                      (0x04, [attribute(0x45, "printer-uri-supported", "ipp://127.0.0.1/printers/second")])]
        if status <= 0xFF:
            groups.append((0x02, [attribute(0x45, "job-uri", "ipp://127.0.0.1/ipp/print/7"),
                                  attribute(0x21, "job-id", 7), attribute(0x42, "job-name", "standin"),
                                  attribute(0x23, "job-state", 5)]))
            groups.append((0x04, [attribute(0x42, "printer-name", "Stand-in"),
                                  attribute(0x49, "document-format-supported", "application/pdf")]))
        data = answer(status, request_id, groups)
        self.send_response(200)
        self.send_header("Content-Type", "application/ipp")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(ThreadingMixIn, HTTPServer):
    address_family = socket.AF_INET
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
