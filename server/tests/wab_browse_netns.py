# Wide-area DNS-SD browsing through the rule engine, asked by real clients inside the network
# and mount namespace this script runs in (started under `unshare -n -m`): dig over UDP,
# long-lived queries by dnspython over TCP and UDP, and avahi-daemon with wide-area browsing
# on its own bus, our server on port 53 in its resolv.conf.
#
#   wab_browse_netns.py OLVANE_WAB_PEER SCRATCH_FOLDER
#
# Prints one line per observation; the test compares them with its table.
import functools, os, socket, struct, subprocess, sys, time
import dns.edns, dns.flags, dns.message, dns.name, dns.rcode, dns.rdatatype
import wab_support
from wab_peer_process import PeerProcess, write_fixture
from wab_support import LLQ, llq_fields

peer_path, scratch = sys.argv[1], sys.argv[2]
SERVER = '10.53.0.1'
DEADLINE = 60


def run(*args):
    subprocess.run(list(args), check=True)


def say(*words):
    print(*words, flush=True)


run('mount', '--make-rprivate', '/')
run('ip', 'link', 'set', 'lo', 'up')
run('ip', 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1')
run('ip', 'addr', 'add', SERVER + '/24', 'dev', 'v0')
run('ip', 'addr', 'add', '10.53.0.2/24', 'dev', 'v1')
run('ip', 'link', 'set', 'v0', 'up')
run('ip', 'link', 'set', 'v1', 'up')

FLOOR1 = [7, 'subnet:192.168.0.1']
FLOOR2 = [7, 'subnet:192.168.1.1']


def printer(name, host, address, tags, status=0, **more):
    value = {'name': name, 'type': '_ipp._tcp.', 'host': host + '.dnssd.olvane.', 'addresses': [address],
             'priority': 0, 'weight': 0, 'status': status, 'port': 631, 'tags': tags}
    value.update(more)
    return value


def fixture():
    services = [
        printer('Front Desk', 'pc1', '10.1.0.5', ['floor1'], txt=['rp=ipp/print', 'ty=Front Desk'],
                location=[52.5, 13.25]),
        printer('Back Office', 'pc2', '10.1.0.6', ['floor1']),
        printer('Upstairs', 'pc3', '10.1.1.7', ['floor2']),
        printer('Held', 'pc4', '10.1.0.8', ['floor1'], release=True),
        printer('Spare', 'pc5', '10.1.0.9', ['floor1'], status=-1),
        {'name': 'rep', 'type': '_olvane-repeater._tcp', 'host': 'srv.dnssd.olvane.', 'addresses': [SERVER],
         'priority': 0, 'weight': 0, 'status': 0, 'macs': ['02:00:00:00:53:01']},
    ]
    hosts = [{'name': 'pc%d' % i, 'nifs': [['eth0', '10.1.%d.%d' % (1 if i == 3 else 0, 4 + i), 1]]}
             for i in range(1, 6)]
    value = {'self': {'name': 'srv', 'nifs': [['v0', SERVER, 9, '02:00:00:00:53:01']], 'listen': [SERVER]},
             'hosts': hosts, 'services': services, 'zones': [], 'ports': [53], 'multicast': False,
             'metas': ['_ipp._tcp.', '_airplay._tcp.', '_olvane-repeater._tcp.'],
             'subnets': ['192.168.0.1', '192.168.1.1'],
             'rules': [{'name': 'Floor 1', 'leaves': [[0, '_ipp._tcp.'], FLOOR1, [6, 'floor1']]},
                       {'name': 'Floor 2', 'leaves': [[0, '_ipp._tcp.'], FLOOR2, [6, 'floor2']]}]}
    return write_fixture(scratch, value)


class Peer(PeerProcess):
    def __init__(self, env=None):
        super().__init__(peer_path, fixture(), scratch, 'server.wab', env)


def dig(name, rtype):
    out = subprocess.run(['dig', '@' + SERVER, '-t', rtype, name, '+noall', '+comments', '+answer', '+additional',
                          '+tries=3', '+time=5'], capture_output=True, text=True).stdout
    status, sections, current = '?', {'ANSWER': [], 'ADDITIONAL': []}, None
    for line in out.splitlines():
        if 'status:' in line:
            status = line.split('status:')[1].split(',')[0].strip()
        elif line.startswith(';; ANSWER SECTION'):
            current = 'ANSWER'
        elif line.startswith(';; ADDITIONAL SECTION'):
            current = 'ADDITIONAL'
        elif line.startswith(';') or not line.strip():
            continue
        elif current:
            fields = line.split(None, 4)
            if fields[3] == 'OPT':
                continue
            sections[current].append('%s %s %s %s' % (fields[0], fields[1], fields[3], fields[4]))
    return '%s %s' % (status, '|'.join(','.join(sorted(sections[k])) for k in ('ANSWER', 'ADDITIONAL')))


peer = Peer()
say(peer.line('setup'))

BROWSE = '_ipp._tcp.1.0.168.192.dnssd.olvane.'
for name, rtype in [
        (BROWSE, 'PTR'),
        ('_ipp._tcp.1.1.168.192.dnssd.olvane.', 'PTR'),
        ('_ipp._tcp.9.9.9.10.dnssd.olvane.', 'PTR'),
        ('_services._dns-sd._udp.1.0.168.192.dnssd.olvane.', 'PTR'),
        ('_universal._sub._ipp._tcp.1.1.168.192.dnssd.olvane.', 'PTR'),
        ('_color._sub._ipp._tcp.1.1.168.192.dnssd.olvane.', 'PTR'),
        ('_ipps._tcp.1.1.168.192.dnssd.olvane.', 'PTR'),
        ('db._dns-sd._udp.1.0.168.192.dnssd.olvane.', 'PTR'),
        ('db._dns-sd._udp.server.olvane.', 'PTR'),
        ('b._dns-sd._udp.server.olvane.', 'PTR'),
        ('r._dns-sd._udp.dnssd.olvane.', 'PTR'),
        ('Front Desk._ipp._tcp.dnssd.olvane.', 'SRV'),
        ('front desk._ipps._tcp.dnssd.olvane.', 'SRV'),
        ('Front Desk._ipp._tcp.dnssd.olvane.', 'TXT'),
        ('Front Desk._ipp._tcp.dnssd.olvane.', 'LOC'),
        ('Front Desk._color._sub._ipp._tcp.dnssd.olvane.', 'SRV'),
        ('_dns-llq._tcp.dnssd.olvane.', 'SRV'),
        ('dnssd.olvane.', 'PTR'),
        ('_sub._ipp._tcp.dnssd.olvane.', 'PTR'),
        ('_ipp._tcp.1.0.300.192.dnssd.olvane.', 'PTR'),
]:
    say('dig', name, rtype, dig(name, rtype))


# --- long-lived queries --------------------------------------------------------------------------

def llq_option(opcode, llq_id=0, lease=7200, context=()):
    data = struct.pack('!HHHQI', 1, opcode, 0, llq_id, lease)
    for entry in context:
        data += bytes([len(entry)]) + entry
    if context:
        data += b'\0'
    return dns.edns.GenericOption(LLQ, data)


def llq_query(name, opcode=1, llq_id=0, context=(), qid=None, lease=7200):
    q = dns.message.make_query(name, 'PTR', use_edns=0, options=[llq_option(opcode, llq_id, lease, context)])
    q.flags &= ~dns.flags.RD
    if qid is not None:
        q.id = qid
    return q


Stream = functools.partial(wab_support.Stream, SERVER)


def wire_ttls(wire):
    # The answers' TTL fields as sent: dnspython reads one with its top bit set as 0.
    def skip_name(at):
        while True:
            n = wire[at]
            if n & 0xC0 == 0xC0:
                return at + 2
            if n == 0:
                return at + 1
            at += 1 + n
    qd, an = struct.unpack('!HH', wire[4:8])
    at = 12
    for _ in range(qd):
        at = skip_name(at) + 4
    ttls = []
    for _ in range(an):
        at = skip_name(at)
        _, _, ttl, rdlength = struct.unpack('!HHIH', wire[at:at + 10])
        ttls.append(ttl)
        at += 10 + rdlength
    return ttls


def ptrs(m):
    out = []
    ttls = iter(wire_ttls(m.wire))
    for rrset in m.answer:
        for rd in rrset:
            out.append('%s/%d' % (rd.target.to_text(), next(ttls)))
    return ','.join(sorted(out))


def count(m):
    return sum(len(r) for r in m.answer)


def parse(wire):
    m = dns.message.from_wire(wire)
    m.wire = wire
    return m


def locs(m):
    return sum(len(r) for r in m.additional if r.rdtype == dns.rdatatype.LOC)


def su(a, b, c, d):
    return b'su=' + bytes([a, b, c, d])


# The first reply, then one push per change, all with the request's id and the query's.
s = Stream()
FLOOR1_CONTEXT = [su(192, 168, 0, 1)]
s.send(llq_query(BROWSE, context=FLOOR1_CONTEXT, qid=4242))
first = s.recv()
f = llq_fields(first)
llq_id = f[3]
say('llq-first', first.id, dns.rcode.to_text(first.rcode()), ptrs(first), 'opcode', f[1], 'lease', f[4],
    'id-set', llq_id != 0, 'locs', locs(first), 'opt-first', first.edns == 0)
say(peer.ask('status Spare _ipp._tcp. 0', 'status'))
push = s.recv()
f = llq_fields(push)
say('llq-add', push.id, ptrs(push), 'opcode', f[1], 'same-id', f[3] == llq_id, 'locs', locs(push),
    'question', push.question[0].name.to_text())
say(peer.ask('status Spare _ipp._tcp. -1', 'status'))
push = s.recv()
f = llq_fields(push)
say('llq-remove', push.id, ptrs(push), 'opcode', f[1], 'same-id', f[3] == llq_id)
say(peer.llqs('llqs 1 1'))

# Context entries go to the engine in the order sent; the browse domain's subnet is then
# not used: 1.1.168.192 in the name, 192.168.0.1 in the context.
s.send(llq_query('_ipp._tcp.1.1.168.192.dnssd.olvane.', context=[b'xy=1', su(192, 168, 0, 1), b'zq=2'], qid=7))
ctx = s.recv()
say('llq-context', ptrs(ctx))
log = peer.stderr()
at = log.find('bad context key xy=')
at = log.find('add_query subnet: 192.168.0.1', at) if at >= 0 else -1
at = log.find('bad context key zq=', at) if at >= 0 else -1
say('context-order', at >= 0)

# A REFRESH of the first query with lease 0: answered at once, no answers; that query ends.
s.send(llq_query(BROWSE, opcode=2, llq_id=llq_id, qid=4243, lease=0))
ref = s.recv()
f = llq_fields(ref)
say('llq-refresh', ref.id, 'answers', count(ref), 'opcode', f[1], 'lease', f[4], 'same-id', f[3] == llq_id)
say('after-refresh', peer.llqs('llqs 1 1'))

# Closing ends every query of the connection.
s.close()
say('closed-logged', peer.wait_log('llq was closed...cleaning up', 1))
say('after-close', peer.llqs('llqs 0 0'))

# Over UDP: one reply; nothing is held.
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(DEADLINE)
u.sendto(llq_query(BROWSE, context=FLOOR1_CONTEXT, qid=99).to_wire(), (SERVER, 53))
m = parse(u.recv(4096))
f = llq_fields(m)
say('llq-udp', m.id, ptrs(m), 'opcode', f[1], 'id-set', f[3] != 0)
say('udp-after', peer.llqs('llqs 0 0'))

# Type enumeration over LLQ: one answer, the connection holds no query for it.
s = Stream()
s.send(llq_query('_services._dns-sd._udp.1.0.168.192.dnssd.olvane.', qid=5))
m = s.recv()
say('llq-types', ptrs(m), peer.llqs('llqs 0 0'))
s.close()
peer.stop()

# At most two long-lived queries a connection here: the third is answered once, SERV-FULL.
peer = Peer({'OLVANE_DNS_LLQ_PER_CONNECTION': '2'})
peer.line('setup')
s = Stream()
for i in range(3):
    s.send(llq_query(BROWSE, context=[su(192, 168, 0, 1)], qid=100 + i))
    m = s.recv()
    f = llq_fields(m)
    say('llq-limit', m.id, 'error', f[2], 'answers', count(m))
say('after-limit', peer.llqs('llqs 2 2'))
s.close()
peer.stop()

# --- avahi-daemon browsing the wide-area domain ------------------------------------------------------
peer = Peer()
peer.line('setup')
run('mount', '-t', 'tmpfs', 'tmpfs', '/run')
os.makedirs('/run/avahi-daemon', exist_ok=True)
run('mount', '-t', 'tmpfs', 'tmpfs', '/etc/avahi/services')
resolv = os.path.join(scratch, 'resolv.conf')
with open(resolv, 'w') as f:
    f.write('nameserver %s\n' % SERVER)
run('mount', '--bind', resolv, '/etc/resolv.conf')
bus = os.path.join(scratch, 'system_bus_socket')
with open(os.path.join(scratch, 'bus.conf'), 'w') as f:
    f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            '<busconfig><type>system</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>'
            '<policy context="default"><allow user="*"/><allow own="*"/>'
            '<allow send_type="method_call"/><allow send_type="signal"/>'
            '<allow send_type="method_return"/><allow send_type="error"/>'
            '<allow receive_type="method_call"/><allow receive_type="signal"/>'
            '<allow receive_type="method_return"/><allow receive_type="error"/>'
            '</policy></busconfig>\n' % bus)
