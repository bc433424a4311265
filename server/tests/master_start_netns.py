"""The master's restart on an identity it saved before: python3's ssl and curl on /four11.

    python3 master_start_netns.py OLVANED STATE

Runs inside a network namespace of its own (the test starts it under unshare -n) as root.
A first start on an empty state folder makes and saves the TLS identity and the site; a
second start on the same folder reads the saved identity only once its port answers, or on
the first handshake when that comes first. Its first connections, TLS and plain, must meet
the same site and the saved certificate, and the file must stay as it was. Prints one line
per finding ("label value ..."); the test compares them.
"""
import http.client
import json
import os
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executor_client import launch_master  # noqa: E402

OLVANED, STATE = sys.argv[1:3]
IDENTITY = os.path.join(STATE, "olvane", "tls", "identity.pem")
PORT = 9629
WAIT = 60
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE


def show(label, *values):
    print(label, *values, flush=True)


def start(log_name):
    return launch_master(OLVANED, STATE, os.path.join(STATE, log_name))


def stop(process):
    process.terminate()
    return process.wait(120)


def identity_bytes():
    with open(IDENTITY, "rb") as f:
        return f.read()


def saved_certificate():
    """The DER of the first certificate in the identity file (the key comes before it)."""
    text = identity_bytes().decode("ascii")
    begin = text.index("-----BEGIN CERTIFICATE-----")
    end = text.index("-----END CERTIFICATE-----", begin) + len("-----END CERTIFICATE-----")
    return ssl.PEM_cert_to_DER_cert(text[begin:end])


def https_four11():
    """The site id that /four11 answers over TLS, and the certificate its handshake showed."""
    connection = http.client.HTTPSConnection("127.0.0.1", PORT, timeout=WAIT, context=CONTEXT)
    try:
        connection.connect()
        certificate = connection.sock.getpeercert(binary_form=True)
        connection.request("GET", "/four11")
        reply = connection.getresponse()
        return json.loads(reply.read())["site_id"], certificate
    finally:
        connection.close()


def curl_four11(scheme):
    """The site id that /four11 answers to curl, a client of its own (not verifying: the
    certificate is the installation's own)."""
    out = subprocess.run(["curl", "-sk", "--max-time", str(WAIT), f"{scheme}://127.0.0.1:{PORT}/four11"],
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    return json.loads(out)["site_id"]


def log_text(name):
    with open(os.path.join(STATE, name), errors="replace") as f:
        return f.read()


def main():
    master = start("master-1.log")
    try:
        # A missing identity is made and saved while the master starts: it is there as soon
        # as the port answers, before any client asked for it.
        show("identity saved", os.path.exists(IDENTITY))
        saved = identity_bytes()
        site_id, first_certificate = https_four11()
        show("first certificate same", first_certificate == saved_certificate())
        show("first curl same", curl_four11("https") == site_id)
    finally:
        show("first stop", stop(master))

    master = start("master-2.log")
    try:
        # The very first handshake after the start, which may come before the role's answer
        # has read the file: it reads the saved identity itself and makes none of its own.
        tls_site, certificate = https_four11()
        # The same port answers plain requests without reading the identity at all.
        plain_site = curl_four11("http")
        later_site, later_certificate = https_four11()
        show("site same", tls_site == site_id, plain_site == site_id, later_site == site_id)
        show("certificate same", certificate == saved_certificate(), later_certificate == certificate)
        show("identity unchanged", identity_bytes() == saved)
    finally:
        show("second stop", stop(master))
    show("identity kept", identity_bytes() == saved)
    show("errors", sum(log_text(name).count("ERROR") for name in ("master-1.log", "master-2.log")))


subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
main()
