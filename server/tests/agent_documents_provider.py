"""A print provider's start_job command in script form, for agent_documents_netns_test:

    python3 agent_documents_provider.py --start-job SOURCE DEST OPTIONS FILENAME

Copies the bytes it finds at FILENAME to seen.bin in its working directory and writes there
seen.json ({"args": [...], "filename": ..., "error": ...}), both before it reports the job
completed: the test reads them once start_job has answered, which is after the report.
"""
import json
import os
import sys

args = sys.argv[1:]
seen = {"args": args, "filename": args[-1] if args else None}
try:
    with open(args[-1], "rb") as f:
        data = f.read()
except (IndexError, OSError) as e:
    data = b""
    seen["error"] = str(e)
with open("seen.bin", "wb") as f:
    f.write(data)
# Renamed into place: whoever sees seen.json finds seen.bin whole.
with open("seen.json.tmp", "w") as f:
    json.dump(seen, f)
os.rename("seen.json.tmp", "seen.json")
print(json.dumps({"id": 21, "name": "fetched first", "owner": "ann", "pages": 1, "state": 9}), flush=True)
