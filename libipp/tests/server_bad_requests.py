#!/usr/bin/python3
"""Hostile IPP requests for the IPP server: each is POSTed on a connection of its own to
http://127.0.0.1:PORT/printers/test, and one line per case is printed:

    <case> status 0xNNNN     the server answered with that IPP status
    <case> http NNN          the server answered with a non-IPP HTTP status
    <case> closed            the server closed the connection without an answer

Usage: server_bad_requests.py PORT
"""

import socket
import struct
import sys


def attr(tag, name, value):
    name = name.encode()
    return bytes([tag]) + struct.pack(">H", len(name)) + name + struct.pack(">H", len(value)) + value


def header(op=0x000B, request_id=1, version=0x0200):
    return struct.pack(">HHI", version, op, request_id)


def base_ops(printer=b"ipp://127.0.0.1/printers/test"):
    return (b"\x01" + attr(0x47, "attributes-charset", b"utf-8") + attr(0x48, "attributes-natural-language", b"en") +
            attr(0x45, "printer-uri", printer))


def cases():
    good = header() + base_ops() + b"\x03"
    yield "truncated-header", good[:5]
    yield "truncated-attributes", good[:40]
    yield "no-end-tag", good[:-1]
    # A value length that runs past the end of the body.
    yield "value-past-end", header() + b"\x01" + b"\x47\x00\x12attributes-charset\xff\xf0utf-8"
    # A million values of one attribute (additional-value records).
    many = header() + base_ops() + b"\x04" + attr(0x21, "n", b"\x00\x00\x00\x01")
    many += (b"\x21\x00\x00\x00\x04\x00\x00\x00\x01") * 1000000
    yield "million-values", many + b"\x03"
    # Collections nested 10,000 deep.
    deep = header() + base_ops() + b"\x02" + attr(0x34, "media-col", b"")
    deep += (b"\x4a\x00\x00\x00\x01m" + b"\x34\x00\x00\x00\x00") * 10000
    deep += b"\x37\x00\x00\x00\x00" * 10001
    yield "deep-collections", deep + b"\x03"
    # A group delimiter while a collection is open.
    inside = header() + base_ops() + b"\x02" + attr(0x34, "media-col", b"") + b"\x04" + b"\x37\x00\x00\x00\x00"
    yield "delimiter-in-collection", inside + b"\x03"
    # A Print-Job that stops inside the attributes: nothing may be spooled.
    yield "print-job-cut", header(op=0x0002) + base_ops()[:30]
    # A name length past the end.
    yield "name-past-end", header() + b"\x01\x47\xff\xffabc"
    # Attribute bytes past the parser's limit.
    yield "huge-attribute-part", header() + base_ops() + b"\x02" + attr(0x41, "x", b"a" * 60000) * 40 + b"\x03"


def exchange(port, body):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    head = ("POST /printers/test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    try:
        s.sendall(head + body)
    except OSError:
        pass  # the server may close before reading everything
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            end = data.find(b"\r\n\r\n")
            if end >= 0:
                length = 0
                for line in data[:end].split(b"\r\n")[1:]:
                    k, _, v = line.partition(b":")
                    if k.strip().lower() == b"content-length":
                        length = int(v.strip())
                if len(data) >= end + 4 + length:
                    break
    except OSError:
        pass
    s.close()
    if not data:
        return "closed"
    code = int(data.split(b" ", 2)[1])
    end = data.find(b"\r\n\r\n")
    body = data[end + 4:]
    if code == 200 and len(body) >= 4:
        return "status 0x%04x" % struct.unpack(">H", body[2:4])[0]
    return "http %d" % code


def main():
    port = int(sys.argv[1])
    for name, body in cases():
        print(name, exchange(port, body), flush=True)


if __name__ == "__main__":
    main()
