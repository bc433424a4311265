"""Clients of the web application's files sent from disk, for web_streaming_test.cpp.

Each check prints "label value" lines that the test compares:
  shrink  the file is cut short after the head left: the client gets what is left, then the
          connection's end, and no more than the Content-Length said
  grow    the file grows after the head left: exactly Content-Length bytes, the old ones,
          and the connection answers the next request
  crowd   many clients ask at once and read nothing more until every head has come; then
          each reads its whole file

Usage: web_streaming.py shrink|grow http|https PORT ROOT
       web_streaming.py crowd http PORT ROOT COUNT
"""

import os
import selectors
import socket
import ssl
import sys

TIMEOUT = 120


def connect(scheme, port, small_window=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_window:
        # A small receive window: the server meets a full socket early, with most of the
        # file still to send.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.settimeout(TIMEOUT)
    s.connect(("127.0.0.1", port))
    if scheme == "https":
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        s = context.wrap_socket(s)
    return s


def request(s, path):
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())


def read_head(s, pending=b""):
    """The head's fields and the bytes read past it."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection ended inside the head")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return lines[0], fields, rest


def read_to_end(s, have):
    data = bytearray(have)
    while True:
        try:
            chunk = s.recv(1 << 20)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def read_exactly(s, have, n):
    data = bytearray(have)
    while len(data) < n:
        chunk = s.recv(min(1 << 20, n - len(data)))
        if not chunk:
            break
        data += chunk
    return bytes(data[:n]), bytes(data[n:])


def start_download(scheme, port, root, name):
    """The file's path and bytes, and a download of it whose head has come."""
    path = os.path.join(root, name)
    with open(path, "rb") as f:
        original = f.read()
    s = connect(scheme, port, small_window=True)
    request(s, "/" + name)
    return (path, original, s) + read_head(s)


def shrink(scheme, port, root):
    path, original, s, status, fields, rest = start_download(scheme, port, root, "shrink.bin")
    kept = len(original) // 2
    os.truncate(path, kept)
    body = read_to_end(s, rest)
    print("shrink_status", status)
    print("shrink_length_promised", fields.get("content-length") == str(len(original)))
    print("shrink_got_what_is_left", len(body) == kept)
    print("shrink_bytes_match", body == original[: len(body)])


def grow(scheme, port, root):
    path, original, s, status, fields, rest = start_download(scheme, port, root, "grow.bin")
    with open(path, "ab") as f:
        f.write(b"z" * (1 << 20))
    length = int(fields.get("content-length", "-1"))
    body, rest = read_exactly(s, rest, length)
    print("grow_status", status)
    print("grow_length_at_open", length == len(original))
    print("grow_bytes_match", body == original)
    request(s, "/small.txt")
    status, fields, rest = read_head(s, rest)
    small, _ = read_exactly(s, rest, int(fields.get("content-length", "-1")))
    print("grow_next_status", status)
    print("grow_next_body", small.decode())


def crowd(port, root, count):
    size = os.path.getsize(os.path.join(root, "crowd.bin"))
    selector = selectors.DefaultSelector()
    clients = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        s.sendall(b"GET /crowd.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.setblocking(False)
        state = {"socket": s, "data": bytearray(), "body": -1, "length": -1}
        clients.append(state)
        selector.register(s, selectors.EVENT_READ, state)

    def pump(until):
        while not until():
            events = selector.select(timeout=TIMEOUT)
            if not events:
                raise RuntimeError("no progress in %d s" % TIMEOUT)
            for key, _ in events:
                state = key.data
                chunk = state["socket"].recv(1 << 20)
                if not chunk:
                    selector.unregister(state["socket"])
                    continue
                if state["body"] < 0:
                    state["data"] += chunk
                    if b"\r\n\r\n" in state["data"]:
                        head, rest = bytes(state["data"]).split(b"\r\n\r\n", 1)
                        for line in head.decode("latin-1").split("\r\n")[1:]:
                            name, _, value = line.partition(":")
                            if name.strip().lower() == "content-length":
                                state["length"] = int(value)
                        state["body"] = len(rest)
                        state["data"] = bytearray()
                        # Nothing more from it until every client has its head.
                        selector.unregister(state["socket"])
                else:
                    state["body"] += len(chunk)

    pump(lambda: all(c["body"] >= 0 for c in clients))
    # The server now holds every transfer open at once.
    print("crowd_heads", sum(1 for c in clients if c["length"] == size))
    for c in clients:
        selector.register(c["socket"], selectors.EVENT_READ, c)
    pump(lambda: all(c["body"] >= c["length"] for c in clients))
    print("crowd_complete", sum(1 for c in clients if c["body"] == size))
    for c in clients:
        c["socket"].close()


def main():
    check, scheme, port, root = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if check == "shrink":
        shrink(scheme, port, root)
    elif check == "grow":
        grow(scheme, port, root)
    else:
        crowd(port, root, int(sys.argv[5]))


if __name__ == "__main__":
    main()
