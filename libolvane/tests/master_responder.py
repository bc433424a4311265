#!/usr/bin/python3
# Answers the binder's queries on 224.0.0.251 port 5335 for the master's name: A with
# 127.0.0.1, AAAA with no record. Run only inside a network namespace of the test's own.
# Prints "READY" once joined and "ANSWERED <type>" per reply.
import socket
import struct

import dns.message
import dns.rdatatype
import dns.rrset


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('224.0.0.251', 5335))
    membership = struct.pack('4s4s', socket.inet_aton('224.0.0.251'), socket.inet_aton('127.0.0.1'))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    print('READY', flush=True)
    while True:
        wire, sender = s.recvfrom(4096)
        query = dns.message.from_wire(wire)
        reply = dns.message.make_response(query)
        question = query.question[0]
        if question.rdtype == dns.rdatatype.A:
            reply.answer.append(dns.rrset.from_text(question.name, 60, 'IN', 'A', '127.0.0.1'))
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        out.bind(('127.0.0.1', 0))
        out.sendto(reply.to_wire(), sender)
        out.close()
        print('ANSWERED', dns.rdatatype.to_text(question.rdtype), flush=True)


if __name__ == '__main__':
    main()
