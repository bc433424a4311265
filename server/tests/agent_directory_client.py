"""The "/directory/" methods of an agent as its callers meet them (agent_directory_netns.py).

    python3 agent_directory_client.py local MACHINE_ID
    python3 agent_directory_client.py limit
    python3 agent_directory_client.py logins AGENT_ADDRESS SERVICE_OID
    python3 agent_directory_client.py remote AGENT_ADDRESS SITE_KEY
    python3 agent_directory_client.py rewrite SITE_KEY OID COMMAND
    python3 agent_directory_client.py until_authenticated

Prints one line per finding ("label value ..."). TLS is not verified: the agent's identity is
its own.
"""
import asyncio
import base64
import itertools
import json
import os
import ssl
import sys
import time

import msgpack
import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from executor_client import Session  # noqa: E402

CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
WAIT = 180
MACHINE = {"name": "py-directory", "display_name": "py-directory"}


def show(label, *values):
    print(label, *values, flush=True)


class Agent:
    """One connection to the agent, JSON-RPC or msgpack-RPC."""

    def __init__(self, address="127.0.0.1", msgpack_rpc=True):
        self.address, self.msgpack_rpc, self.ids = address, msgpack_rpc, itertools.count(1)

    async def __aenter__(self):
        path = "msgpackrpc" if self.msgpack_rpc else "jsonrpc"
        self.ws = await websockets.connect("wss://%s:9631/%s" % (self.address, path), ssl=CONTEXT, max_size=None)
        return self

    async def __aexit__(self, *_):
        await self.ws.close()

    async def call(self, method, *params):
        """(code, result) of one request."""
        number = next(self.ids)
        message = {"jsonrpc": "2.0", "method": method, "id": number, "params": list(params)}
        await self.ws.send(msgpack.packb(message) if self.msgpack_rpc else json.dumps(message))
        data = await asyncio.wait_for(self.ws.recv(), WAIT)
        reply = msgpack.unpackb(data, raw=False) if self.msgpack_rpc else json.loads(data)
        assert reply.get("id") == number, reply
        return (reply["error"]["code"] if "error" in reply else 0), reply.get("result")

    async def directory(self, method, *params):
        return await self.call("/directory/" + method, *params)


def names(code, result):
    return [code, sorted(u["name"] if isinstance(u, dict) else u for u in (result or [[]])[0])]


def user_of(code, result):
    u = (result or [None, {}])[-1] if result else {}
    u = u if isinstance(u, dict) else {}
    return [code, u.get("name", ""), u.get("guid", ""), sorted(u.get("tags", []))]


async def local(machine_id):
    async with Agent(msgpack_rpc=False) as j, Agent() as m:
        show("users", json.dumps([names(*await j.directory("lookup_users", "System")),
                                  names(*await m.directory("lookup_users", "System"))]))
        show("groups", json.dumps([names(*await j.directory("lookup_groups", "System")),
                                   names(*await m.directory("lookup_groups", "System"))]))
        code, result = await m.directory("lookup_user_by_name", "System", "alice")
        found = user_of(code, result)
        show("alice", json.dumps(found[:2]), found[2] == "unix:%s:1001" % machine_id)
        show("mallory", (await m.directory("lookup_user_by_name", "System", "mallory"))[0])
        user = {"table": "user", "oid": 0, "provider": "System", "name": "dave", "guid": "g-dave"}
        show("not_there", json.dumps([
            (await m.directory("lookup_users", "system"))[0],
            (await m.directory("create_user", "System", user))[0],
            (await m.directory("delete_user", "System", user))[0],
            (await m.directory("authenticate_user_with_address", "System", [127, 0, 0, 1]))[0],
            (await m.directory("authenticate_user_with_pin", "System", "1234"))[0]]))
        code, result = await j.directory("authenticate_user", "System", "alice", "wonderland")
        found = user_of(code, result)
        show("authenticated", json.dumps([found[0], found[1], found[3]]), found[2] == "unix:%s:1001" % machine_id)
        show("refused", json.dumps([(await m.directory("authenticate_user", "System", "alice", p))[0]
                                    for p in ("not-the-password", "", "wonderland\nx", "wonderland\x01x")]))
        show("plugin", json.dumps(names(*await m.directory("lookup_users", "CorpNet"))))


