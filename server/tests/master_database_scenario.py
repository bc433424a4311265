# The master's data file as an administrator meets it, with SQLCipher's own shell as the
# outside reader and writer. Run inside a network namespace of its own (unshare -n) as root.
# Prints one line "<case> <checks...>" per case; the test compares them. With "tmpfs" it runs
# the cases of a full file system instead, which must then be in a mount namespace of its own
# (unshare -m).
#   master_database_scenario.py OLVANED SQLCIPHER STATE_ROOT [tmpfs]
import base64, json, os, shutil, socket, subprocess, sys, time

import msgpack

olvaned, shell, root = sys.argv[1:4]
KEY = 'a key of the tests'


def sql(path, script, key=KEY):
    """Runs `script` in the shell on `path`; its output lines (the key's "ok" left out)."""
    text = (f"PRAGMA key='{key}';\n" if key else '') + script
    r = subprocess.run([shell, '-batch', path], input=text, capture_output=True, text=True, timeout=60)
    lines = r.stdout.splitlines()
    if key and lines and lines[0] == 'ok':
        lines = lines[1:]
    return lines, r.returncode, r.stderr


def rows(path, table):
    """(oid, decoded record) of every row, read by the shell and decoded by python3-msgpack."""
    out, _, _ = sql(path, f'SELECT oid, hex(deflated) FROM "{table}" ORDER BY oid;')
    result = []
    for line in out:
        oid, blob = line.split('|')
        result.append((int(oid), msgpack.unpackb(bytes.fromhex(blob), raw=False, strict_map_key=False)))
    return result


def folder(name):
    path = os.path.join(root, name)
    shutil.rmtree(path, ignore_errors=True)
    data = os.path.join(path, 'olvane')
    os.makedirs(data)
    return path, data


def env_for(state, **extra):
    env = dict(os.environ, STATE_DIRECTORY=state, OLVANE_DATABASE_KEY=KEY)
    env.pop('OLVANE_SITE_KEY', None)
    env.update(extra)
    return env


def answers():
    try:
        socket.create_connection(('127.0.0.1', 9629), timeout=1).close()
        return True
    except OSError:
        return False


