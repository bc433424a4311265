# The wide-area DNS-SD server asked by real clients (dig, kdig, dnspython) inside the network
# namespace this script runs in (started under `unshare -n`): loopback plus a veth pair.
#
#   wab_netns.py OLVANE_WAB_PEER SCRATCH_FOLDER
#
# Prints one line per observation; the test compares them with its table.
import functools, os, re, socket, struct, subprocess, sys, time
import dns.flags, dns.message, dns.query, dns.rcode, dns.rdatatype, dns.rrset
import wab_support
from wab_peer_process import PeerProcess, write_fixture
from wab_support import summary, tcp_read, tcp_send, wait_for

peer_path, scratch = sys.argv[1], sys.argv[2]
SERVER = '10.53.0.1'
DEADLINE = 60


def run(*args):
    subprocess.run(list(args), check=True)


run('ip', 'link', 'set', 'lo', 'up')
run('ip', 'link', 'set', 'lo', 'multicast', 'on')
run('ip', 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1')
run('ip', 'addr', 'add', '10.53.0.1/24', 'dev', 'v0')
run('ip', 'addr', 'add', '10.53.0.2/24', 'dev', 'v1')
run('ip', '-6', 'addr', 'add', 'fd00:53::1/64', 'dev', 'v0', 'nodad')
run('ip', 'link', 'set', 'v0', 'up')
run('ip', 'link', 'set', 'v1', 'up')


def say(*words):
    print(*words, flush=True)


def fixture(ports, multicast, listen=()):
    nifs = [['v0', '10.53.0.1', 9], ['v0', 'fd00:53::1', 9], ['v0', 'fe80::1', 9], ['lo', '127.0.0.1', 3],
            ['lo', '::1', 3], ['v9', '192.168.77.1', 0]]
    services = [
        {'name': 'm1', 'type': '_olvane-master._tcp', 'host': 'm1.dnssd.olvane.',
         'addresses': ['10.9.1.1', '127.0.0.1'], 'priority': 1, 'weight': 1, 'status': 0},
        {'name': 'm2', 'type': '_olvane-master._tcp', 'host': 'm2.dnssd.olvane.', 'addresses': ['10.9.1.2'],
         'priority': 0, 'weight': 5, 'status': 0},
        {'name': 'm3', 'type': '_olvane-master._tcp', 'host': 'm3.dnssd.olvane.', 'addresses': ['10.9.1.3'],
         'priority': 0, 'weight': 9, 'status': 0},
        {'name': 'm4', 'type': '_olvane-master._tcp', 'host': 'm4.dnssd.olvane.', 'addresses': ['10.9.1.4'],
         'priority': 0, 'weight': 0, 'status': -32019},
    ]
    # Enough repeaters for an A answer beyond 768 bytes.
    for i in range(60):
        services.append({'name': 'r%d' % i, 'type': '_olvane-repeater._tcp', 'host': 'r%d.dnssd.olvane.' % i,
                         'addresses': ['10.8.0.%d' % (i + 1)], 'priority': 0, 'weight': 0, 'status': 0})
    value = {'self': {'name': 'srv', 'nifs': nifs, 'listen': list(listen)},
             'hosts': [{'name': 'lab', 'nifs': [['eth0', '10.9.0.7', 1], ['eth0', '2001:db8::7', 1]]}],
             'services': services, 'zones': ['corp.example'], 'ports': ports, 'multicast': multicast}
    return write_fixture(scratch, value, 'fixture-%d.json' % time.monotonic_ns())


class Peer(PeerProcess):
    def __init__(self, ports, multicast, listen=(), env=None):
        super().__init__(peer_path, fixture(ports, multicast, listen), scratch, 'server.wab,server.daemon', env)


def records(text, section):
    out = []
    for line in text.splitlines():
        if not line or line.startswith(';'):
            continue
        parts = line.split()
        # name ttl class type rdata... (kdig and dig alike with +noall and a section on)
        if len(parts) >= 5 and parts[2] == 'IN':
            out.append(parts[3] + ' ' + ' '.join(parts[4:]))
    return ','.join(out)


def tool(name, qtype, *extra, binary='dig'):
    retries = '+tries=1' if binary == 'dig' else '+retry=0'
    base = [binary, '@' + SERVER, '+time=10', retries, name, qtype] + list(extra)
    status = re.search(r'status: (\w+)', subprocess.run(base, capture_output=True, text=True, timeout=60).stdout)
    sections = []
    for section in ('+answer', '+authority', '+additional'):
        text = subprocess.run(base + ['+noall', section], capture_output=True, text=True, timeout=60).stdout
        sections.append(records(text, section))
    return '%s %s %s %s %s' % (binary, name, qtype, status.group(1) if status else 'none', '|'.join(sections))


udp = functools.partial(wab_support.udp, server=SERVER)


def tcp_connect():
    s = socket.create_connection((SERVER, 53), timeout=DEADLINE)
    return s


def closed_by_server(s):
    try:
        return s.recv(1) == b''
    except ConnectionResetError:
        return True


# ---- 1. one table through dig and kdig -----------------------------------------------------
peer = Peer([53, 5352], True, env={'OLVANE_DNS_TCP_IDLE_MS': '600000'})
say(peer.line('setup'))
say(peer.ask('listeners', 'listeners'))
for binary in ('dig', 'kdig'):
    for name, qtype in [('ns1.server.olvane.', 'A'), ('master.server.olvane.', 'A'), ('lab.dnssd.olvane.', 'A'),
                        ('lab.corp.example.', 'AAAA'), ('nobody.dnssd.olvane.', 'A'), ('www.example.com.', 'A'),
                        ('x.lab.dnssd.olvane.', 'A'), ('dnssd.olvane.', 'A'), ('lab.dnssd.olvane.', 'MX'),
                        ('dnssd.olvane.', 'SOA'), ('x.dnssd.olvane.', 'SOA'), ('server.olvane.', 'NS')]:
        say(tool(name, qtype, binary=binary))

out = subprocess.run(['kdig', '@' + SERVER, '+tcp', '+keepopen', '+noall', '+answer', 'ns1.server.olvane.', 'A',
                      'lab.dnssd.olvane.', 'A'], capture_output=True, text=True, timeout=60).stdout
say('kdig-keepopen', records(out, 'answer'))
out = subprocess.run(['kdig', '@' + SERVER, '-t', 'AXFR', 'olvane.', '+noall', '+answer'], capture_output=True,
                     text=True, timeout=60).stdout
say('kdig-axfr', records(out, 'answer'))

# ---- dnspython: transfers, format errors, options ------------------------------------------
axfr = dns.message.make_query('olvane.', 'AXFR')
axfr.flags |= dns.flags.RD
r = dns.query.tcp(axfr, SERVER, timeout=DEADLINE)
say('axfr-tcp', summary(r), 'ra' if r.flags & dns.flags.RA else 'nora')
say('axfr-udp', summary(dns.message.from_wire(udp(axfr.to_wire()))))

q = dns.message.make_query('ns1.server.olvane.', 'A')
q.id = 0
say('id0', summary(dns.message.from_wire(udp(q.to_wire()))))
q = dns.message.make_query('ns1.server.olvane.', 'A')
q.question.append(dns.rrset.RRset(dns.name.from_text('lab.dnssd.olvane.'), 1, 1))
say('formerr-two', summary(dns.message.from_wire(udp(q.to_wire()))))
q = dns.message.make_query('ns1.server.olvane.', 'A')
q.answer.append(dns.rrset.from_text('x.olvane.', 60, 'IN', 'A', '1.2.3.4'))
say('formerr-answer', summary(dns.message.from_wire(udp(q.to_wire()))))

q = dns.message.make_query('ns1.server.olvane.', 'A', use_edns=0)
r = dns.message.from_wire(udp(q.to_wire()))
say('edns-udp', r.edns, r.payload)
r = dns.query.tcp(q, SERVER, timeout=DEADLINE)
say('edns-tcp', r.edns, r.payload)

data = udp(dns.message.make_query('repeater.server.olvane.', 'A').to_wire())
say('big-udp', summary(dns.message.from_wire(data)), 512 if len(data) <= 512 else len(data))
say('big-tcp', summary(dns.query.tcp(dns.message.make_query('repeater.server.olvane.', 'A'), SERVER, timeout=DEADLINE)))

# ---- the private multicast endpoint ---------------------------------------------------------
def multicast_ask():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(SERVER))
    s.settimeout(DEADLINE)
    s.sendto(dns.message.make_query('master.server.olvane.', 'A').to_wire(), ('224.0.0.251', 5335))
    r = dns.message.from_wire(s.recv(65535))
    s.close()
    return ','.join(sorted(rd.address for rrset in r.answer for rd in rrset))
