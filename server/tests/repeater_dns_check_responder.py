#!/usr/bin/python3
# A DNS server on 127.0.0.1:53 for the public DNS check, run only inside a network namespace of
# the test's own. Names whose first label is four decimal bytes joined by "-" are answered as
# the file FOLDER/mode says at the time of each query:
#   right     one A record with those bytes
#   two       that record and a second one
#   wrong     one A record whose last byte is one more
#   nxdomain  NXDOMAIN
#   servfail  SERVFAIL
# Every other name gets NXDOMAIN. The records have TTL 1, AAAA questions get no answer unless
# the mode refuses the name. Each question's type and name is appended to FOLDER/queries.
# Prints "READY" once bound.
import os
import re
import socket
import sys

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset

CHECK_LABEL = re.compile(r'^(\d{1,3})-(\d{1,3})-(\d{1,3})-(\d{1,3})$')


def answer(query, mode):
    reply = dns.message.make_response(query)
    reply.flags |= dns.flags.RA
    question = query.question[0]
    labels = question.name.to_text().split('.')
    match = CHECK_LABEL.match(labels[0])
    if not match or mode == 'nxdomain':
        reply.set_rcode(dns.rcode.NXDOMAIN)
        return reply
    if mode == 'servfail':
        reply.set_rcode(dns.rcode.SERVFAIL)
        return reply
    if question.rdtype != dns.rdatatype.A:
        return reply
    b = [int(x) % 256 for x in match.groups()]
    addresses = ['.'.join(map(str, b))]
    if mode == 'two':
        addresses.append('192.0.2.77')
    elif mode == 'wrong':
        addresses = ['.'.join(map(str, b[:3] + [(b[3] + 1) % 256]))]
    reply.answer.append(dns.rrset.from_text(question.name, 1, 'IN', 'A', *addresses))
    return reply


def main():
    folder = sys.argv[1]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 53))
    print('READY', flush=True)
    while True:
        wire, sender = s.recvfrom(4096)
        try:
            query = dns.message.from_wire(wire)
        except Exception:
            continue
        if not query.question:
            continue
        try:
            with open(os.path.join(folder, 'mode')) as f:
                mode = f.read().strip()
        except OSError:
            mode = 'nxdomain'
        with open(os.path.join(folder, 'queries'), 'a') as f:
            f.write('%s %s\n' % (dns.rdatatype.to_text(query.question[0].rdtype), query.question[0].name))
        s.sendto(answer(query, mode).to_wire(), sender)


if __name__ == '__main__':
    main()
