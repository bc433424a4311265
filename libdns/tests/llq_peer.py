#!/usr/bin/python3
# A long-lived query server on loopback for the subscription tests (no Debian server speaks
# LLQ). Listens on 0.0.0.0 (so on every loopback address) and prints its port first, then
# "CONN <n> <local address>" per connection, "SETUP <n> <hex of the LLQ option>" per request
# and "CLOSED <n>" when a connection ends.
#
#   ok         every setup is answered with PTR one (TTL 120) and the LLQ option.
#   fail-first the first connection's setup is answered with rcode 2, later ones as ok.
#   poison     as ok, with additionals that a hostile server would add: SRV records of one
#              naming a host inside the zone and one outside it, and both hosts' addresses.
#
# A line "push" on standard input sends the latest connection one push: a removal of one
# (TTL 0xFFFFFFFF) listed before an addition of two. A line "fail" sends it a push with
# rcode 2 and no records.
import socket
import struct
import sys
import threading

import dns.edns
import dns.message
import dns.rcode
import dns.rrset

LLQ = 1
lock = threading.Lock()
latest = {}
say_lock = threading.Lock()


def say(*words):
    # One write per line under a lock: print() from two connection threads can interleave
    # one line's words with another's.
    with say_lock:
        sys.stdout.write(' '.join(str(w) for w in words) + '\n')
        sys.stdout.flush()


def send(conn, msg):
    wire = msg.to_wire()
    conn.sendall(struct.pack('!H', len(wire)) + wire)


def read_exact(conn, n):
    data = b''
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def llq_option(opcode):
    return dns.edns.GenericOption(LLQ, struct.pack('!HHHQI', 1, opcode, 0, 7, 60))


def serve(conn, n, mode):
    say('CONN', n, conn.getsockname()[0])
    while True:
        head = read_exact(conn, 2)
        body = head and read_exact(conn, struct.unpack('!H', head)[0])
        if not body:
            break
        query = dns.message.from_wire(body)
        option = next((o for o in query.options if o.otype == LLQ), None)
        say('SETUP', n, option.to_wire().hex() if option else '')
        reply = dns.message.make_response(query)
        reply.use_edns(0, options=[llq_option(1)])
        if mode == 'fail-first' and n == 1:
            reply.set_rcode(dns.rcode.SERVFAIL)
        else:
            reply.answer.append(dns.rrset.from_text(query.question[0].name, 120, 'IN', 'PTR', 'one.test.olvane.'))
            if mode == 'poison':
                reply.additional.append(dns.rrset.from_text('one.test.olvane.', 120, 'IN', 'SRV', '0 0 631 host.test.olvane.',
                                                            '0 0 631 www4.victim.example.'))
                reply.additional.append(dns.rrset.from_text('host.test.olvane.', 120, 'IN', 'A', '192.0.2.44'))
                reply.additional.append(dns.rrset.from_text('www4.victim.example.', 120, 'IN', 'A', '6.6.6.6'))
            with lock:
                latest['push'] = (conn, query)
        send(conn, reply)
    say('CLOSED', n)


def main():
    mode = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('0.0.0.0', 0))
    listener.listen(8)
    say(listener.getsockname()[1])

    def accept():
        n = 0
        while True:
            conn, _ = listener.accept()
            n += 1
            threading.Thread(target=serve, args=(conn, n, mode), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    for line in sys.stdin:
        command = line.strip()
        if command not in ('push', 'fail'):
            continue
        with lock:
            conn, query = latest['push']
        push = dns.message.make_response(query)
        push.use_edns(0, options=[llq_option(3)])
        name = query.question[0].name
        if command == 'fail':
            push.set_rcode(dns.rcode.SERVFAIL)
        else:
            push.answer.append(dns.rrset.from_text(name, 0xFFFFFFFF, 'IN', 'PTR', 'one.test.olvane.'))
            push.answer.append(dns.rrset.from_text(name, 120, 'IN', 'PTR', 'two.test.olvane.'))
        send(conn, push)
        say('PUSHED')


if __name__ == '__main__':
    main()
