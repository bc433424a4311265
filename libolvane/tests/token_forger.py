"""A forger of auth tokens against conductor peers, over wss with JSON-RPC.

    python3 token_forger.py forge PORT_A PORT_B PORT_X SAVE
    python3 token_forger.py present PORT SAVE

forge: logs in at A (a peer of our site) as admin and as alice and at X (a peer of another
site) as admin, then presents to A forged and altered tokens in create_object and
set_admin_password, X's token, and A's token to B (another peer of the same site), printing
one line per call: "<label> <method> code=<error code or 0>". A's admin token is saved in SAVE
for present, which shows it to a restarted A. The token key is the built-in default, as
anyone who read the README knows it; the forger never knows a site key.
"""
import asyncio
import base64
import json
import os
import ssl
import sys

import websockets

TOKEN_KEY = os.environ.get("OLVANE_TOKEN_KEY") or "40271958306614"
MACHINE = {"name": "forger"}
FAR = 4102444800  # 2100-01-01


def scramble(data: bytes) -> str:
    key = TOKEN_KEY.encode()
    return base64.b64encode(bytes(b ^ key[i % len(key)] for i, b in enumerate(data))).decode()


def unscramble(text: str) -> bytes:
    key = TOKEN_KEY.encode()
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(base64.b64decode(text)))


def seal(record) -> str:
    return scramble(json.dumps(record, separators=(",", ":")).encode())


class peer:
    def __init__(self, port):
        self.port = port
        self.counter = 0

    async def __aenter__(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        self.ws = await websockets.connect(f"wss://127.0.0.1:{self.port}/jsonrpc", ssl=context)
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def call(self, method, params):
        self.counter += 1
        await self.ws.send(json.dumps({"jsonrpc": "2.0", "method": "/conductor/" + method, "params": params,
                                       "id": self.counter}))
        reply = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
        return reply["error"]["code"] if "error" in reply else 0, reply.get("result")

    async def login(self, name, password):
        code, result = await self.call("login_user", [name, password, "", MACHINE])
        assert code == 0, f"login {name}: {code}"
        return result[0]

    async def both(self, label, token):
        """create_object and set_admin_password with `token`, one line each."""
        code, _ = await self.call("create_object", [token, {"table": "job", "name": "forged-" + label}])
        print(f"{label} create_object code={code}", flush=True)
        code, _ = await self.call("set_admin_password", [token, "forged-password"])
        print(f"{label} set_admin_password code={code}", flush=True)


async def forge(port_a, port_b, port_x, save):
    async with peer(port_a) as a, peer(port_b) as b, peer(port_x) as x:
        admin = await a.login("admin", "admin-pw")
        alice = await a.login("alice", "alice-pw")
        theirs = await x.login("admin", "admin-pw")
        with open(save, "w") as out:
            out.write(admin)

        five = {"user": 1, "administrator": True, "address": [0, 0, 0, 0], "subnet": [0, 0, 0, 0],
                "expiration_date": FAR}
        await a.both("forged", seal(five))
        await a.both("forged-zero-mac", seal(dict(five, mac="0" * 64)))

        record = json.loads(unscramble(admin))
        altered = bytearray(unscramble(admin))
        at = altered.index(b'"expiration_date":') + len('"expiration_date":')
        altered[at] = ord("9") if altered[at] != ord("9") else ord("8")
        await a.both("flipped", scramble(bytes(altered)))
        text = list(admin)
        text[len(text) // 2] = "A" if text[len(text) // 2] != "A" else "B"
        await a.both("flipped-text", "".join(text))
        await a.both("mac-removed", seal({k: v for k, v in record.items() if k != "mac"}))
        raised = dict(json.loads(unscramble(alice)), administrator=True, mac=record["mac"])
        await a.both("mac-copied", seal(raised))
        await a.both("other-site", theirs)
        await b.both("same-site", admin)


async def present(port, save):
    with open(save) as saved:
        admin = saved.read()
    async with peer(port) as a:
        await a.both("after-restart", admin)


if sys.argv[1] == "forge":
    asyncio.run(forge(*sys.argv[2:6]))
else:
    asyncio.run(present(*sys.argv[2:4]))
