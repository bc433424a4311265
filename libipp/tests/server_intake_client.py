#!/usr/bin/python3
"""An IPP client as an outside device is one, for the IPP server's intake: it POSTs one
request to http://127.0.0.1:PORT/printers/test and streams the document behind it while it
reads, as curl does, so that an answer that comes before the body has gone stops it. It
prints one line:

    http=NNN status=0xNNNN|- job-id=N|- challenge=basic|- closed=yes|no stopped=yes|no sent=N

closed: the answer said "Connection: close" and the server then ended the connection;
stopped: the answer came before the whole body was sent, and the rest was not sent.

Usage: server_intake_client.py PORT [--op N] [--printer PATH|--no-printer] [--document N]
                               [--chunked] [--user NAME:PASSWORD] [--source ADDRESS]
                               [--job-id N] [--hold N] [--wait-to-close]

--hold N sends the head and N document bytes, prints "holding sent=N", and sends the rest
only once a line arrives on standard input. --wait-to-close keeps the connection after the
line is printed until a line arrives on standard input.
"""

import argparse
import base64
import select
import socket
import struct
import sys

PIECE = 65536


def attr(tag, name, value):
    name = name.encode()
    return bytes([tag]) + struct.pack(">H", len(name)) + name + struct.pack(">H", len(value)) + value


def ipp_head(args, port):
    ops = attr(0x47, "attributes-charset", b"utf-8") + attr(0x48, "attributes-natural-language", b"en")
    if args.printer is not None:
        ops += attr(0x45, "printer-uri", ("ipp://127.0.0.1:%d%s" % (port, args.printer)).encode())
    if args.job_id is not None:
        ops += attr(0x21, "job-id", struct.pack(">i", args.job_id))
    return struct.pack(">HHI", 0x0200, args.op, 1) + b"\x01" + ops + b"\x03"


def body_pieces(head, size, chunked, hold):
    """(document bytes, wire bytes) of each piece of the body; the document (byte i is
    i % 251) is generated as it goes, and a piece ends where the hold is."""
    def framed(data):
        return b"%x\r\n" % len(data) + data + b"\r\n" if chunked else data

    yield 0, framed(head)
    pattern = bytes(range(251)) * (PIECE // 251 + 2)
    done = 0
    while done < size:
        n = min(PIECE, size - done)
        if hold is not None and done < hold:
            n = min(n, hold - done)
        yield n, framed(pattern[done % 251:done % 251 + n])
        done += n
    if chunked:
        yield 0, b"0\r\n\r\n"


class response:
    def __init__(self):
        self.data = b""
        self.head_end = -1
        self.length = None
        self.status = 0
        self.headers = {}

    def feed(self, chunk):
        self.data += chunk
        if self.head_end < 0:
            self.head_end = self.data.find(b"\r\n\r\n")
            if self.head_end >= 0:
                lines = self.data[:self.head_end].split(b"\r\n")
                self.status = int(lines[0].split(b" ")[1])
                for line in lines[1:]:
                    k, _, v = line.partition(b":")
                    self.headers[k.strip().lower().decode()] = v.strip().decode()
                self.length = int(self.headers.get("content-length", "0"))
                if self.status == 100:  # interim: the final answer follows
                    self.data = self.data[self.head_end + 4:]
                    self.head_end = -1
                    self.feed(b"")

    def complete(self):
        return self.head_end >= 0 and len(self.data) >= self.head_end + 4 + self.length

    def body(self):
        return self.data[self.head_end + 4:self.head_end + 4 + self.length]


def job_id_of(body):
    """job-id from the job-attributes group of an IPP answer, or None."""
    at, group = 8, None
    while at < len(body):
        tag = body[at]
        at += 1
        if tag == 0x03:
            break
        if tag <= 0x0F:
            group = tag
            continue
        n = struct.unpack(">H", body[at:at + 2])[0]
        name = body[at + 2:at + 2 + n]
        at += 2 + n
        v = struct.unpack(">H", body[at:at + 2])[0]
        value = body[at + 2:at + 2 + v]
        at += 2 + v
        if group == 0x02 and name == b"job-id" and v == 4:
            return struct.unpack(">i", value)[0]
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("--op", type=lambda t: int(t, 0), default=0x0002)
    p.add_argument("--printer", default="/printers/test")
    p.add_argument("--no-printer", dest="printer", action="store_const", const=None)
    p.add_argument("--document", type=int, default=0)
    p.add_argument("--chunked", action="store_true")
    p.add_argument("--user")
    p.add_argument("--source")
    p.add_argument("--job-id", type=int)
    p.add_argument("--hold", type=int)
    p.add_argument("--wait-to-close", action="store_true")
    args = p.parse_args()

    head = ipp_head(args, args.port)
    total = len(head) + args.document
    request = "POST /printers/test HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/ipp\r\n" % args.port
    request += "Transfer-Encoding: chunked\r\n" if args.chunked else "Content-Length: %d\r\n" % total
    if args.user:
        request += "Authorization: Basic %s\r\n" % base64.b64encode(args.user.encode()).decode()
    pieces = body_pieces(head, args.document, args.chunked, args.hold)

    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(60)
    if args.source:
        s.bind((args.source, 0))
    s.connect(("127.0.0.1", args.port))
    s.setblocking(False)
    pending = (request + "\r\n").encode()
    answer = response()
    sent = 0  # document bytes taken to send
    finished = broken = False
    upcoming = next(pieces)
    holding = args.hold is not None
    while not answer.complete():
        want_write = not finished and not broken
        readable, writable, _ = select.select([s], [s] if want_write else [], [], 60)
        if not readable and not writable:
            print("timeout sent=%d" % sent, flush=True)
            return 1
        if readable:
            try:
                chunk = s.recv(65536)
            except ConnectionError:
                chunk = b""
            if not chunk:
                break
            answer.feed(chunk)
            continue
        if not pending:
            if holding and sent >= args.hold:
                print("holding sent=%d" % sent, flush=True)
                sys.stdin.readline()
                holding = False
            if upcoming is None:
                finished = True
                continue
            sent += upcoming[0]
            pending = upcoming[1]
            upcoming = next(pieces, None)
        try:
            pending = pending[s.send(pending):]
        except (BrokenPipeError, ConnectionError):
            broken = True
    stopped = bool(pending) or upcoming is not None
    if not answer.complete():
        print("closed-without-answer stopped=%s" % ("yes" if stopped else "no"), flush=True)
        return 0
    closed = "no"
    if answer.headers.get("connection", "").lower() == "close":
        s.setblocking(True)
        s.settimeout(30)
        try:
            while s.recv(65536):
                pass
            closed = "yes"
        except ConnectionError:
            closed = "yes"
        except socket.timeout:
            closed = "open"
    body = answer.body()
    status = "0x%04x" % struct.unpack(">H", body[2:4])[0] if len(body) >= 8 else "-"
    job = job_id_of(body) if len(body) >= 8 else None
    challenge = "basic" if answer.headers.get("www-authenticate", "").startswith("Basic ") else "-"
    print("http=%d status=%s job-id=%s challenge=%s closed=%s stopped=%s sent=%d" %
          (answer.status, status, "-" if job is None else job, challenge, closed, "yes" if stopped else "no",
           sent), flush=True)
    if args.wait_to_close:
        sys.stdin.readline()
    s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
