"""The outside peers of the master's public presence, for tests that run as root in a network
namespace of their own (loopback up): a test certificate authority made with openssl, Debian's
pdns_server (sqlite3 back end, zone made with pdnsutil, HTTP API on 127.0.0.1:8081 and :8082)
behind stunnel4 on 127.0.0.2:8009 and 127.0.0.3:8009, and python https stand-ins that record
every request and answer what the test sets.

    ca = Authority(folder)                      # ca.file, ca.cert, ca.key; ca.other_* untrusted
    zone = ZoneServers(folder, ca, API_KEY)     # two pdns_server behind stunnel4
    wan = StandIn(("127.0.0.1", 8443), ca)      # wan.answer = (200, b'{"ip":"192.0.2.7"}')
    ... wan.requests ...                        # [{"method", "path", "headers", "body"}, ...]

As a program it brings up the zone servers or the stand-ins for a C++ test and serves until its
standard input closes:

    python3 public_dns_netns_peers.py zone FOLDER KEY
    python3 public_dns_netns_peers.py standins FOLDER BEHAVIOUR2 BEHAVIOUR3

A behaviour is an HTTP status ("204"), "hang" (accept, never answer), "none" (nothing
listens) or "together:STATUS" (hold the answer until the other stand-in has a request too).
The stand-ins listen on 127.0.0.2:8009 and 127.0.0.3:8009, print "ready", then one JSON line
per request they receive, and "together True" once both requests were held at the same time.
"""
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

ZONE = "sites.test"
LEAF_ADDRESSES = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
WAIT = 60


def run(*args, **kwargs):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


