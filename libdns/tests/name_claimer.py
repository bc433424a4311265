#!/usr/bin/python3
# A hostile host on an mDNS link: it claims every instance name of one service type that it
# hears probed, by answering the probe with a unique SRV record of its own for that name, so
# that the prober finds the name taken and must take another. Run only inside a network
# namespace of the test's own, with the address of the interface to use:
#   name_claimer.py <IPv4 address> <service type, e.g. _ipp._tcp>
# Prints "READY" once joined, then one line per packet about the type from another host:
#   PROBE <monotonic ns> <instance>     a probe (a query with proposed records) for the name
#   ANNOUNCE <monotonic ns> <instance>  a response carrying a record of the name
# The standard library only: no DNS package is needed for the little that is read here.
import socket
import struct
import sys
import time

GROUP = '224.0.0.251'
PORT = 5353
TYPE_SRV = 33


def read_name(packet, offset):
    """The name at offset as a list of labels (bytes), and the offset after it."""
    labels = []
    end = None
    jumps = 0
    while True:
        if offset >= len(packet):
            raise ValueError('name runs past the packet')
        length = packet[offset]
        if length & 0xC0 == 0xC0:
            if offset + 1 >= len(packet) or jumps > 32:
                raise ValueError('bad pointer')
            if end is None:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | packet[offset + 1]
            jumps += 1
            continue
        if length & 0xC0:
            raise ValueError('bad label')
        offset += 1
        if length == 0:
            break
        if offset + length > len(packet):
            raise ValueError('label runs past the packet')
        labels.append(packet[offset:offset + length])
        offset += length
    return labels, (end if end is not None else offset)


def write_name(labels):
    return b''.join(bytes([len(label)]) + label for label in labels) + b'\0'


def instance_of(labels, suffix):
    """The instance label when the name is <instance>.<type>.local, else None."""
    lowered = [label.lower() for label in labels]
    if len(labels) == len(suffix) + 1 and lowered[1:] == suffix:
        return labels[0]
    return None


def read_packet(packet, suffix):
    """(is_response, authority_count, instance labels named by questions or records)."""
    _, flags, qdcount, ancount, nscount, arcount = struct.unpack('!6H', packet[:12])
    offset = 12
    names = []
    for _ in range(qdcount):
        labels, offset = read_name(packet, offset)
        offset += 4
        names.append(labels)
    for _ in range(ancount + nscount + arcount):
        labels, offset = read_name(packet, offset)
        if offset + 10 > len(packet):
            raise ValueError('record runs past the packet')
        rdlength = struct.unpack('!H', packet[offset + 8:offset + 10])[0]
        offset += 10 + rdlength
        names.append(labels)
    found = []
    for labels in names:
        instance = instance_of(labels, suffix)
        if instance is not None and instance not in found:
            found.append(instance)
    return bool(flags & 0x8000), nscount, found


def claim(instance, suffix):
    """A response that holds the name: an SRV record of ours, cache-flush set."""
    target = write_name([b'claimer', b'local'])
    rdata = struct.pack('!3H', 0, 0, 9) + target
    record = write_name([instance] + suffix) + struct.pack('!2HIH', TYPE_SRV, 0x8001, 120, len(rdata)) + rdata
    return struct.pack('!6H', 0, 0x8400, 0, 1, 0, 0) + record


def main():
    address = sys.argv[1]
    suffix = [label.encode().lower() for label in sys.argv[2].strip('.').split('.')] + [b'local']
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('0.0.0.0', PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack('4s4s', socket.inet_aton(GROUP), socket.inet_aton(address)))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    print('READY', flush=True)
    while True:
        packet, sender = s.recvfrom(9000)
        if sender[0] == address:
            continue
        try:
            response, authority, instances = read_packet(packet, suffix)
        except (ValueError, struct.error):
            continue
        now = time.monotonic_ns()
        for instance in instances:
            text = instance.decode('utf-8', 'replace')
            if response:
                print('ANNOUNCE', now, text, flush=True)
            elif authority:
                print('PROBE', now, text, flush=True)
                s.sendto(claim(instance, suffix), (GROUP, PORT))


if __name__ == '__main__':
    main()
