#!/usr/bin/python3
"""An HTTPS server on a free loopback port that records what each client did.

usage: tls_verify_peer.py CERT KEY [LOCATION]

Prints its port first, then one line per connection:
  "request sni=<name or -> <request line>" once a request arrived over a finished handshake,
  "refused sni=<name or -> <reason>" when the handshake failed (no application byte came).
Answers 302 to LOCATION when one is given, else 200 "hello". One connection at a time.
"""
import socket
import ssl
import sys


def main():
    cert, key = sys.argv[1], sys.argv[2]
    location = sys.argv[3] if len(sys.argv) > 3 else None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    seen = {}

    def on_sni(ssl_socket, name, ctx):
        seen["sni"] = name

    context.sni_callback = on_sni
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        raw.settimeout(60)
        seen.clear()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            print("refused sni=%s %s" % (seen.get("sni") or "-", getattr(e, "reason", None) or e), flush=True)
            raw.close()
            continue
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            line = data.split(b"\r\n", 1)[0].decode("latin-1")
            print("request sni=%s %s" % (seen.get("sni") or "-", line), flush=True)
            if location:
                answer = "HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % location
            else:
                answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"
            conn.sendall(answer.encode("latin-1"))
            conn.close()
        except (ssl.SSLError, OSError) as e:
            print("broken %s" % e, flush=True)


if __name__ == "__main__":
    main()
