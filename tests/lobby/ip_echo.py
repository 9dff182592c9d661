#!/usr/bin/env python3
"""Stand-in IP-echo web service for the lobby adapter's tests.

Listens on 127.0.0.1:80 and answers one connection per mode given, in order:
  whole     one send: headers and the body "\\n203.0.113.9\\n"
  split     the status line alone, a pause, then the rest with 198.51.100.7
  nodigits  a body without an address
Each request's first line is printed; "ready" once it listens.
"""
import socket
import sys
import time


def reply(conn, mode):
    if mode == "whole":
        body = b"\n203.0.113.9\n"
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    elif mode == "split":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        time.sleep(0.3)
        conn.sendall(b"Content-Type: text/plain\r\nConnection: close\r\n\r\n198.51.100.7")
    else:
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno address here\n")


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 80))
    listener.listen(4)
    print("ready", flush=True)
    for mode in sys.argv[1:]:
        conn, _ = listener.accept()
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(1024)
            if not chunk:
                break
            request += chunk
        print(request.split(b"\r\n")[0].decode(errors="replace") + " | " +
              " | ".join(line.decode(errors="replace") for line in request.split(b"\r\n")[1:] if line), flush=True)
        reply(conn, mode)
        conn.close()
    listener.close()


if __name__ == "__main__":
    main()
