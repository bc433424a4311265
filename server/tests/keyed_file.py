"""A master's keyed data file read and written from outside with SQLCipher's shell, for the
scenarios that set what no client can.

    data = KeyedFile(SHELL, os.path.join(STATE, "olvane", "data"), KEY)
    for oid, record in data.records("service").items(): ...
    data.rewrite("service", oid, record, status=0)
"""
import subprocess

import msgpack


class KeyedFile:
    def __init__(self, shell, path, key):
        self.shell, self.path, self.key = shell, path, key

    def sql(self, script):
        """The output lines of `script`, run on the unlocked file."""
        r = subprocess.run([self.shell, "-batch", self.path], input=f"PRAGMA key='{self.key}';\n{script}",
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        return lines[1:] if lines and lines[0] == "ok" else lines

    def records(self, table):
        """{oid: decoded record} of every row of `table`."""
        out = {}
        for line in self.sql(f'SELECT oid, hex(deflated) FROM "{table}";'):
            oid, blob = line.split("|")
            out[int(oid)] = msgpack.unpackb(bytes.fromhex(blob), raw=False, strict_map_key=False)
        return out

    def rewrite(self, table, oid, record, **columns):
        """Row `oid` of `table` holding `record`, with its own columns set as given."""
        sets = ", ".join([f"deflated = X'{msgpack.packb(record).hex()}'"] +
                         [f"{k} = '{v}'" if isinstance(v, str) else f"{k} = {v}" for k, v in columns.items()])
        self.sql(f'UPDATE "{table}" SET {sets} WHERE oid = {oid};')
