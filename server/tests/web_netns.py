# The web application of a master in a network namespace of the test's own, and a second
# namespace joined to it by a veth pair: a browser on the machine itself, clients from the other
# namespace in clear text and over TLS, the hosts file, the reflected secure resource over wss,
# and a document root beside a secret file, holding a FIFO, a device and a socket. Prints one
# line per check for the test to compare.
import asyncio, json, os, shutil, signal, socket, ssl, stat, subprocess, sys, tempfile, time
import msgpack, websockets

olvaned, state, pages = sys.argv[1], sys.argv[2], sys.argv[3]


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=120)


def out(*args, data=None):
    r = subprocess.run(list(args), input=data, capture_output=True, text=True, timeout=120)
    return r.stdout


sh('ip', 'link', 'set', 'lo', 'up')
# The second namespace: a process that only holds it, and one end of the veth pair.
holder = subprocess.Popen(['unshare', '-n', 'sleep', '100000'])
deadline = time.time() + 60
while time.time() < deadline:
    if os.readlink(f'/proc/{holder.pid}/ns/net') != os.readlink('/proc/self/ns/net'):
        break
    time.sleep(0.05)
sh('ip', 'link', 'add', 'web0', 'type', 'veth', 'peer', 'name', 'web1')
sh('ip', 'link', 'set', 'web1', 'netns', str(holder.pid))
sh('ip', 'addr', 'add', '10.78.0.1/24', 'dev', 'web0')
sh('ip', 'link', 'set', 'web0', 'up')
inside = ['nsenter', '-t', str(holder.pid), '-n']
sh(*inside, 'ip', 'link', 'set', 'lo', 'up')
sh(*inside, 'ip', 'addr', 'add', '10.78.0.2/24', 'dev', 'web1')
sh(*inside, 'ip', 'link', 'set', 'web1', 'up')


def answers(host):
    try:
        socket.create_connection((host, 9629), timeout=1).close()
        return True
    except OSError:
        return False


