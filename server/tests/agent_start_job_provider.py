"""A print provider's start_job command in script form, for agent_start_job_netns_test:

    python3 agent_start_job_provider.py --start-job SOURCE DEST OPTIONS FILENAME
    python3 agent_start_job_provider.py --cancel-job PRINTER ACTUAL

It writes what it was given to $START_JOB_FILES/<spool file name>.got, then follows the plan
$START_JOB_FILES/<spool file name>.plan: {"steps": [...], "exit": N}, each step one of
{"report": OBJECT} (printed as one JSON line; "$owner" becomes the source user's name and
"$now" the current time in seconds), {"raw": TEXT} (printed as it is) or {"gate": NAME} (waits
until $START_JOB_FILES/NAME exists). What it printed goes to <spool file name>.printed before
it exits with N. A cancel writes its arguments to $START_JOB_FILES/cancel-<ACTUAL's id>.got.
"""
import json
import os
import sys
import time

FILES = os.environ["START_JOB_FILES"]


def path(name):
    return os.path.join(FILES, name)


def write(name, value):
    # Renamed into place: the test reads the file as soon as it appears.
    with open(path(name + ".tmp"), "w") as f:
        json.dump(value, f)
    os.rename(path(name + ".tmp"), path(name))


def keys(text):
    """The member names of a JSON object text in the order they were written, nested ones too."""
    found = {}

    def hook(pairs):
        names = [k for k, _ in pairs]
        if "print_quality" in names:
            found["options"] = names
        elif "klass" in names:
            found["media"] = names
        elif "left" in names:
            found.setdefault("margins", []).append(names)
        elif "user" in names:
            found["source"] = names
        return dict(pairs)

    json.loads(text, object_pairs_hook=hook)
    return found


def main():
    args = sys.argv[1:]
    if args and args[0] == "--cancel-job":
        # PRINTER ACTUAL: what was cancelled goes to cancel-<actual's id>.got.
        write("cancel-%s.got" % json.loads(args[2]).get("id"), {"argv": sys.argv})
        sys.exit(0)
    key = os.path.basename(args[-1]) if len(args) == 5 else "unknown"
    got = {"argv": sys.argv, "cwd": os.getcwd(), "service": os.environ.get("OLVANE_SYSTEM_SERVICE"),
           "level": os.environ.get("OLVANE_LOG_LEVEL")}
    try:
        got["source"] = json.loads(args[1])
        got["dest"] = json.loads(args[2])
        got["options"] = json.loads(args[3])
        got["order"] = keys(args[3])
        got["source_order"] = keys(args[1]).get("source")
        got["filename"] = args[4]
    except (IndexError, ValueError) as e:
        got["error"] = str(e)
    write(key + ".got", got)

    with open(path(key + ".plan")) as f:
        plan = json.load(f)
    owner = got.get("source", {}).get("user", {}).get("name", "")
    printed = []
    for step in plan.get("steps", []):
        if "gate" in step:
            deadline = time.monotonic() + 300
            while not os.path.exists(path(step["gate"])) and time.monotonic() < deadline:
                time.sleep(0.05)
        elif "report" in step:
            now = int(time.time())
            report = {k: (owner if v == "$owner" else now if v == "$now" else v) for k, v in step["report"].items()}
            printed.append(report)
            sys.stdout.write(json.dumps(report) + "\n")
            sys.stdout.flush()
        elif "raw" in step:
            sys.stdout.write(step["raw"])
            sys.stdout.flush()
    write(key + ".printed", printed)
    sys.exit(plan.get("exit", 0))


main()