def run_master(state, args=(), env=None, serve=False):
    """Runs the master; with `serve` until it answers on its port, then stops it.
    Returns (exit status or 'served', output)."""
    env = env or env_for(state)
    if not serve:
        r = subprocess.run([olvaned, '--master', *args], env=env, capture_output=True, text=True, timeout=300)
        return r.returncode, r.stdout, r.stderr
    p = subprocess.Popen([olvaned, '--master', *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    deadline = time.time() + 240
    while not answers() and time.time() < deadline and p.poll() is None:
        time.sleep(0.2)
    up = answers()
    p.terminate()
    out, err = p.communicate(timeout=120)
    return ('served' if up else p.returncode), out, err


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def keyed_file(path, script, key=KEY):
    out, code, err = sql(path, script, key)
    assert code == 0, err


def post_mortems(data):
    return sorted(n for n in os.listdir(data) if n.startswith('data.postmortem.'))


def version(path):
    return int(sql(path, 'PRAGMA user_version;')[0][0])


subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)


def main():
    # --- files that do not open or unlock stop the start, untouched -----------------------------
    def refused(name, make, hold=None, names='OLVANE_DATABASE_KEY'):
        state, data = folder(name)
        path = os.path.join(data, 'data')
        make(path)
        before = read(path) if os.path.isfile(path) else None
        holder = None
        if hold:
            holder = subprocess.Popen([shell, '-batch', path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
            holder.stdin.write(f"PRAGMA key='{KEY}';\nBEGIN EXCLUSIVE;\nSELECT 'held';\n")
            holder.stdin.flush()
            while holder.stdout.readline().strip() != 'held':
                pass
        code, out, err = run_master(state)
        if holder:
            holder.stdin.write('ROLLBACK;\n.quit\n')
            holder.stdin.close()
            holder.wait(timeout=60)
        after = read(path) if os.path.isfile(path) else None
        print(name, code == 1, before == after, 'ERROR' in err and path in err and names in err,
              post_mortems(data) == [], flush=True)


    refused('other-key', lambda p: keyed_file(p, 'CREATE TABLE t(x); PRAGMA user_version=14;', key='another key'))
    refused('random-bytes', lambda p: open(p, 'wb').write(os.urandom(8192)))
    # A folder is not a file that a key could open: its line says what it is.
    refused('folder', lambda p: os.mkdir(p), names='is a folder, not the data file')
    refused('shell-lock', lambda p: keyed_file(p, 'CREATE TABLE t(x); PRAGMA user_version=14;'), hold=True)


    # --- files given up: a byte copy, then a clean file -------------------------------------------
    def given_up(name, script):
        state, data = folder(name)
        path = os.path.join(data, 'data')
        keyed_file(path, script)
        before = read(path)
        code, out, err = run_master(state, serve=True)
        copies = post_mortems(data)
        equal = len(copies) == 1 and read(os.path.join(data, copies[0])) == before
        print(name, code == 'served', equal, version(path) == 14, 'copying database file to post mortem file' in err,
              flush=True)
        return state, data, path, before


    given_up('version-10', 'CREATE TABLE t(x); INSERT INTO t VALUES (1); PRAGMA user_version=10;')
    state, data, path, before = given_up(
        'quick-check', 'CREATE TABLE a(x); CREATE TABLE b(y); INSERT INTO a VALUES (1); PRAGMA user_version=14;\n'
        '.dbconfig defensive off\nPRAGMA writable_schema=ON; UPDATE sqlite_master SET rootpage=(SELECT rootpage FROM sqlite_master '
        "WHERE name='a') WHERE name='b'; PRAGMA writable_schema=OFF;")

    # A failure in a second whose name is taken: the copy gets ".0". The names of the next few
    # seconds are made first, so the clock's progress during the start cannot matter.
    keyed_file(path, 'CREATE TABLE t(x); PRAGMA user_version=10;')
    now = time.time()
    for ahead in range(0, 30):
        name = 'data.postmortem.' + time.strftime('%Y%m%dT%H%M%S', time.localtime(now + ahead))
        if not os.path.exists(os.path.join(data, name)):
            open(os.path.join(data, name), 'w').close()
    code, out, err = run_master(state, serve=True)
    print('same-second', code == 'served', any(n.endswith('.0') and os.path.getsize(os.path.join(data, n)) > 0
                                               for n in post_mortems(data)), flush=True)

    # A file newer than this program stays as it is.
    state, data = folder('newer')
    path = os.path.join(data, 'data')
    keyed_file(path, 'CREATE TABLE t(x); PRAGMA user_version=15;')
    before = read(path)
    code, out, err = run_master(state)
    print('newer', code == 1, read(path) == before, post_mortems(data) == [], 'invalid database version 15' in err,
          flush=True)

    # --- a second master in the same data folder ---------------------------------------------------
    state, data = folder('second')
    first = subprocess.Popen([olvaned, '--master'], env=env_for(state), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    deadline = time.time() + 240
    while not answers() and time.time() < deadline and first.poll() is None:
        time.sleep(0.2)
    path = os.path.join(data, 'data')
    before = read(path)
    code, out, err = run_master(state)
    print('second-master', answers(), code == 1, 'another master is running' in err, flush=True)
    first.terminate()
    first.wait(timeout=120)

    # --- --dump ------------------------------------------------------------------------------------
    SECRET = ('password', 'secret', 'token')


    def redacted(value):
        if isinstance(value, dict):
            return {k: ('***' if any(s in k.lower() for s in SECRET) else redacted(v)) for k, v in value.items()}
        if isinstance(value, list):
            return [redacted(v) for v in value]
        if isinstance(value, bytes):
            return value
        return value


    dump_state, dump_data = folder('dump')
    target = os.path.join(root, 'dumped')
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    dump_file = os.path.join(target, 'file')
    # The master writes the file: one start fills configuration, its host and the templates.
    src_state, src_data = folder('dump-source')
    run_master(src_state, serve=True)
    shutil.copy(os.path.join(src_data, 'data'), dump_file)
    # Every dumped table gets rows of its own, written by the shell.
    base = {'created': 0, 'modified': 0, 'created_logical': 7, 'modified_logical': 7, 'tags': ['blue']}
    filled = {
        'configuration': [{'site_name': 'Branch', 'site_id': 'b-1', 'site_url': '', 'company_name': 'Co',
                           'admin_password_hash': 'c2VjcmV0', 'allow_user_generated_guest_users': False,
                           'job_name_prefix': ''}],
        'service': [{'name': 'Front Desk', 'type': ['_ipp', '_tcp'], 'port': 631, 'priority': 1, 'weight': 2,
                     'status': 0}],
        'tag': [{'value': 'blue', 'visible': True, 'destructible': True}],
        'user': [{'provider': 'System', 'domain': '', 'name': 'ann', 'display_name': 'Ann', 'guid': 'g-1',
                  'created_with_provider': False}],
        'subnet': [{'address': [10, 1, 0, 0]}],
        'trash': [{'type': 'service', 'ooid': 12, 'deleted_logical': 9}],
    }
    script = []
    for table, records in filled.items():
        for record in records:
            blob = msgpack.packb(dict(base, table=table, **record)).hex()
            script.append(f"INSERT INTO {table}(deflated, created_logical, modified_logical, tags) "
                          f"VALUES (X'{blob}', 7, 7, 'blue');")
    keyed_file(dump_file, '\n'.join(script))
    before = read(dump_file)
    code, out, err = run_master(dump_state, ['--dump', dump_file])
    lines_ok = code == 0 and out == ''
    records = []
    decoder = json.JSONDecoder()
    text = err
    pos = 0
    while True:
        start = text.find('{\n', pos)
        if start < 0:
            break
        try:
            value, end = decoder.raw_decode(text, start)
        except ValueError:
            pos = start + 1
            continue
        records.append(value)
        pos = end
    tables = [r.get('table') for r in records]
    order = ['configuration', 'host', 'service', 'tag', 'user', 'subnet', 'trash']
    in_order = tables == sorted(tables, key=order.index) if all(t in order for t in tables) else False
    expected = []
    for table in order:
        for oid, record in rows(dump_file, table):
            record = dict(record, oid=oid, table=table)
            expected.append(record)


    def jsonish(value):
        if isinstance(value, dict):
            return {k: jsonish(v) for k, v in value.items()}
        if isinstance(value, list):
            return [jsonish(v) for v in value]
        if isinstance(value, bytes):
            return base64.b64encode(value).decode()
        return value


    # What the shell read and python3-msgpack decoded, as the dump writes it: every stored member
    # with the same value.
    mismatches = [(e['table'], k) for e, r in zip(expected, records) for k, v in jsonish(redacted(e)).items()
                  if k != 'path' and r.get(k) != v]
    same = len(expected) == len(records) and not mismatches
    if not same:
        print('dump-mismatch', len(expected), len(records), mismatches[:10], flush=True)
    print('dump', lines_ok, in_order, len(records) > 0, same, read(dump_file) == before,
          os.listdir(target) == ['file'], flush=True)
    hashes = [r.get('admin_password_hash') for r in records if r.get('table') == 'configuration']
    print('dump-secret', all(h == '***' for h in hashes), flush=True)

    code, out, err = run_master(dump_state, ['--dump', os.path.join(target, 'missing')])
    print('dump-missing', code == 1, not os.path.exists(os.path.join(target, 'missing')), 'ERROR' in err, flush=True)
    code, out, err = run_master(dump_state, ['--dump', dump_file], env=env_for(dump_state, OLVANE_DATABASE_KEY='wrong'))
    print('dump-wrong-key', code == 1, read(dump_file) == before, 'ERROR' in err, flush=True)


def fill(folder, leave):
    """Fills the file system of `folder` with a file until `leave` bytes are free (0: none)."""
    st = os.statvfs(folder)
    fd = os.open(os.path.join(folder, 'filler'), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        os.write(fd, b'\0' * max(st.f_bavail * st.f_frsize - leave, 0))
        while not leave:
            os.write(fd, b'\0' * 4096)
    except OSError:
        pass
    os.close(fd)


def tmpfs_cases():
    """Data folders on a small tmpfs: a run of its own (unshare -m) mounts one per case."""
    def small_folder(name):
        state, data = folder(name)
        subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=4m,mode=0700', 'tmpfs', data], check=True)
        # A first start writes what the master keeps beside its data file, so that the full
        # file system meets the data file's own steps.
        code, out, err = run_master(state, serve=True)
        assert code == 'served', err
        os.unlink(os.path.join(data, 'data'))
        return state, data

    # A file given up whose post-mortem copy does not fit: it stays as it was.
    state, data = small_folder('no-room-for-copy')
    path = os.path.join(data, 'data')
    keyed_file(path, 'CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(400000)); PRAGMA user_version=10;')
    fill(data, 64 * 1024)
    before = read(path)
    code, out, err = run_master(state)
    print('no-room-for-copy', code == 1, read(path) == before, post_mortems(data) == [],
          'no post mortem copy' in err and path in err, flush=True)

    # No data file and no room for a new one: the start stops and leaves no half-made file.
    state, data = small_folder('no-room-for-clean')
    fill(data, 0)
    code, out, err = run_master(state)
    path = os.path.join(data, 'data')
    print('no-room-for-clean', code == 1, 'intialize clean db failed' in err,
          not os.path.exists(path) or os.path.getsize(path) == 0, flush=True)


if __name__ == '__main__':
    if sys.argv[4:] == ['tmpfs']:
        tmpfs_cases()
    else:
        main()