def wait_port(address, port, deadline=WAIT):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection((address, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing answers on {address}:{port}")


class Authority:
    """A certificate authority of the test's own and a leaf it signs for the loopback addresses
    the peers use; and another authority's leaf for the same addresses, which nothing trusts."""

    def __init__(self, folder):
        self.folder = folder
        self.file, self.key = self._authority("ca")
        self.cert, self.leaf_key = self._leaf("leaf", self.file, self.key)
        other, other_key = self._authority("other-ca")
        self.other_cert, self.other_key = self._leaf("other-leaf", other, other_key)

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _authority(self, name):
        cert, key = self._path(name + ".pem"), self._path(name + ".key")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-sha256", "-days", "2", "-subj", f"/CN=Olvane test {name}", "-keyout", key, "-out", cert)
        return cert, key

    def _leaf(self, name, ca_cert, ca_key):
        cert, key, request = self._path(name + ".pem"), self._path(name + ".key"), self._path(name + ".csr")
        extensions = self._path(name + ".ext")
        with open(extensions, "w") as f:
            f.write("subjectAltName=" + ",".join("IP:" + a for a in LEAF_ADDRESSES) + "\n")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-sha256",
            "-subj", "/CN=zone.sites.test", "-keyout", key, "-out", request)
        run("openssl", "x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-sha256", "-days", "2", "-extfile", extensions, "-out", cert)
        return cert, key


class ZoneServers:
    """Two pdns_server with the zone sites.test., each behind its own stunnel4."""

    def __init__(self, folder, ca, api_key):
        self.processes = []
        for index, (public, web_port) in enumerate([("127.0.0.2", 8081), ("127.0.0.3", 8082)], 1):
            self._pdns(os.path.join(folder, f"pdns{index}"), public, web_port, api_key)
            self._stunnel(os.path.join(folder, f"stunnel{index}"), public, web_port, ca)
        for public, web_port in [("127.0.0.2", 8081), ("127.0.0.3", 8082)]:
            wait_port("127.0.0.1", web_port)
            wait_port(public, 53)
            wait_port(public, 8009)

    def _pdns(self, folder, public, web_port, api_key):
        os.makedirs(folder)
        database = os.path.join(folder, "zone.sqlite3")
        with open("/usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql") as schema:
            run("sqlite3", database, stdin=schema)
        with open(os.path.join(folder, "pdns.conf"), "w") as f:
            f.write("\n".join([
                "launch=gsqlite3", f"gsqlite3-database={database}", f"local-address={public}", "local-port=53",
                "api=yes", f"api-key={api_key}", "webserver=yes", "webserver-address=127.0.0.1",
                f"webserver-port={web_port}", "webserver-allow-from=127.0.0.0/8", f"socket-dir={folder}",
                "guardian=no", "daemon=no", "disable-syslog=yes", "loglevel=4", "cache-ttl=0",
                "negquery-cache-ttl=0", "query-cache-ttl=0", "zone-cache-refresh-interval=0", ""]))
        run("pdnsutil", f"--config-dir={folder}", "create-zone", ZONE, "ns1." + ZONE)
        log = open(os.path.join(folder, "pdns.log"), "w")
        self.processes.append(subprocess.Popen(["pdns_server", f"--config-dir={folder}"], stdout=log,
                                               stderr=subprocess.STDOUT))

    def _stunnel(self, folder, public, web_port, ca):
        os.makedirs(folder)
        config = os.path.join(folder, "stunnel.conf")
        with open(config, "w") as f:
            f.write("\n".join([
                "foreground = yes", f"output = {os.path.join(folder, 'stunnel.log')}", "pid =", "[api]",
                f"accept = {public}:8009", f"connect = 127.0.0.1:{web_port}", f"cert = {ca.cert}",
                f"key = {ca.leaf_key}", ""]))
        self.processes.append(subprocess.Popen(["stunnel4", config], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))

    def stop(self):
        for p in self.processes:
            p.terminate()
        for p in self.processes:
            p.wait(30)


class StandIn:
    """An https server on `endpoint` with the test authority's leaf (or the untrusted one) that
    records each request and answers `answer`: (status, body bytes), "close" (drop the
    connection unanswered), "hang" (never answer), or a callable taking the request record
    and returning one of those."""

    def __init__(self, endpoint, ca, trusted=True):
        self.requests = []
        self.answer = (500, b"")
        self.lock = threading.Condition()
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _any(self):
                length = int(self.headers.get("Content-Length") or 0)
                record = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                          "body": self.rfile.read(length).decode(errors="replace")}
                with stand_in.lock:
                    stand_in.requests.append(record)
                    stand_in.lock.notify_all()
                answer = stand_in.answer(record) if callable(stand_in.answer) else stand_in.answer
                if answer == "close":
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if answer == "hang":
                    time.sleep(3600)
                    return
                status, body = answer
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_PATCH = do_POST = _any

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if trusted:
            context.load_cert_chain(ca.cert, ca.leaf_key)
        else:
            context.load_cert_chain(ca.other_cert, ca.other_key)
        self.server = http.server.ThreadingHTTPServer(endpoint, Handler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def count(self):
        with self.lock:
            return len(self.requests)

    def wait_count(self, n, deadline=WAIT):
        end = time.monotonic() + deadline
        with self.lock:
            while len(self.requests) < n and time.monotonic() < end:
                self.lock.wait(0.1)
            return len(self.requests)


def zone_main(folder, key):
    ca = Authority(folder)
    zone = ZoneServers(folder, ca, key)
    print("ready", flush=True)
    sys.stdin.read()
    zone.stop()


def standins_main(folder, behaviours):
    ca = Authority(folder)
    barrier = threading.Barrier(2)
    out = threading.Lock()

    def behaviour(text):
        def answer(record):
            with out:
                print(json.dumps(record, sort_keys=True), flush=True)
            if text == "hang":
                return "hang"
            if text.startswith("together:"):
                # Passes only when both requests are held at once.
                try:
                    if barrier.wait(WAIT) == 0:
                        with out:
                            print("together True", flush=True)
                except threading.BrokenBarrierError:
                    pass
                return (int(text.split(":")[1]), b"")
            return (int(text), b"")
        return answer

    for address, text in zip(["127.0.0.2", "127.0.0.3"], behaviours):
        if text != "none":
            StandIn((address, 8009), ca).answer = behaviour(text)
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    if sys.argv[1] == "zone":
        zone_main(sys.argv[2], sys.argv[3])
    else:
        standins_main(sys.argv[2], sys.argv[3:5])
