#!/usr/bin/env python3
"""A one-port UDP forwarder for the online lobby's namespace test: what
arrives on --listen goes to --to from a socket of its own per sender, and
the answers go back to the sender from --listen, the way a NAT's port
mapping carries a public endpoint to a host's private one.

  udp_forward.py --listen ADDR:PORT --to ADDR:PORT [--log FILE]

Prints "port N" once it listens.
"""

import argparse
import select
import socket
import sys


def endpoint(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--listen", required=True)
    p.add_argument("--to", required=True)
    p.add_argument("--log")
    args = p.parse_args()
    log = open(args.log, "a", encoding="utf-8") if args.log else sys.stderr
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # The host binds the same port on every address for its STUN requests.
    front.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    front.bind(endpoint(args.listen))
    target = endpoint(args.to)
    print("port %d" % front.getsockname()[1], flush=True)
    upstream = {}  # sender -> socket towards the target
    senders = {}   # socket -> sender
    while True:
        ready, _, _ = select.select([front] + list(senders), [], [])
        for sock in ready:
            data, src = sock.recvfrom(4096)
            if sock is front:
                up = upstream.get(src)
                if up is None:
                    up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    up.bind(("0.0.0.0", 0))
                    upstream[src] = up
                    senders[up] = src
                    log.write("map %s:%d\n" % src)
                    log.flush()
                up.sendto(data, target)
            else:
                front.sendto(data, senders[sock])


if __name__ == "__main__":
    main()