def start(*extra):
    env = dict(os.environ, STATE_DIRECTORY=state, OLVANE_PUBLIC_DOMAIN='reflect.example')
    p = subprocess.Popen([olvaned, '--master', *extra], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 120
    while time.time() < deadline and p.poll() is None and not (answers('127.0.0.1') and answers('10.78.0.1')):
        time.sleep(0.2)
    return p


def stop(p):
    p.terminate()
    p.wait(60)


def status():
    return json.loads(out('curl', '-s', '-H', 'Content-Type: application/json', 'http://127.0.0.1:9629/status'))


p = start()
print('up', answers('127.0.0.1'), answers('10.78.0.1'), flush=True)

# A browser on this machine runs the page's script, which reads the role from /status.
dom = out('chromium-headless-shell', '--no-sandbox', '--ignore-certificate-errors', '--virtual-time-budget=5000',
          '--dump-dom', 'https://localhost:9629/')
print('dom', '<strong id="role">master</strong>' in dom, '<span id="role-type">1</span>' in dom, flush=True)

# From the other namespace: clear text is sent to https on the Host given, TLS gets the file.
index = open(os.path.join(pages, 'index.html'), 'rb').read()
head = out(*inside, 'curl', '-s', '-D', '-', '-o', '/dev/null', 'http://10.78.0.1:9629/console?tab=1')
location = [l for l in head.splitlines() if l.lower().startswith('location:')]
print('plain', head.splitlines()[0], location, flush=True)
body = subprocess.run(inside + ['curl', '-sk', 'https://10.78.0.1:9629/'], capture_output=True, timeout=60).stdout
print('tls', body == index, flush=True)
head = out(*inside, 'curl', '-s', '-0', '-H', 'Host:', '-D', '-', '-o', '/dev/null', 'http://10.78.0.1:9629/app.js')
location = [l for l in head.splitlines() if l.lower().startswith('location:')]
print('http10', location, flush=True)
print('http10 reply', head.splitlines()[:1], flush=True)
head = out(*inside, 'curl', '-s', '-D', '-', '-o', '/dev/null', '-H', 'Host:', 'http://10.78.0.1:9629/app.js')
print('http11 no host', head.splitlines()[0], flush=True)

# The mothership address: refused from the other machine, set from this one, shown in /status.
hosts_file = os.path.join(state, 'olvane', 'hosts.json')
before = open(hosts_file).read() if os.path.exists(hosts_file) else None
head = out(*inside, 'curl', '-s', '-D', '-', '-o', '/dev/null', '-X', 'POST',
           'http://10.78.0.1:9629/mothership?address=10.78.0.2')
after = open(hosts_file).read() if os.path.exists(hosts_file) else None
print('remote mothership', head.splitlines()[0], before == after, flush=True)
print('mothership', out('curl', '-s', '-X', 'POST', 'http://127.0.0.1:9629/mothership?address=10.78.0.2'),
      status()['mothership'], flush=True)

# A file moved over the hosts file is read again.
with open(os.path.join(state, 'olvane', 'next.json'), 'w') as f:
    f.write('["10.78.0.9","master.example"]')
os.rename(os.path.join(state, 'olvane', 'next.json'), hosts_file)
deadline = time.time() + 60
while time.time() < deadline and status()['mothership'] != ['10.78.0.9', 'master.example']:
    time.sleep(0.1)
print('moved', status()['mothership'], flush=True)

# The secure resource a browser reaches this role under.
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE


async def reflect(host):
    async with websockets.connect(f'wss://{host}:9629/msgpackrpc', ssl=ctx) as ws:
        await ws.send(msgpack.packb({'jsonrpc': '2.0', 'method': '/daemon/reflect_secure_resource', 'params': [],
                                     'id': 7}))
        return msgpack.unpackb(await ws.recv())


v4 = asyncio.run(reflect('127.0.0.1'))
print('reflect v4', v4.get('result'), 'error' in v4, flush=True)
v6 = asyncio.run(reflect('[::1]'))
print('reflect v6', v6.get('error', {}).get('code'), 'result' in v6, flush=True)
stop(p)

# A document root: the same paths from a folder, nothing beside it.
top = tempfile.mkdtemp()
root = os.path.join(top, 'root')
shutil.copytree(pages, root)
with open(os.path.join(top, 'secret'), 'w') as f:
    f.write('the secret')
os.symlink('../secret', os.path.join(root, 'link'))
p = start('--document-root', root)
for path in ['/../secret', '/%2e%2e/secret', '/console/..%2f..%2fsecret', '/link', '/console/../../secret']:
    r = subprocess.run(['curl', '-s', '--path-as-is', '-w', '\n%{http_code}', 'http://127.0.0.1:9629' + path],
                       capture_output=True, text=True, timeout=60).stdout
    print('outside', path, r.rsplit('\n', 1)[-1], 'the secret' not in r, flush=True)
body = subprocess.run(['curl', '-s', 'http://127.0.0.1:9629/console'], capture_output=True, timeout=60).stdout
print('root console', body == open(os.path.join(root, 'console', 'index.html'), 'rb').read(), flush=True)

# Only regular files beneath the root. A FIFO without a writer, a link to /dev/zero, a device
# node of the zero device and a socket are each 404 at once; /ping answers while the FIFO is
# asked for, and SIGTERM then stops the master.
os.mkfifo(os.path.join(root, 'fifo.js'))
os.symlink('/dev/zero', os.path.join(root, 'zero.js'))
os.mknod(os.path.join(root, 'device.js'), 0o600 | stat.S_IFCHR, os.makedev(1, 5))
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(os.path.join(root, 'socket.js'))
listener.listen(1)


def code_of(path):
    return ['curl', '-s', '-o', '/dev/null', '--max-time', '120', '-w', '%{http_code}', 'http://127.0.0.1:9629' + path]


fifo = subprocess.Popen(code_of('/fifo.js'), stdout=subprocess.PIPE, text=True)
ping = out(*code_of('/ping'))
print('special fifo.js', fifo.communicate(timeout=180)[0], 'ping', ping, flush=True)
for name in ('zero.js', 'device.js', 'socket.js'):
    print('special', name, out(*code_of('/' + name)), flush=True)
fifo = subprocess.Popen(code_of('/fifo.js'), stdout=subprocess.PIPE, text=True)
p.send_signal(signal.SIGTERM)
try:
    print('sigterm stops', p.wait(120) is not None, flush=True)
except subprocess.TimeoutExpired:
    print('sigterm stops', False, flush=True)
    p.kill()
    p.wait(60)
fifo.communicate(timeout=180)
listener.close()
shutil.rmtree(top)
holder.kill()