daemons = [subprocess.Popen(['dbus-daemon', '--config-file=' + os.path.join(scratch, 'bus.conf'), '--nofork',
                             '--nopidfile'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
end = time.monotonic() + DEADLINE
while not os.path.exists(bus) and time.monotonic() < end:
    time.sleep(0.05)
os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = 'unix:path=' + bus
with open(os.path.join(scratch, 'avahi-daemon.conf'), 'w') as f:
    f.write('[server]\nhost-name=olvane-wab\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=v1\n'
            '[wide-area]\nenable-wide-area=yes\n[publish]\npublish-hinfo=no\npublish-workstation=no\n'
            '[reflector]\n[rlimits]\n')
daemons.append(subprocess.Popen(['avahi-daemon', '-f', os.path.join(scratch, 'avahi-daemon.conf'), '--no-drop-root',
                                 '--no-chroot', '--no-rlimits', '--no-proc-title'],
                                stdout=open(os.path.join(scratch, 'avahi.log'), 'w'), stderr=subprocess.STDOUT))
end = time.monotonic() + DEADLINE
while time.monotonic() < end:
    r = subprocess.run(['dbus-send', '--system', '--print-reply', '--dest=org.freedesktop.Avahi', '/',
                        'org.freedesktop.Avahi.Server.GetState'], capture_output=True, text=True)
    if 'int32 2' in r.stdout:
        break
    time.sleep(0.1)
resolved = set()
end = time.monotonic() + DEADLINE
while time.monotonic() < end:
    r = subprocess.run(['avahi-browse', '-rtp', '-d', '1.0.168.192.dnssd.olvane.', '_ipp._tcp'],
                       capture_output=True, text=True, timeout=DEADLINE)
    for line in r.stdout.splitlines():
        fields = line.split(';')
        if fields[0] == '=' and len(fields) > 8:
            resolved.add('%s@%s:%s' % (fields[3].replace('\\032', ' '), fields[7], fields[8]))
    if len(resolved) >= 2:
        break
    time.sleep(0.2)
say('avahi', ','.join(sorted(resolved)))
for d in daemons:
    d.terminate()
    d.wait(timeout=DEADLINE)
peer.stop()
say('done')