say('multicast', multicast_ask())

# ---- bad input: dropped on UDP, closes TCP; the next query is answered ----------------------
good = dns.message.make_query('ns1.server.olvane.', 'A')
header = struct.pack('!HHHHHH', 0x4242, 0x0100, 1, 0, 0, 0)
bad = {
    'loop': header + b'\xc0\x0c' + struct.pack('!HH', 1, 1),
    'cut': header[:5],
    'rdlength': struct.pack('!HHHHHH', 0x4242, 0x0100, 1, 0, 0, 1) + b'\x03ns1\x06server\x06olvane\x00' +
                struct.pack('!HH', 1, 1) + b'\x00' + struct.pack('!HHIH', 1, 1, 60, 100) + b'\x01\x02\x03\x04',
    'rcode': struct.pack('!HHHHHH', 0x4242, 0x0102, 1, 0, 0, 0) + b'\x03ns1\x06server\x06olvane\x00' +
             struct.pack('!HH', 1, 1),
}
for name, wire in bad.items():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(DEADLINE)
    s.sendto(wire, (SERVER, 53))
    s.sendto(good.to_wire(), (SERVER, 53))
    first = dns.message.from_wire(s.recv(65535))
    s.close()
    c = tcp_connect()
    tcp_send(c, wire)
    tcp_closed = closed_by_server(c)
    c.close()
    say('bad', name, 'udp-next-answered', first.id == good.id, 'tcp-closed', tcp_closed)
