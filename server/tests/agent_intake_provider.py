"""A print plug-in for agent_intake_netns_test, in script form:

    python3 agent_intake_provider.py --lookup-printers
    python3 agent_intake_provider.py --start-job SOURCE DEST OPTIONS FILENAME

lookup_printers prints two printers, "open-queue" (no credentials needed) and "secure-queue"
("secure": true). start_job writes what it was given to $INTAKE_FILES/<spool file name>.got,
with the document's size, SHA-256 and first five bytes, prints one report of a finished job (id 7, "the_name", the source user's name as owner, 7 pages,
now as start and end, state 9), writes that report to <spool file name>.printed and exits 0.
"""
import hashlib
import json
import os
import sys
import time

FILES = os.environ.get("INTAKE_FILES", "/nonexistent")


def write(name, value):
    # Renamed into place: the test reads the file as soon as it appears.
    path = os.path.join(FILES, name)
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.rename(path + ".tmp", path)


def lookup_printers():
    for name, info, secure in (("open-queue", "Intake Open", False), ("secure-queue", "Intake Secure", True)):
        printer = {"name": name, "info": info, "make_and_model": "Intake Stand-in", "secure": secure}
        sys.stdout.write(json.dumps(printer) + "\n")
    sys.stdout.flush()


def start_job(args):
    got = {"argv": sys.argv}
    try:
        got["source"] = json.loads(args[0])
        got["dest"] = json.loads(args[1])
        got["options"] = json.loads(args[2])
        got["filename"] = args[3]
        # The spool file goes once the job has ended: what the test compares is kept here.
        with open(args[3], "rb") as f:
            document = f.read()
        got["size"] = len(document)
        got["sha256"] = hashlib.sha256(document).hexdigest()
        got["head"] = document[:5].decode("latin-1")
    except (IndexError, ValueError, OSError) as e:
        got["error"] = str(e)
    key = os.path.basename(args[3]) if len(args) == 4 else "unknown"
    write(key + ".got", got)
    now = int(time.time())
    owner = got.get("source", {}).get("user", {}).get("name", "")
    report = {"resource": "ipp://localhost/jobs/7", "id": 7, "name": "the_name", "owner": owner, "pages": 7,
              "start_time": now, "end_time": now, "state": 9}
    sys.stdout.write(json.dumps(report) + "\n")
    sys.stdout.flush()
    write(key + ".printed", report)


def main():
    if sys.argv[1:2] == ["--lookup-printers"]:
        lookup_printers()
    elif sys.argv[1:2] == ["--start-job"]:
        start_job(sys.argv[2:])
    else:
        sys.exit(2)


main()
