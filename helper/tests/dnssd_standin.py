#!/usr/bin/python3
# A unicast DNS-SD responder for the discovery tests and benchmark: answers plain DNS
# questions on ADDRESS:5353 (only inside a network namespace of the test's own, or on
# loopback) for a host that offers COUNT web shares "Share 1" .. "Share COUNT" of type
# _http._tcp, a printer of type _ipp._tcp and the system's own _olvane._tcp. Like Avahi, it
# puts the records an asker wants next among the answers of a PTR reply. Options:
#   --no-txt NAME    never answers the TXT question of share NAME ("Share 2")
#   --ignored-only   the host offers only _ipp._tcp and _olvane._tcp
# Prints "READY" once bound.
import argparse
import socket

import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def name(*labels):
    return dns.name.Name([l.encode() if isinstance(l, str) else l for l in labels] + [b''])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('address')
    ap.add_argument('count', type=int)
    ap.add_argument('--no-txt', default='')
    ap.add_argument('--ignored-only', action='store_true')
    ap.add_argument('--port', type=int, default=5353)
    args = ap.parse_args()

    host = name('standin', 'local')
    records = {}  # (name, type) -> list of rdata texts

    def add(owner, rdtype, text):
        records.setdefault((owner, rdtype), []).append(text)

    services = name('_services', '_dns-sd', '_udp', 'local')
    types = ['_ipp', '_olvane'] if args.ignored_only else ['_http', '_ipp', '_olvane']
    for t in types:
        add(services, dns.rdatatype.PTR, name(t, '_tcp', 'local').to_text())
    if not args.ignored_only:
        for n in range(1, args.count + 1):
            instance = name('Share %d' % n, '_http', '_tcp', 'local')
            add(name('_http', '_tcp', 'local'), dns.rdatatype.PTR, instance.to_text())
            add(instance, dns.rdatatype.SRV, '%d %d %d %s' % (n % 3, 10 * n, 8000 + n, host.to_text()))
            add(instance, dns.rdatatype.TXT, '"path=/%d" "note=share %d"' % (n, n))
    printer = name('Printer', '_ipp', '_tcp', 'local')
    add(name('_ipp', '_tcp', 'local'), dns.rdatatype.PTR, printer.to_text())
    add(printer, dns.rdatatype.SRV, '0 0 631 %s' % host.to_text())
    add(printer, dns.rdatatype.TXT, '"rp=ipp/print" "note=" "duplex" "a=b=c" "=x"')
    add(host, dns.rdatatype.A, '127.0.0.1')
    add(host, dns.rdatatype.A, '192.0.2.1')
    silent = name(args.no_txt, '_http', '_tcp', 'local') if args.no_txt else None

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.address, args.port))
    print('READY', flush=True)
    while True:
        wire, sender = s.recvfrom(4096)
        try:
            query = dns.message.from_wire(wire)
        except Exception:
            continue
        q = query.question[0]
        if q.rdtype == dns.rdatatype.TXT and silent is not None and q.name == silent:
            continue
        reply = dns.message.make_response(query)
        reply.flags |= dns.flags.AA
        for text in records.get((q.name, q.rdtype), []):
            reply.answer.append(dns.rrset.from_text(q.name, 120, 'IN', q.rdtype, text))
            if q.rdtype == dns.rdatatype.PTR:
                # What Avahi adds: the target's SRV and TXT, as answers too.
                target = dns.name.from_text(text)
                for extra in (dns.rdatatype.SRV, dns.rdatatype.TXT):
                    for t in records.get((target, extra), []):
                        reply.answer.append(dns.rrset.from_text(target, 120, 'IN', extra, t))
        if not reply.answer:
            reply.set_rcode(dns.rcode.NXDOMAIN)
        s.sendto(reply.to_wire(), sender)


if __name__ == '__main__':
    import dns.flags
    import dns.rcode
    main()
