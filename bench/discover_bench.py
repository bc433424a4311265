#!/usr/bin/python3
# The reference client of discover_bench: asks a host's port 5353 the questions that
# `olvaned_helper --discover dnssd://HOST` asks (the service types, the instances of each
# type it does not ignore, and each instance's SRV, TXT and its target's A records), one after
# another with dnspython, and prints one line per share.
import sys

import dns.message
import dns.query
import dns.rdatatype

IGNORED = {'_olvane._tcp', '_olvane-master._tcp', '_olvane-repeater._tcp', '_olvane-agent._tcp', '_ipp._tcp'}


def ask(host, name, rdtype):
    reply = dns.query.udp(dns.message.make_query(name, rdtype), host, port=5353, timeout=5)
    return [rr for rrset in reply.answer if rrset.rdtype == rdtype for rr in rrset]


def main():
    host = sys.argv[1]
    shares = 0
    for ptr in ask(host, '_services._dns-sd._udp.local.', dns.rdatatype.PTR):
        full = ptr.target
        if full.parent().to_text(omit_final_dot=True) in IGNORED:
            continue
        for instance in ask(host, full, dns.rdatatype.PTR):
            srv = ask(host, instance.target, dns.rdatatype.SRV)[0]
            addresses = [a.address for a in ask(host, srv.target, dns.rdatatype.A)]
            txt = ask(host, instance.target, dns.rdatatype.TXT)[0]
            print(instance.target, srv.target, srv.port, addresses, txt.strings)
            shares += 1
    return 0 if shares else 1


if __name__ == '__main__':
    sys.exit(main())
