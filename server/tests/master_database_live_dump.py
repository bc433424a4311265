"""--dump on a running master's data file while a client writes to it.

    python3 master_database_live_dump.py OLVANED STATE

Runs inside a network namespace of its own (unshare -n) as root: starts `olvaned --master`
with STATE_DIRECTORY=STATE, logs in over wss with the site-key proof and creates 1,200
services one after another, while `olvaned --master --dump STATE/olvane/data` runs 15 times
on the same file (with the same state folder, as an administrator would run it), each one
started once another 80 creates have been answered. Prints:

    creates <answered> <answered 0>
    dumps <runs> <exit 0> <records parsed> <service counts never fall> <nothing on stdout>
    after <services in a dump once all creates are answered>
    stopped <exit status of the master>
"""
import asyncio
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from executor_client import Session, launch_master  # noqa: E402

OLVANED, STATE = sys.argv[1:3]
SITE_KEY = "live-dump-test-site-key-0123456789abcdef"
CREATES = 1200
DUMPS = 15
EVERY = CREATES // DUMPS


def records(text):
    """The JSON objects that a dump wrote, each beginning a line with "{"."""
    decoder = json.JSONDecoder()
    found, pos = [], 0
    while True:
        start = text.find("{\n", pos)
        if start < 0:
            return found
        if start > 0 and text[start - 1] != "\n":
            pos = start + 1
            continue
        try:
            value, pos = decoder.raw_decode(text, start)
        except ValueError:
            pos = start + 1
            continue
        found.append(value)


async def dump():
    """(exit status, stdout, the dump's records)."""
    process = await asyncio.create_subprocess_exec(
        OLVANED, "--master", "--log-throttle", "0", "--dump", os.path.join(STATE, "olvane", "data"),
        env=dict(os.environ, STATE_DIRECTORY=STATE), stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    out, err = await asyncio.wait_for(process.communicate(), 600)
    text = err.decode(errors="replace")
    if process.returncode != 0:
        print("dump failed", process.returncode, text[-2000:], flush=True)
    return process.returncode, out, records(text)


def services(found):
    return sum(1 for r in found if r.get("table") == "service" and str(r.get("name", "")).startswith("Live "))


async def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.environ["OLVANE_SITE_KEY"] = SITE_KEY
    # Each side waits out the other's lock: however long a dump takes on a loaded machine, no
    # write may give up while it reads (the default wait is 5 s).
    os.environ["OLVANE_DATABASE_BUSY_MS"] = "600000"
    master = launch_master(OLVANED, STATE, os.path.join(STATE, "olvaned.log"))
    try:
        session = await Session().open("127.0.0.1", SITE_KEY, "live-dump", 9)
        answered = []
        progress = asyncio.Condition()

        async def creates():
            for n in range(CREATES):
                code, _ = await session.c.call("create_object", session.token, {
                    "table": "service", "name": f"Live {n}", "type": ["_ipp", "_tcp"], "port": 631})
                answered.append(code)
                if code != 0:
                    print("create", n, code, flush=True)
                async with progress:
                    progress.notify_all()

        async def dumps():
            results = []
            for i in range(DUMPS):
                async with progress:
                    await progress.wait_for(lambda: len(answered) >= i * EVERY)
                results.append(await dump())
            return results

        _, results = await asyncio.gather(creates(), dumps())
        counts = [services(found) for _, _, found in results]
        print("creates", len(answered), answered.count(0), flush=True)
        print("dumps", len(results), sum(1 for code, _, _ in results if code == 0),
              all(found for _, _, found in results), all(a <= b for a, b in zip(counts, counts[1:])),
              all(out == b"" for _, out, _ in results), flush=True)
        print("dump counts", counts, flush=True)
        code, _, found = await dump()
        print("after", services(found), flush=True)
        await session.ws.close()
    finally:
        master.terminate()
        print("stopped", master.wait(120), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
