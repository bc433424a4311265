"""A print provider's cancel_job command as the agent runs it, standing in for a plug-in:

    python3 agent_jobs_provider.py FOLDER TAG EXIT PRINTER JOB

writes every argument it got, as a JSON list, to FOLDER/TAG.argv, then exits with EXIT."""
import json
import os
import sys

folder, tag, status = sys.argv[1], sys.argv[2], int(sys.argv[3])
path = os.path.join(folder, tag + ".argv")
with open(path + ".part", "w") as f:
    json.dump(sys.argv[1:], f)
os.rename(path + ".part", path)
sys.exit(status)
