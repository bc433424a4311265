# The wide-area DNS-SD server as an outside resolver meets it, inside the network namespace
# this script runs in (started under `unshare -n`): loopback plus a veth pair. Responses are
# never answered (a raw datagram spoofed from the server's own address to itself, and two
# servers pointed at each other), opcodes other than QUERY, questions outside the zones,
# negative answers with the zone's SOA, id 0, datagram sizes with and without EDNS (kdig,
# dnspython), and the private multicast listener taking only what is sent to its group.
#
#   wab_rfc_netns.py OLVANE_WAB_PEER SCRATCH_FOLDER
#
# Prints one line per observation; the test compares them with its table.
import functools, re, socket, struct, subprocess, sys, time
import dns.edns, dns.flags, dns.message, dns.opcode, dns.query, dns.rcode, dns.rdatatype
import wab_support
from wab_peer_process import PeerProcess, write_fixture
from wab_support import summary, tcp_read, tcp_send, wait_for

peer_path, scratch = sys.argv[1], sys.argv[2]
SERVER = '10.53.0.1'
OTHER = '10.53.0.2'
DEADLINE = 60
BIG_TXT = 'big._ipp._tcp.dnssd.olvane.'


def run(*args):
    subprocess.run(list(args), check=True)


run('ip', 'link', 'set', 'lo', 'up')
run('ip', 'link', 'set', 'lo', 'multicast', 'on')
run('ip', 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1')
run('ip', 'addr', 'add', SERVER + '/24', 'dev', 'v0')
run('ip', 'addr', 'add', OTHER + '/24', 'dev', 'v1')
run('ip', 'link', 'set', 'v0', 'up')
run('ip', 'link', 'set', 'v1', 'up')


def say(*words):
    print(*words, flush=True)


def fixture(address, interface, ports, multicast):
    nifs = [[interface, address, 9], ['lo', '127.0.0.1', 3]]
    # A printer whose TXT record is 600 bytes: its answer fits 768 bytes, not 512.
    services = [{'name': 'big', 'type': '_ipp._tcp.', 'host': 'big.dnssd.olvane.', 'addresses': ['10.9.0.9'],
                 'priority': 0, 'weight': 0, 'status': 0, 'port': 631, 'txt': ['a' * 199, 'b' * 199, 'c' * 199]}]
    value = {'self': {'name': 'srv-' + address, 'nifs': nifs},
             'hosts': [{'name': 'lab', 'nifs': [['eth0', '10.9.0.7', 1]]}],
             'services': services, 'zones': ['corp.example'], 'ports': ports, 'multicast': multicast}
    return write_fixture(scratch, value, 'fixture-%d.json' % time.monotonic_ns())


class Peer(PeerProcess):
    def __init__(self, address=SERVER, interface='v0', ports=(53,), multicast=False):
        super().__init__(peer_path, fixture(address, interface, list(ports), multicast), scratch, 'server.wab', None)
        self.setup = self.line('setup')

    def cpu_ticks(self):
        with open('/proc/%d/stat' % self.p.pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime


udp = functools.partial(wab_support.udp, server=SERVER)


def tcp_exchange(wires):
    """Sends each wire on one TCP connection; returns the first reply."""
    c = socket.create_connection((SERVER, 53), timeout=DEADLINE)
    for wire in wires:
        tcp_send(c, wire)
    reply = tcp_read(c)
    c.close()
    return reply


def spoof(source, destination, payload):
    """One UDP datagram from source (address, port) to destination, through a raw socket."""
    udp_part = struct.pack('!HHHH', source[1], destination[1], 8 + len(payload), 0) + payload
    ip_part = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(udp_part), 0, 0, 64, 17, 0,
                          socket.inet_aton(source[0]), socket.inet_aton(destination[0]))
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.sendto(ip_part + udp_part, (destination[0], 0))
    s.close()


def records(text):
    out = []
    for line in text.splitlines():
        parts = line.split()
        if line.startswith(';') or len(parts) < 5 or parts[2] != 'IN':
            continue
        out.append(' '.join([parts[0], parts[1], parts[3]] + parts[4:]))
    return ','.join(out)


def tool(binary, name, qtype):
    retries = '+tries=1' if binary == 'dig' else '+retry=0'
    base = [binary, '@' + SERVER, '+time=10', retries, name, qtype]
    text = subprocess.run(base, capture_output=True, text=True, timeout=60).stdout
    status = re.search(r'status: (\w+)', text)
    sections = [records(subprocess.run(base + ['+noall', section], capture_output=True, text=True,
                                       timeout=60).stdout) for section in ('+answer', '+authority')]
    return '%s %s %s %s %s' % (binary, name, qtype, status.group(1) if status else 'none', '|'.join(sections))


peer = Peer(multicast=True)
say('setup', peer.setup)
say(peer.ask('listeners', 'listeners'))

# ---- 1. responses: never answered ---------------------------------------------------------
query = dns.message.make_query('ns1.server.olvane.', 'A')
query.id = 0x5151
# A query spoofed from the server's own address and port to itself: its one answer arrives
# back at the server as a response, which must end there.
spoof((SERVER, 53), (SERVER, 53), query.to_wire())
say('self-dropped', wait_for(lambda: peer.ask('dropped', 'dropped') == 'dropped 1'))
before = peer.cpu_ticks()
say('after-self', summary(dns.message.from_wire(udp(dns.message.make_query('lab.dnssd.olvane.', 'A').to_wire()))))
say('self-still', peer.ask('dropped', 'dropped'))
ticks = peer.cpu_ticks() - before
say('self-cpu-flat', ticks < 100)
say('self-cpu-ticks', ticks)
# Port 53 itself, not a client port that starts with 53 (the query above came from one).
say('self-sent-once', len(re.findall(r'sending ok back to 10\.53\.0\.1:53\b', peer.stderr())))
# A response sent straight to it, over UDP and over TCP: nothing comes back; over TCP the
# next query on the connection gets the first reply.
response = dns.message.make_response(dns.message.make_query('lab.dnssd.olvane.', 'A'))
response.id = 0x6161
spoof((OTHER, 4000), (SERVER, 53), response.to_wire())
say('response-dropped', wait_for(lambda: peer.ask('dropped', 'dropped') == 'dropped 2'))
follow = dns.message.make_query('lab.dnssd.olvane.', 'A')
reply = tcp_exchange([response.to_wire(), follow.to_wire()])
say('tcp-response-unanswered', reply.id == follow.id, peer.ask('dropped', 'dropped'))
drop_lines = peer.stderr().count('DNS responses received and dropped so far')
say('drop-lines', drop_lines)

# ---- 2. opcodes other than QUERY: NOTIMP with the question ---------------------------------
def header(data):
    # dnspython reads no message of an unknown opcode: the header by hand.
    ident, flags, qd, an, ns, ar = struct.unpack('!HHHHHH', data[:12])
    return '%s %s q%d a%d %d %s %s' % (dns.rcode.to_text(flags & 0xF), 'tc' if flags & 0x200 else 'notc', qd, an,
                                       (flags >> 11) & 0xF, 'aa' if flags & 0x400 else 'noaa',
                                       'qr' if flags & 0x8000 else 'noqr')
for op in (1, 2, 3, 4, 5, 6, 15):
    wire = bytearray(dns.message.make_query('dnssd.olvane.', 'SOA').to_wire())
    wire[2] = (wire[2] & 0x87) | (op << 3)
    data = udp(bytes(wire))
    say('opcode', op, header(data), data[12:] == bytes(wire[12:]))
wire = bytearray(dns.message.make_query('dnssd.olvane.', 'SOA').to_wire())
wire[2] = (wire[2] & 0x87) | (4 << 3)
say('opcode-tcp 4', summary(tcp_exchange([bytes(wire)])))

# ---- 3., 4. zones and negative answers, through dig and kdig --------------------------------
for binary in ('dig', 'kdig'):
    for name, qtype in [('.', 'SOA'), ('.', 'NS'), ('www.example.com.', 'A'), ('com.', 'NS'),
                        ('nobody.dnssd.olvane.', 'A'), ('lab.dnssd.olvane.', 'MX'), ('x.server.olvane.', 'NS'),
                        ('nobody.corp.example.', 'A'), ('lab.dnssd.olvane.', 'A')]:
        say(tool(binary, name, qtype))
# Over TCP as well, with EDNS.
r = dns.query.tcp(dns.message.make_query('nobody.dnssd.olvane.', 'A', use_edns=0), SERVER, timeout=DEADLINE)
say('tcp-negative', summary(r), ','.join('%s %d %s' % (rr.name, rr.ttl, dns.rdatatype.to_text(rr.rdtype))
                                        for rr in r.authority), r.edns, r.payload)

# ---- 5. id 0 --------------------------------------------------------------------------------
q = dns.message.make_query('lab.dnssd.olvane.', 'A')
q.id = 0
r = dns.message.from_wire(udp(q.to_wire()))
say('id0', r.id, summary(r))

# ---- 6. datagram sizes: a TXT answer of 600 bytes -------------------------------------------
def kdig(*options):
    text = subprocess.run(['kdig', '@' + SERVER, '+time=10', '+retry=0', BIG_TXT, 'TXT'] + list(options),
                          capture_output=True, text=True, timeout=60).stdout
    flags = re.search(r';; Flags: ([a-z ]*);', text)
    answers = re.search(r'ANSWER: (\d+)', text)
    size = re.search(r'UDP size: (\d+)', text)
    via = re.search(r';; From .*\((UDP|TCP)\)', text)
    received = re.search(r';; Received (\d+) B', text)
    return '%s a%s opt%s %s %s' % ('tc' if flags and 'tc' in flags.group(1).split() else 'notc',
                                   answers.group(1) if answers else '?', size.group(1) if size else '-',
                                   via.group(1) if via else '?',
                                   'fits' if received and int(received.group(1)) <= 768 else 'big')
for options in (['+noedns', '+ignore'], ['+noedns'], ['+edns', '+ignore'], ['+bufsize=600', '+ignore'],
                ['+bufsize=700', '+ignore'], ['+bufsize=100', '+ignore']):
    say('kdig', ' '.join(options), kdig(*options))

def python_udp(**edns):
    q = dns.message.make_query(BIG_TXT, 'TXT', **edns)
    data = udp(q.to_wire())
    r = dns.message.from_wire(data, ignore_trailing=True)
    return '%s len<=%d %s %s' % (summary(r), 512 if len(data) <= 512 else 768 if len(data) <= 768 else 65535,
                                 r.edns, r.payload if r.edns >= 0 else '-')
say('python noedns', python_udp(use_edns=False))
say('python edns1232', python_udp(use_edns=0, payload=1232))
say('python edns512', python_udp(use_edns=0, payload=512))
r, used_tcp = dns.query.udp_with_fallback(dns.message.make_query(BIG_TXT, 'TXT', use_edns=False), SERVER,
                                          timeout=DEADLINE)
say('python fallback', summary(r), 'tcp' if used_tcp else 'udp', sum(len(s) for rr in r.answer for rd in rr
                                                                      for s in rd.strings))
# EDNS version 1 (the OPT record's TTL: extended rcode, version, flags): BADVERS.
wire = bytearray(dns.message.make_query('ns1.server.olvane.', 'A', use_edns=0).to_wire())
wire[-5] = 1
r = dns.message.from_wire(udp(bytes(wire)))
say('python edns-version1', dns.rcode.to_text(r.rcode()), len(r.answer))

# ---- 7. the private multicast listener takes only its group's datagrams ---------------------
def unicast_5335(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(DEADLINE)
    s.connect((address, 5335))
    s.send(dns.message.make_query('lab.dnssd.olvane.', 'A').to_wire())
    try:
        s.recv(65535)
        return 'answered'
    except ConnectionRefusedError:
        return 'refused'
    finally:
        s.close()

def multicast_ask():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(SERVER))
    s.settimeout(DEADLINE)
    s.sendto(dns.message.make_query('lab.dnssd.olvane.', 'A').to_wire(), ('224.0.0.251', 5335))
    r = dns.message.from_wire(s.recv(65535))
    s.close()
    return summary(r)
say('multicast', multicast_ask(), unicast_5335(SERVER), unicast_5335('127.0.0.1'))
peer.stop()

# Under --group the master serves no port 53: nothing of the server answers unicast then.
peer = Peer(ports=(), multicast=True)
say('group setup', peer.setup)
say('group', peer.ask('listeners', 'listeners'))
say('group multicast', multicast_ask(), unicast_5335(SERVER))
peer.stop()

# ---- 1. two servers pointed at each other ---------------------------------------------------
a = Peer()
b = Peer(OTHER, 'v1')
say('pair setup', a.setup, b.setup)
# A query spoofed from the first server to the second: the second answers the first, whose
# answer to that answer would start the ping-pong.
query = dns.message.make_query('ns1.server.olvane.', 'A')
query.id = 0x7171
spoof((SERVER, 53), (OTHER, 53), query.to_wire())
say('pair-dropped', wait_for(lambda: a.ask('dropped', 'dropped') == 'dropped 1'))
before_a, before_b = a.cpu_ticks(), b.cpu_ticks()
for p, address in ((a, SERVER), (b, OTHER)):
    udp(dns.message.make_query('lab.dnssd.olvane.', 'A').to_wire(), server=address)
say('pair-still', a.ask('dropped', 'dropped'), b.ask('dropped', 'dropped'))
say('pair-sent', len(re.findall(r'back to 10\.53\.0\.2:53\b', a.stderr())),
    len(re.findall(r'back to 10\.53\.0\.1:53\b', b.stderr())))
ticks = max(a.cpu_ticks() - before_a, b.cpu_ticks() - before_b)
say('pair-cpu-flat', ticks < 100)
say('pair-cpu-ticks', ticks)
a.stop()
b.stop()
