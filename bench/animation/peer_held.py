#!/usr/bin/env python3
"""How long the peers held a client during one start, read from a packet capture on lo.

    peer_held.py CAPTURE FROM_MS TO_MS PORT [PORT...]

CAPTURE is a pcap file (microsecond or nanosecond stamps) of the client's connections to the
given peer ports. On each connection a peer holds the client from a packet the client sends
(data, or the SYN that opens the connection) to the first packet the peer sends back (data, or
the SYN-ACK): the time from a request to the first byte of its answer. The intervals of all
connections are merged, cut to [FROM_MS, TO_MS] (milliseconds since the epoch) and summed.

Besides, the first graphics update (the first packet of BIG_PACKET bytes or more from a peer, from
the start of the run of packets it came in) came when the server chose: from the client's last
packet on that connection to the update is held.

Prints "held MS requests N update MS" (N: the intervals that counted; the update's arrival in ms
after FROM_MS, or "none").
"""
import struct
import sys


def packets(path):
    """(seconds as float, src port, dst port, payload length, flags) of each TCP packet."""
    data = open(path, "rb").read()
    if len(data) < 24:
        return
    magic = struct.unpack_from("<I", data)[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        endian = "<"
    else:
        endian = ">"
        magic = struct.unpack_from(">I", data)[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        raise SystemExit(f"not a pcap file: {path}")
    scale = 1e-9 if magic == 0xA1B23C4D else 1e-6
    link = struct.unpack_from(endian + "I", data, 20)[0]
    header = {1: 14, 113: 16, 276: 20, 0: 4, 12: 0, 101: 0}.get(link)
    if header is None:
        raise SystemExit(f"unknown link type {link} in {path}")
    at = 24
    while at + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack_from(endian + "IIII", data, at)
        frame = data[at + 16 : at + 16 + caplen]
        at += 16 + caplen
        ip = frame[header:]
        if len(ip) < 20:
            continue
        version = ip[0] >> 4
        if version == 4:
            ihl = (ip[0] & 15) * 4
            total = struct.unpack_from(">H", ip, 2)[0]
            if ip[9] != 6:
                continue
            tcp_at, ip_payload = ihl, total - ihl
        elif version == 6:
            if len(ip) < 40 or ip[6] != 6:
                continue
            tcp_at, ip_payload = 40, struct.unpack_from(">H", ip, 4)[0]
        else:
            continue
        tcp = ip[tcp_at:]
        if len(tcp) < 14:
            continue
        src, dst = struct.unpack_from(">HH", tcp)
        offset = (tcp[12] >> 4) * 4
        yield sec + frac * scale, src, dst, ip_payload - offset, tcp[13]


def main():
    path, start_ms, end_ms = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    peers = {int(p) for p in sys.argv[4:]}
    start, end = start_ms / 1000, end_ms / 1000
    asked = {}  # connection -> time of the client's first packet not yet answered
    sent = {}  # connection -> time of the client's last packet
    burst = {}  # connection -> time the peer's run of packets began (each within BURST_GAP)
    last = {}  # connection -> time of the peer's last packet
    held = []
    first_picture = None
    for t, src, dst, length, flags in packets(path):
        if length <= 0 and not flags & 0x02:  # neither data nor a SYN
            continue
        if dst in peers:  # the client sends
            key = (src, dst)
            asked.setdefault(key, t)
            sent[key] = t
        elif src in peers:  # the peer answers
            key = (dst, src)
            if key in asked:
                held.append((asked.pop(key), t))
            if key not in burst or t - last[key] > BURST_GAP or sent.get(key, 0) > last[key]:
                burst[key] = t
            last[key] = t
            # The first graphics update, the first large packet of a start and the run it came
            # in: the server chose when to send it, so the wait since the client last spoke is
            # the server's.
            if first_picture is None and length >= BIG_PACKET and key in sent:
                first_picture = burst[key]
                held.append((sent[key], first_picture))
    cut = sorted((max(a, start), min(b, end)) for a, b in held if b > start and a < end)
    total, last = 0.0, start
    for a, b in cut:
        a = max(a, last)
        if b > a:
            total += b - a
            last = b
    update = f"{(first_picture - start) * 1000:.1f}" if first_picture else "none"
    print(f"held {total * 1000:.1f} requests {len(cut)} update {update}")


# A whole-screen update comes in packets of several kilobytes; what a server sends before it
# (its certificate, the connection sequence's PDUs) comes in packets of 1.3 KB at most.
BIG_PACKET = 2048
BURST_GAP = 0.002

if __name__ == "__main__":
    main()