async def limit():
    """alice has failed 5 times (local, logins): 5 more reach the limit; then even the right
    password is refused, for her name in any case, and bob is not affected."""
    async with Agent() as m:
        codes = [(await m.directory("authenticate_user", "System", "ALICE", "nope"))[0] for _ in range(5)]
        show("failing", json.dumps(codes))
        show("limited", json.dumps([(await m.directory("authenticate_user", "System", n, "wonderland"))[0]
                                    for n in ("alice", "Alice")]),
             (await m.directory("authenticate_user", "System", "bob", "builder"))[0])


def token_user(text):
    """The user oid a token text names (OLVANE_TOKEN_KEY unseals it; its seal is not checked
    here), 0 for none."""
    key = os.environ["OLVANE_TOKEN_KEY"].encode()
    try:
        data = base64.b64decode(text or "")
        record = json.loads(bytes(b ^ key[i % len(key)] for i, b in enumerate(data)))
        return int(record.get("user", 0))
    except (ValueError, TypeError, AttributeError):
        return 0


async def logins(address, service_oid):
    """The agent's own login of a printing client ("/ipp/validate_job"), which asks the
    agent's System provider over a link logged in with the agent's machine token: from here
    the single sign-on by address finds nobody, so the name and password decide."""
    printer = "ipp://%s:9631/services/%s" % (address, service_oid)
    async with Agent(address, msgpack_rpc=False) as j:
        code, result = await j.call("/ipp/validate_job", printer, "alice", "wonderland")
        show("validated", code, token_user((result or [""])[0]))
        show("wrong", (await j.call("/ipp/validate_job", printer, "alice", "not-her-password"))[0])


async def remote(address, site_key):
    async with Agent(address) as anonymous:
        show("anonymous", json.dumps([(await anonymous.directory("lookup_users", "System"))[0],
                                      (await anonymous.directory("authenticate_user", "System", "bob", "builder"))[0]]))
    session = await Session().open(address, site_key, "py-role", 1)
    async with Agent(address) as role:
        login = (await role.call("/conductor/login_token", session.token, MACHINE))[0]
        code, result = await role.directory("authenticate_user", "System", "bob", "builder")
        show("role", login, json.dumps(user_of(code, result)[:2]))
    await session.ws.close()


async def rewrite(site_key, oid, command):
    """The CorpNet row's lookup_users made to run `command` at the master, then asked until the
    agent has the rewritten row."""
    session = await Session().open("127.0.0.1", site_key, "py-admin", 1)
    mutator = {"element": 12, "key": "plugin", "next": {"element": 12, "key": "lookup_users", "next": {
        "element": 12, "key": "args", "next": {"element": 1, "value": ["-c", command]}}}}
    code, _ = await session.c.call("update_object_2", session.token, {"table": "service", "oid": int(oid)},
                                   {"element": 0, "value": True}, mutator)
    await session.ws.close()
    show("update", code)
    deadline = time.monotonic() + WAIT
    async with Agent() as m:
        while True:
            answer = (await m.directory("lookup_users", "CorpNet"))[0]
            if answer != 0 or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.2)
    show("answer", answer)


async def until_authenticated():
    deadline = time.monotonic() + WAIT
    answers = []
    while True:
        try:
            async with Agent() as m:
                answer = (await m.directory("authenticate_user", "System", "bob", "builder"))[0]
        except (OSError, websockets.WebSocketException, asyncio.TimeoutError):
            answer = None
        if not answers or answers[-1] != answer:
            answers.append(answer)
        if answer == 0 or time.monotonic() > deadline:
            break
        await asyncio.sleep(0.2)
    show("answer", answer)


async def main():
    mode, args = sys.argv[1], sys.argv[2:]
    await {"local": local, "limit": limit, "logins": logins, "remote": remote, "rewrite": rewrite,
           "until_authenticated": until_authenticated}[mode](*args)


if __name__ == "__main__":
    asyncio.run(main())
