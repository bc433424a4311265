#!/usr/bin/python3
# Hostile and broken name servers on loopback for the resolver's tests. Prints
# "READY <port>" once listening, then one line per query it sees.
#
#   spoof      on 127.0.0.1: answers every query first with a reply under another id, then
#              one for another question, then the right reply from 127.0.0.2 (another
#              address), each naming 6.6.6.x; after a pause the right reply, 192.0.2.1.
#   tc-silent  on 127.0.0.1: answers over UDP with TC set; over TCP it takes the
#              connection and never answers.
#   ttl        on 127.0.0.1: answers "<hex>.ttl.example" A with 192.0.2.1 and the TTL field
#              0x<hex>, whatever its top bit.
import socket
import sys
import threading
import time

import dns.message
import dns.rrset


def answer(query, address, qname=None):
    reply = dns.message.make_response(query)
    name = qname or query.question[0].name
    if qname is not None:
        reply.question = [dns.rrset.RRset(dns.name.from_text(qname), 1, 1)]
    reply.answer.append(dns.rrset.from_text(name, 60, 'IN', 'A', address))
    return reply


def main():
    mode = sys.argv[1]
    # A port free for both UDP and TCP: the system picks the UDP one, TCP may hold it.
    while True:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(('127.0.0.1', 0))
        port = udp.getsockname()[1]
        if mode != 'tc-silent':
            break
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            tcp.bind(('127.0.0.1', port))
            break
        except OSError:
            tcp.close()
            udp.close()
    if mode == 'tc-silent':
        tcp.listen(8)
        held = []

        def accept():
            while True:
                conn, _ = tcp.accept()
                held.append(conn)  # never read, never answered, never closed
                print('TCP', flush=True)

        threading.Thread(target=accept, daemon=True).start()
    print('READY', port, flush=True)
    while True:
        wire, sender = udp.recvfrom(4096)
        query = dns.message.from_wire(wire)
        print('QUERY', query.id, flush=True)
        if mode == 'spoof':
            wrong_id = answer(query, '6.6.6.1')
            wrong_id.id = (query.id + 1) % 65536
            udp.sendto(wrong_id.to_wire(), sender)
            udp.sendto(answer(query, '6.6.6.2', qname='other.example.').to_wire(), sender)
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.bind(('127.0.0.2', 0))
            other.sendto(answer(query, '6.6.6.3').to_wire(), sender)
            other.close()
            time.sleep(0.2)
            udp.sendto(answer(query, '192.0.2.1').to_wire(), sender)
        elif mode == 'ttl':
            reply = dns.message.make_response(query)
            name = query.question[0].name
            reply.answer.append(dns.rrset.from_text(name, int(name.labels[0], 16), 'IN', 'A', '192.0.2.1'))
            udp.sendto(reply.to_wire(), sender)
        elif mode == 'tc-silent':
            reply = dns.message.make_response(query)
            reply.flags |= dns.flags.TC
            udp.sendto(reply.to_wire(), sender)


if __name__ == '__main__':
    main()
