"""The login proof of "/conductor/login_root", as the test clients in python make it.

A role never sends the site key: its login text is

    "v1:" + hex(Dc) + ":" + hex(HMAC-SHA256(K, b"olvane login_root" + Ds + Dc))

with K = HMAC-SHA256(site key, b"olvane login"), Ds the SHA-256 of the master's leaf
certificate as the client's own TLS session met it and Dc that of the certificate the client
presents as a server (empty for a client that presents none). On a link without TLS (a POST to
"/rpcbridge" or a clear WebSocket from the master's own machine) both are empty.

    proof = login_proof(KEY, server_sha256(ws), "")
    await call("login_root", 2, proof, [1, 0, 0], machine)
"""
import hashlib
import hmac


def login_proof(key, server_sha256="", own_sha256=""):
    """The proof for the site key text `key` over the two digests (hex, either case, or "")."""
    server, own = bytes.fromhex(server_sha256), bytes.fromhex(own_sha256)
    login_key = hmac.new(key.encode(), b"olvane login", hashlib.sha256).digest()
    mac = hmac.new(login_key, b"olvane login_root" + server + own, hashlib.sha256).hexdigest()
    return "v1:" + own.hex() + ":" + mac


def certificate_sha256(ssl_object):
    """The SHA-256 (lower-case hex) of the peer's leaf certificate of an ssl.SSLObject or
    ssl.SSLSocket; "" when there is none (no TLS)."""
    if ssl_object is None:
        return ""
    der = ssl_object.getpeercert(binary_form=True)
    return hashlib.sha256(der).hexdigest() if der else ""


def server_sha256(connection):
    """Ds of a client connection: a websockets client connection, an asyncio transport or
    stream writer, or an ssl socket. "" for a connection without TLS."""
    transport = getattr(connection, "transport", None) or connection
    get_extra_info = getattr(transport, "get_extra_info", None)
    if get_extra_info is not None:
        return certificate_sha256(get_extra_info("ssl_object"))
    return certificate_sha256(connection if hasattr(connection, "getpeercert") else None)
