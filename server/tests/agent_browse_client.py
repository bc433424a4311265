"""The browsing test's client of the master: a role login with the site key (executor_client's
Session), kept open while the test runs, reading the stored services and writing what an
administrator would.

    python3 agent_browse_client.py

OLVANE_SITE_KEY comes from the environment; the master answers on 127.0.0.1:9629. One request
per line on standard input, one answer per line on standard output, both JSON:

    {"op": "services"}                    -> {"rows": [row, ...]}
    {"op": "status", "oid": N, "status": S} -> {"code": C}
    {"op": "create", "record": {...}}     -> {"code": C, "oid": N}
    {"op": "delete", "oid": N}            -> {"code": C}

A row is a stored service in text form: type and host as dotted names (the type's labels also
as stored, in "type_labels", for records written back), addresses as text, MAC addresses as
"aa:bb:..", the TXT record as hex. The status write is the administrator's: precondition
true, only "status" set.
"""
import asyncio
import ipaddress
import json
import os
import sys

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executor_client import Session  # noqa: E402

SITE_KEY = os.environ["OLVANE_SITE_KEY"]
ALWAYS = {"element": 0, "value": True}


def dotted(labels):
    if isinstance(labels, str):
        return labels
    return ".".join(labels or [])


def raw_bytes(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, list) and all(isinstance(b, int) for b in value):
        return bytes(value)
    if isinstance(value, dict):
        for key in ("address", "bytes", "value"):
            if key in value:
                return raw_bytes(value[key])
    return None


def address_text(value):
    raw = raw_bytes(value)
    if raw is None:
        return str(value)
    if len(raw) == 16 and raw[:12] == bytes(10) + b"\xff\xff":
        raw = raw[12:]
    if len(raw) in (4, 16):
        return str(ipaddress.ip_address(raw))
    return raw.hex()


def mac_text(value):
    raw = raw_bytes(value)
    return ":".join("%02x" % b for b in raw) if raw is not None else str(value)


def plain(value):
    """A JSON form of whatever else a row holds (bytes as hex)."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def row(oid, value):
    out = plain(value)
    out["oid"] = oid
    out["type"] = dotted(value.get("type"))
    out["host"] = dotted(value.get("host"))
    # As stored, for records the test writes back.
    out["type_labels"] = value.get("type")
    out["addresses"] = [address_text(a) for a in value.get("addresses") or []]
    out["mac_addresses"] = [mac_text(m) for m in value.get("mac_addresses") or []]
    text = raw_bytes(value.get("text_record"))
    out["text_record"] = text.hex() if text is not None else ""
    return out


class Client:
    def __init__(self):
        self.session = None

    async def open(self):
        self.session = await Session().open("127.0.0.1", SITE_KEY, "py-browse", 11)

    async def call(self, method, *params):
        """(code, result); the login is made again when the master closed the link."""
        for attempt in (0, 1):
            try:
                if self.session is None:
                    await self.open()
                return await self.session.c.call(method, self.session.token, *params)
            except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError):
                self.session = None
                if attempt:
                    raise
        raise AssertionError("unreachable")

    async def services(self):
        text = '{"type":1,"scopes":["service"],"clock":0}'
        code, result = await self.call("sync", text)
        stored = {}
        for event in (result[1] if code == 0 and len(result) > 1 else []):
            if event["action"] == 2:
                stored.pop(event["oid"], None)
            else:
                stored[event["oid"]] = event["value"]
        return {"code": code, "rows": [row(oid, value) for oid, value in sorted(stored.items())]}

    async def handle(self, request):
        op = request["op"]
        if op == "services":
            return await self.services()
        if op == "status":
            key = {"table": "service", "oid": request["oid"]}
            mutator = {"element": 12, "key": "status", "next": {"element": 1, "value": request["status"]}}
            code, _ = await self.call("update_object_2", key, ALWAYS, mutator)
            return {"code": code}
        if op == "create":
            code, result = await self.call("create_object", dict(request["record"], table="service"))
            return {"code": code, "oid": result[0] if code == 0 and result else 0}
        if op == "delete":
            code, _ = await self.call("delete_object", {"table": "service", "oid": request["oid"]})
            return {"code": code}
        return {"code": -32601}


async def main():
    client = Client()
    loop = asyncio.get_running_loop()
    while True:
        # Read in a worker thread, so that the link's keep-alive runs while the test is busy.
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        try:
            answer = await client.handle(json.loads(line))
        except Exception as e:  # noqa: BLE001 - the test shows what went wrong
            answer = {"code": -1, "error": repr(e)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
