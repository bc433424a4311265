"""An "/ipp/" client of the resource tests: python3's websockets and msgpack speak to the
resource peer.

    python3 resource_client.py PORT PATH

PATH is "/jsonrpc" (JSON text frames) or "/msgpackrpc" (msgpack binary frames), over wss with
the peer's own certificate. Prints one line per request: a label, the response's members
("keys=...") and its error code (0 without one), and for some requests what their result held.
JSON has no byte strings, so on "/jsonrpc" the document data is sent as text.
"""
import asyncio
import json
import ssl
import sys

import msgpack
import websockets

PORT, PATH = sys.argv[1], sys.argv[2]
BINARY = PATH == "/msgpackrpc"
PRINTER = "ipp://127.0.0.1/printers/test"
JOB = "ipp://127.0.0.1/jobs/7"
OPTIONS = {"name": "from'python\"", "format": "application/pdf", "copies": 2, "fit_to_page": True,
           "media": {"name": "iso_a4_210x297mm", "width": 21000, "height": 29700},
           "margins": {"left": 1, "top": 2, "right": 3, "bottom": 4}}


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    async with websockets.connect(f"wss://127.0.0.1:{PORT}{PATH}", ssl=context, max_size=None) as ws:
        counter = 0

        async def call(label, method, params, show=None):
            nonlocal counter
            counter += 1
            message = {"jsonrpc": "2.0", "method": "/ipp/" + method, "params": params, "id": counter}
            await ws.send(msgpack.packb(message, use_bin_type=True) if BINARY else json.dumps(message))
            data = await asyncio.wait_for(ws.recv(), 10)
            reply = msgpack.unpackb(data, raw=False) if isinstance(data, bytes) else json.loads(data)
            if reply.get("id") != counter:
                print(label, "wrong id", reply.get("id"))
            code = reply["error"]["code"] if "error" in reply else 0
            line = f"{label} keys={','.join(sorted(reply))} code={code}"
            if show:
                line += " " + show(reply.get("result"))
            print(line, flush=True)
            return reply

        data = b"0123" if BINARY else "0123"
        printer = lambda r: f"name={r[0]['name']}"
        job = lambda r: f"id={r[0]['id']} start_time={r[0]['start_time']}"
        await call("get_printer_attributes", "get_printer_attributes", [PRINTER], printer)
        await call("get_printer_attributes-missing", "get_printer_attributes", [PRINTER + "/missing"], printer)
        await call("validate_job", "validate_job", [PRINTER, "alice", "right-pw"], lambda r: f"result={r}")
        await call("validate_job-denied", "validate_job", [PRINTER, "alice", "nope"], lambda r: f"result={r}")
        await call("create_job", "create_job", [PRINTER, "alice", OPTIONS],
                   lambda r: f"id={r[0]['id']} owner={r[0]['owner']} name={r[0]['name']} state={r[0]['state']}")
        await call("send_document", "send_document", [JOB, data, True])
        await call("release_job", "release_job", [JOB, PRINTER, OPTIONS])
        await call("get_document", "get_document", [JOB, 4, 4],
                   lambda r: f"data={r[0] if isinstance(r[0], bytes) else 'text'} end={r[1]}")
        await call("get_job_attributes", "get_job_attributes", [JOB], job)
        await call("get_job_attributes-gone", "get_job_attributes", [JOB + "/gone"], job)
        await call("cancel_job", "cancel_job", [JOB])
        # One wrong kind per method; the resource is not called for any of them.
        await call("get_printer_attributes-int", "get_printer_attributes", [5])
        await call("validate_job-int-password", "validate_job", [PRINTER, "alice", 1234])
        await call("create_job-text-options", "create_job", [PRINTER, "alice", "options"])
        await call("send_document-int-flag", "send_document", [JOB, data, 1])
        await call("release_job-int-destination", "release_job", [JOB, 3, OPTIONS])
        await call("get_document-text-offset", "get_document", [JOB, "0", 4])
        await call("get_document-text-length", "get_document", [JOB, 0, "4"])
        await call("get_job_attributes-object", "get_job_attributes", [{"uri": JOB}])
        await call("cancel_job-null", "cancel_job", [None])
        await call("unknown", "get_jobs", [PRINTER])


asyncio.run(main())
