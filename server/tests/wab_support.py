# DNS on the wire for the wide-area DNS-SD scenarios (wab_netns.py, wab_rfc_netns.py,
# wab_llq_netns.py, wab_browse_netns.py): one datagram and its reply, the two-byte length
# framing of DNS over TCP, and a stream that long-lived queries push their events on.
import select, socket, struct, time

import dns.flags, dns.message, dns.rcode

DEADLINE = 60
LLQ = 1


def udp(wire, server, port=53, expect_reply=True):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(DEADLINE)
    s.sendto(wire, (server, port))
    data = s.recv(65535) if expect_reply else None
    s.close()
    return data


def recv_exact(s, n):
    data = b''
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def tcp_send(s, wire):
    s.sendall(struct.pack('!H', len(wire)) + wire)


def tcp_read(s):
    """The next message on the stream, None once the server has closed it."""
    head = recv_exact(s, 2)
    if head is None:
        return None
    return dns.message.from_wire(recv_exact(s, struct.unpack('!H', head)[0]))


def summary(m):
    return '%s %s q%d a%d' % (dns.rcode.to_text(m.rcode()), 'tc' if m.flags & dns.flags.TC else 'notc',
                              len(m.question), len(m.answer))


def wait_for(predicate):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def llq_fields(m):
    """The LLQ option's (version, opcode, error, id, lease); None without one."""
    for o in m.options:
        if o.otype == LLQ:
            data = o.to_wire() if hasattr(o, 'to_wire') else o.data
            return struct.unpack('!HHHQI', data[:18])
    return None


class Stream:
    """A TCP connection read message by message as they come, asked or pushed. Each message
    keeps the bytes it was read from in .wire."""

    def __init__(self, server, source=None):
        self.s = socket.create_connection((server, 53), timeout=DEADLINE,
                                          source_address=(source, 0) if source else None)
        self.buf = b''
        self.closed = False

    def send(self, q):
        tcp_send(self.s, q.to_wire())

    def recv(self):
        end = time.monotonic() + DEADLINE
        while True:
            if len(self.buf) >= 2:
                n = struct.unpack('!H', self.buf[:2])[0]
                if len(self.buf) >= 2 + n:
                    wire, self.buf = self.buf[2:2 + n], self.buf[2 + n:]
                    m = dns.message.from_wire(wire)
                    m.wire = wire
                    return m
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.s], [], [], left)
            if not r:
                return None
            try:
                chunk = self.s.recv(65536)
            except ConnectionResetError:
                chunk = b''
            if not chunk:
                self.closed = True
                return None
            self.buf += chunk

    def ask(self, q):
        self.send(q)
        return self.recv()

    def closed_by_server(self):
        # Nothing more comes: the server closes the stream.
        return self.recv() is None and self.closed

    def close(self):
        self.s.close()
