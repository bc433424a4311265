# Long-lived queries (RFC 8764) asked by a dnspython client in the network namespace this
# script runs in (started under `unshare -n`): the four-step set-up, events, refresh, cancel,
# leases that run out, and the per-address limit, against olvane_wab_peer on a fixture of
# printers and subnet-tag rules.
#
#   wab_llq_netns.py OLVANE_WAB_PEER SCRATCH_FOLDER
#
# Prints one line per observation; the test compares them with its table.
import struct, subprocess, sys
import dns.edns, dns.flags, dns.message, dns.query, dns.rdatatype
import wab_support
from wab_peer_process import PeerProcess, write_fixture
from wab_support import LLQ, llq_fields

peer_path, scratch = sys.argv[1], sys.argv[2]
SERVER = '10.53.0.1'
CLIENT, OTHER_CLIENT = '10.53.0.2', '10.53.0.3'
DEADLINE = 60
SETUP, REFRESH, EVENT = 1, 2, 3
BROWSE = '_ipp._tcp.1.0.168.192.dnssd.olvane.'


def run(*args):
    subprocess.run(list(args), check=True)


def say(*words):
    print(*words, flush=True)


run('ip', 'link', 'set', 'lo', 'up')
run('ip', 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1')
run('ip', 'addr', 'add', SERVER + '/24', 'dev', 'v0')
run('ip', 'addr', 'add', CLIENT + '/24', 'dev', 'v1')
run('ip', 'addr', 'add', OTHER_CLIENT + '/24', 'dev', 'v1')
run('ip', 'link', 'set', 'v0', 'up')
run('ip', 'link', 'set', 'v1', 'up')


def printer(name, host, address, tags, status=0):
    return {'name': name, 'type': '_ipp._tcp.', 'host': host + '.dnssd.olvane.', 'addresses': [address],
            'priority': 0, 'weight': 0, 'status': status, 'port': 631, 'tags': tags, 'location': [52.5, 13.25]}


def fixture():
    services = [
        printer('Front Desk', 'pc1', '10.1.0.5', ['floor1']),
        printer('Back Office', 'pc2', '10.1.0.6', ['floor1']),
        printer('Upstairs', 'pc3', '10.1.1.7', ['floor2']),
        printer('Spare', 'pc5', '10.1.0.9', ['floor1'], status=-1),
    ]
    value = {'self': {'name': 'srv', 'nifs': [['v0', SERVER, 9, '02:00:00:00:53:01']], 'listen': [SERVER]},
             'hosts': [], 'services': services, 'zones': [], 'ports': [53], 'multicast': False,
             'metas': ['_ipp._tcp.'], 'subnets': ['192.168.0.1', '192.168.1.1'],
             'rules': [{'name': 'Floor 1', 'leaves': [[0, '_ipp._tcp.'], [7, 'subnet:192.168.0.1'], [6, 'floor1']]},
                       {'name': 'Floor 2', 'leaves': [[0, '_ipp._tcp.'], [7, 'subnet:192.168.1.1'], [6, 'floor2']]}]}
    return write_fixture(scratch, value)


class Peer(PeerProcess):
    def __init__(self, env=None):
        super().__init__(peer_path, fixture(), scratch, 'server.wab', env)


def llq_query(name, opcode=SETUP, llq_id=0, lease=7200, qid=None):
    # The option by hand: version 1, opcode, error, id, lease (RFC 8764 3.2).
    data = struct.pack('!HHHQI', 1, opcode, 0, llq_id, lease)
    q = dns.message.make_query(name, 'PTR', use_edns=0, options=[dns.edns.GenericOption(LLQ, data)])
    q.flags &= ~dns.flags.RD
    if qid is not None:
        q.id = qid
    return q


class Stream(wab_support.Stream):
    def __init__(self, source=CLIENT):
        super().__init__(SERVER, source)


def ptrs(m):
    return ','.join(sorted(rd.target.to_text() for rrset in m.answer for rd in rrset)) or '-'


def locs(m):
    return sum(len(r) for r in m.additional if r.rdtype == dns.rdatatype.LOC)


def show(step, m):
    version, opcode, error, llq_id, lease = llq_fields(m)
    return '%s qid %d opcode %d error %d lease %d answers %s locs %d' % (step, m.id, opcode, error, lease, ptrs(m),
                                                                       locs(m))


# --- the four-step set-up, events, refresh and cancel ------------------------------------------------
peer = Peer({'OLVANE_DNS_LLQ_MIN_LEASE': '1', 'OLVANE_DNS_TCP_IDLE_MS': '2000', 'OLVANE_DNS_LLQ_PER_ADDRESS': '3'})
say(peer.line('setup'))

# The one-shot question of the name, over UDP.
once = dns.query.udp(dns.message.make_query(BROWSE, 'PTR'), SERVER, timeout=DEADLINE)
say('one-shot', ptrs(once))

s = Stream()
# 1. Set-up request; 2. the challenge: a fresh id, the lease granted.
challenge = s.ask(llq_query(BROWSE, qid=100))
llq_id = llq_fields(challenge)[3]
say(show('challenge', challenge), 'id-set', llq_id != 0)
# 3. Challenge response: the same id and opcode; 4. the acknowledgement with the answers,
# the same as the one-shot question's.
ack = s.ask(llq_query(BROWSE, SETUP, llq_id, llq_fields(challenge)[4], qid=101))
say(show('ack', ack), 'same-id', llq_fields(ack)[3] == llq_id, 'as-one-shot', ptrs(ack) == ptrs(once))
say(peer.llqs('llqs 1 1'))

# Events: a printer that comes online, then goes again.
say(peer.ask('status Spare _ipp._tcp. 0', 'status'))
event = s.recv()
say(show('event-add', event), 'same-id', llq_fields(event)[3] == llq_id)
# A repeated challenge response is acknowledged again, with what stands now.
again = s.ask(llq_query(BROWSE, SETUP, llq_id, 7200, qid=102))
say(show('ack-again', again))
say(peer.ask('status Spare _ipp._tcp. -1', 'status'))
event = s.recv()
say(show('event-remove', event), 'same-id', llq_fields(event)[3] == llq_id)

# A refresh renews the lease and keeps the query.
refreshed = s.ask(llq_query(BROWSE, REFRESH, llq_id, 3600, qid=103))
say(show('refresh', refreshed), 'same-id', llq_fields(refreshed)[3] == llq_id)
say('after-refresh', peer.llqs('llqs 1 1'))

# Another connection cannot speak for the query, not even from the same address.
other = Stream()
foreign = other.ask(llq_query(BROWSE, REFRESH, llq_id, 0, qid=104))
say(show('foreign', foreign))
other.close()
say('after-foreign', peer.llqs('llqs 1 1'))

# Lease 0 cancels it.
cancelled = s.ask(llq_query(BROWSE, REFRESH, llq_id, 0, qid=105))
say(show('cancel', cancelled))
say('after-cancel', peer.llqs('llqs 0 0'))
s.close()

# --- leases that run out ---------------------------------------------------------------------------
# A query its client never refreshes ends with its lease; the connection, now holding
# nothing, is closed like any idle one.
s = Stream()
short = s.ask(llq_query(BROWSE, lease=1, qid=200))
say(show('short', short))
say('expired-logged', peer.wait_log('expired: not refreshed within 1 s', 1))
say('after-expiry', peer.llqs('llqs 0 0'))
say('closed', s.closed_by_server())
s.close()

# Of two queries on one connection, the refreshed one stays.
s = Stream()
kept = s.ask(llq_query(BROWSE, lease=30, qid=201))
kept_id = llq_fields(kept)[3]
say(show('kept', kept))
say(show('kept-refresh', s.ask(llq_query(BROWSE, REFRESH, kept_id, 3600, qid=202))))
s.ask(llq_query(BROWSE, lease=1, qid=203))
say('second-expired', peer.wait_log('expired: not refreshed within 1 s', 2))
say('after-second', peer.llqs('llqs 1 1'))
say(show('kept-alive', s.ask(llq_query(BROWSE, SETUP, kept_id, 3600, qid=204))))
s.close()
say('after-close', peer.llqs('llqs 0 0'))

# --- three queries an address, over all its connections ----------------------------------------------
first, second = Stream(), Stream()
say(show('address-1', first.ask(llq_query(BROWSE, qid=300))))
say(show('address-2', first.ask(llq_query(BROWSE, qid=301))))
say(show('address-3', second.ask(llq_query(BROWSE, qid=302))))
say(show('address-4', second.ask(llq_query(BROWSE, qid=303))))
third = Stream(OTHER_CLIENT)
say(show('other-address', third.ask(llq_query(BROWSE, qid=304))))
say('held', peer.llqs('llqs 4 4'))
first.close()
say('after-first', peer.llqs('llqs 2 2'))
say(show('address-again', second.ask(llq_query(BROWSE, qid=305))))
second.close()
third.close()
say('after-all', peer.llqs('llqs 0 0'))
peer.stop()
say('done')
