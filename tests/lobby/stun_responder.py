#!/usr/bin/env python3
"""Stand-in STUN server for the online lobby client's tests (UDP, RFC 5389).

  stun_responder.py --map ADDR [--private ADDR --private-first N]
                    [--listen ADDR] [--port N] [--junk] [--log FILE]

Answers every Binding request with an XOR-MAPPED-ADDRESS of ADDR and the
request's source port. The first N distinct transactions are answered with
the --private address instead, to drive a client's retry order. With --junk
each answer is preceded by a copy cut short and a copy naming another
transaction, which a client must ignore. Prints "port N" once it listens;
logs one line per request: "req SRC_ADDR:SRC_PORT -> MAPPED".
"""

import argparse
import socket
import struct
import sys

MAGIC = 0x2112A442


def xor_mapped(addr, port):
    a = struct.unpack("!I", socket.inet_aton(addr))[0] ^ MAGIC
    value = struct.pack("!BBHI", 0, 1, port ^ (MAGIC >> 16), a)
    return struct.pack("!HH", 0x0020, len(value)) + value


def answer(txid, addr, port):
    attrs = xor_mapped(addr, port)
    return struct.pack("!HHI", 0x0101, len(attrs), MAGIC) + txid + attrs


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--map", required=True)
    p.add_argument("--private", default="10.0.0.9")
    p.add_argument("--private-first", type=int, default=0)
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--junk", action="store_true")
    p.add_argument("--log")
    args = p.parse_args()
    log = open(args.log, "a", encoding="utf-8") if args.log else sys.stderr
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.listen, args.port))
    print("port %d" % sock.getsockname()[1], flush=True)
    seen = []
    while True:
        data, src = sock.recvfrom(2048)
        if len(data) < 20:
            continue
        kind, _length, magic = struct.unpack("!HHI", data[:8])
        if kind != 0x0001 or magic != MAGIC:
            continue
        txid = data[8:20]
        if txid not in seen:
            seen.append(txid)
        private = seen.index(txid) < args.private_first
        mapped = args.private if private else args.map
        reply = answer(txid, mapped, src[1])
        if args.junk:
            sock.sendto(reply[:26], src)
            other = bytes(b ^ 0xFF for b in txid)
            sock.sendto(answer(other, "198.51.100.7", 9), src)
        sock.sendto(reply, src)
        log.write("req %s:%d -> %s:%d\n" % (src[0], src[1], mapped, src[1]))
        log.flush()


if __name__ == "__main__":
    main()
