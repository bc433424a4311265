#!/usr/bin/python3
# A name server on 127.0.0.1 port 53 whose search domain answers every name below it, as a
# wildcard does: the system resolver, told to search corp.example, then finds a name that
# exists nowhere else. Run only inside a network namespace of the test's own.
#
#   search_domain_responder.py a|cname [exact]
#
# "a": every name below corp.example has A 127.0.0.3. "cname": every such name is an alias
# of box.corp.example, which has it. "exact": master.server.olvane itself has A
# 127.0.0.1. Every other name does not exist; AAAA queries get no record. Prints "READY" once
# bound and "ANSWERED <name> <type>" per reply.
import socket
import sys

import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.rrset

SEARCH = dns.name.from_text('corp.example.')
BOX = dns.name.from_text('box.corp.example.')
ROLE = dns.name.from_text('master.server.olvane.')


def answer(query, mode, exact):
    reply = dns.message.make_response(query)
    question = query.question[0]
    name, rdtype = question.name, question.rdtype
    if name.is_subdomain(SEARCH) and name != SEARCH:
        target = name
        if mode == 'cname' and name != BOX:
            reply.answer.append(dns.rrset.from_text(name, 60, 'IN', 'CNAME', BOX.to_text()))
            target = BOX
        if rdtype == dns.rdatatype.A:
            reply.answer.append(dns.rrset.from_text(target, 60, 'IN', 'A', '127.0.0.3'))
    elif exact and name == ROLE:
        if rdtype == dns.rdatatype.A:
            reply.answer.append(dns.rrset.from_text(name, 60, 'IN', 'A', '127.0.0.1'))
    else:
        reply.set_rcode(dns.rcode.NXDOMAIN)
    return reply


def main():
    mode = sys.argv[1]
    exact = 'exact' in sys.argv[2:]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 53))
    print('READY', flush=True)
    while True:
        wire, sender = s.recvfrom(4096)
        query = dns.message.from_wire(wire)
        s.sendto(answer(query, mode, exact).to_wire(), sender)
        question = query.question[0]
        print('ANSWERED', question.name, dns.rdatatype.to_text(question.rdtype), flush=True)


if __name__ == '__main__':
    main()
