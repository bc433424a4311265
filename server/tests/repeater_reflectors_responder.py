#!/usr/bin/python3
# The name server of the reflector scenarios, on ADDRESS:53 (UDP) inside a network namespace of
# the test's own. Each answer follows the files FOLDER/ns1 and FOLDER/public as they are at the
# time of the question:
#   ns1     the wide-area zone's name server "ns1.server.olvane.", type A:
#           nxdomain (also when the file is missing), empty (rcode 0 and no answer) or
#           answer (one A record, 10.0.1.1)
#   public  names whose first label is four decimal bytes joined by "-" under DOMAIN:
#           right (one A record with those bytes) or wrong (its last byte one more)
# Every other name gets NXDOMAIN. Records have TTL 1. Each question ("TYPE name") is appended to
# FOLDER/queries. Prints "READY" once bound.
#
#   repeater_reflectors_responder.py ADDRESS FOLDER DOMAIN
import os
import re
import socket
import sys

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.rrset

NS1 = dns.name.from_text("ns1.server.olvane.")
CHECK_LABEL = re.compile(r"^(\d{1,3})-(\d{1,3})-(\d{1,3})-(\d{1,3})$")


def mode_of(folder, name, default):
    try:
        with open(os.path.join(folder, name)) as f:
            return f.read().strip() or default
    except OSError:
        return default


def answer(query, folder, domain):
    reply = dns.message.make_response(query)
    reply.flags |= dns.flags.RA
    question = query.question[0]
    if question.name == NS1:
        mode = mode_of(folder, "ns1", "nxdomain")
        if mode == "nxdomain":
            reply.set_rcode(dns.rcode.NXDOMAIN)
        elif mode == "answer" and question.rdtype == dns.rdatatype.A:
            reply.answer.append(dns.rrset.from_text(question.name, 1, "IN", "A", "10.0.1.1"))
        return reply
    match = CHECK_LABEL.match(question.name.labels[0].decode(errors="replace")) if question.name.labels else None
    if not match or not question.name.is_subdomain(domain):
        reply.set_rcode(dns.rcode.NXDOMAIN)
        return reply
    if question.rdtype != dns.rdatatype.A:
        return reply
    b = [int(x) % 256 for x in match.groups()]
    if mode_of(folder, "public", "right") == "wrong":
        b[3] = (b[3] + 1) % 256
    reply.answer.append(dns.rrset.from_text(question.name, 1, "IN", "A", ".".join(map(str, b))))
    return reply


def main():
    address, folder, domain = sys.argv[1], sys.argv[2], dns.name.from_text(sys.argv[3])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    print("READY", flush=True)
    while True:
        wire, sender = s.recvfrom(4096)
        try:
            query = dns.message.from_wire(wire)
        except Exception:  # noqa: BLE001 - anything that does not parse goes unanswered
            continue
        if not query.question:
            continue
        with open(os.path.join(folder, "queries"), "a") as f:
            f.write("%s %s\n" % (dns.rdatatype.to_text(query.question[0].rdtype), query.question[0].name))
        s.sendto(answer(query, folder, domain).to_wire(), sender)


if __name__ == "__main__":
    main()
