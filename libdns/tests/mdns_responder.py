#!/usr/bin/python3
# A responder joined to the local-link search group 224.0.0.251 port 5335: answers every
# A query with 192.0.2.53, unicast to the asker, from its own address. Run only inside a
# network namespace of the test's own. Prints "READY" once joined.
import socket
import struct
import sys

import dns.message
import dns.rrset


def main():
    interface = sys.argv[1] if len(sys.argv) > 1 else '0.0.0.0'
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('224.0.0.251', 5335))
    membership = struct.pack('4s4s', socket.inet_aton('224.0.0.251'), socket.inet_aton(interface))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    print('READY', flush=True)
    while True:
        wire, sender = s.recvfrom(4096)
        query = dns.message.from_wire(wire)
        reply = dns.message.make_response(query)
        reply.answer.append(dns.rrset.from_text(query.question[0].name, 60, 'IN', 'A', '192.0.2.53'))
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        out.bind((interface, 0))
        out.sendto(reply.to_wire(), sender)
        out.close()
        print('ANSWERED', sender[0], flush=True)


if __name__ == '__main__':
    main()