c = tcp_connect()
c.sendall(b'\x00\x00')
say('bad zero-frame tcp-closed', closed_by_server(c))
c.close()
say('after-bad', summary(dns.query.tcp(good, SERVER, timeout=DEADLINE)))

# ---- TCP connections: two queries on one, freed on close -------------------------------------
c = tcp_connect()
for name in ('ns1.server.olvane.', 'lab.dnssd.olvane.'):
    wire = dns.message.make_query(name, 'A').to_wire()
    tcp_send(c, wire)
replies = [tcp_read(c), tcp_read(c)]
say('two-on-one', ' '.join(summary(r) for r in replies))
c.close()
say('freed-on-close', wait_for(lambda: peer.ask('connections', 'connections') == 'connections 0'))

# ---- a second set-up keeps every listener still wanted and one multicast listener; a gone
# address loses its listeners ------------------------------------------------------------------
say('resetup', peer.ask('setup', 'setup'))
say(peer.ask('listeners', 'listeners'))
say('multicast-again', multicast_ask())
log = peer.stderr()
say('removed', 'removing tcp/10.53.0.1:53' in log, 'removing udp/10.53.0.1:5352' in log,
    'removing tcp/127.0.0.1:5352' in log, 'removing udp/224.0.0.251:5335' in log,
    log.count('setting up tcp/10.53.0.1:53...'))
say('without', peer.ask('setup-without 10.53.0.1', 'setup'))
say('without', peer.ask('listeners', 'listeners'))
log = peer.stderr()
say('removed', 'removing tcp/10.53.0.1:53' in log, 'removing udp/10.53.0.1:5352' in log,
    'removing tcp/fd00:53::1:53' in log)
peer.stop()

# ---- idle connections close; listen addresses narrow port 53 -------------------------------
peer = Peer([53], False, listen=['fd00:53::1'], env={'OLVANE_DNS_TCP_IDLE_MS': '500'})
say('narrow', peer.line('setup'))
say('narrow', peer.ask('listeners', 'listeners'))
c = socket.create_connection(('fd00:53::1', 53), timeout=DEADLINE)
say('idle-closed', closed_by_server(c))
c.close()
peer.stop()

# ---- port 53 held by knotd -----------------------------------------------------------------
zone_file = os.path.join(scratch, 'olvane.zone')
with open(zone_file, 'w') as f:
    f.write('$ORIGIN olvane.\n@ 3600 IN SOA ns1 admin 1 3600 600 86400 3600\n@ 3600 IN NS ns1\nns1 60 IN A 10.53.0.1\n')
conf = os.path.join(scratch, 'knot.conf')
with open(conf, 'w') as f:
    f.write('server:\n  rundir: "%s"\n  listen: 10.53.0.1@53\n  udp-workers: 1\n  tcp-workers: 1\n'
            'database:\n  storage: "%s"\nzone:\n  - domain: olvane.\n    file: "%s"\n' % (scratch, scratch, zone_file))
knot = subprocess.Popen(['knotd', '-c', conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
def knot_up():
    try:
        socket.create_connection((SERVER, 53), timeout=1).close()
        return True
    except OSError:
        return False
say('knotd-up', wait_for(knot_up))
peer = Peer([53], False)
say('held', peer.line('setup'))
log = peer.stderr()
say('held-log', 'unable to create dns/tcp listener on 10.53.0.1:53' in log, 'listen on 10.53.0.1:53 failed' in log)
peer.stop()
knot.terminate()
knot.wait(60)
