#!/usr/bin/env python3
"""A peer of the unit-test link's RPC endpoint for the tests, standard library only.

Its bytes come from the message format (srpc_wire.py), not from the phone's code.

  srpc_peer.py client tcp|udp PORT   runs the scripted cases against an endpoint on
                                     127.0.0.1:PORT that serves "SrpcTest",
                                     "SrpcTestp" and id 3 (257-byte argument, 2-byte
                                     result); prints "ok <case>" or "FAIL <case>: why"
                                     and exits 1 when a case failed
  srpc_peer.py server tcp|udp MODE   listens on 127.0.0.1 (port printed as "port N")
                                     and treats every call by MODE: silent (never
                                     answers), late (answers after 1.5 s), close (sends
                                     a close notice after 0.2 s), answer (answers at
                                     once with a 2-byte 0)
"""

import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import srpc_wire as wire  # noqa: E402

HOST = "127.0.0.1"
TIMEOUT = 3.0

ANSWER = bytes.fromhex("ffff040000020000")
CLOSE = bytes.fromhex("feff0000")


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_until_closed(sock):
    """Everything the endpoint sends until it closes its side."""
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


class Cases:
    def __init__(self, transport, port):
        self.transport = transport
        self.port = port
        self.failed = 0

    def check(self, name, condition, why):
        if condition:
            print("ok", name)
        else:
            print("FAIL %s: %s" % (name, why))
            self.failed += 1
        sys.stdout.flush()

    def tcp(self):
        s = socket.create_connection((HOST, self.port), timeout=TIMEOUT)
        return s

    def udp(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(TIMEOUT)
        s.bind((HOST, 0))
        return s

    # Cases where the endpoint answers and keeps the connection.
    def answered(self):
        calls = [
            ("SrpcTest", wire.message(wire.ID_TEST), ANSWER),
            ("SrpcTestp 0", wire.message(wire.ID_TESTP, b"\x00"), ANSWER),
            ("procedure of 257 bytes", wire.message(3, b"hello".ljust(257, b"\x00")), ANSWER),
        ]
        if self.transport == "tcp":
            s = self.tcp()
            for name, call, want in calls:
                s.sendall(call)
                got = recv_exact(s, len(want))
                self.check(name, got == want, got.hex())
            s.close()
        else:
            s = self.udp()
            for name, call, want in calls:
                s.sendto(call, (HOST, self.port))
                got, _ = s.recvfrom(2048)
                self.check(name, got == want, got.hex())
            s.close()

    # Cases after which the endpoint drops the connection with a close notice.
    def dropped(self):
        cases = [
            ("SrpcTestp 1", wire.message(wire.ID_TESTP, b"\x01")),
            ("argument of 256 bytes", wire.message(3, b"x" * 256)),
            ("unknown id 77", wire.message(77)),
            ("unexpected result", ANSWER),
        ]
        if self.transport == "tcp":
            cases.append(("header announcing 1283 bytes", struct.pack("<HH", 3, 1283)))
            for name, data in cases:
                s = self.tcp()
                s.sendall(data)
                got = recv_until_closed(s)
                self.check(name, got == CLOSE, "got %s" % got.hex())
                s.close()
            # A close notice from the peer: the endpoint closes without answering.
            s = self.tcp()
            s.sendall(CLOSE)
            got = recv_until_closed(s)
            self.check("close notice", got == b"", "got %s" % got.hex())
            s.close()
        else:
            cases += [("3-byte datagram", b"\x00\x00\x00"), ("empty datagram", b""),
                      ("datagram shorter than its header says", bytes.fromhex("03000500000141"))]
            for name, data in cases:
                s = self.udp()
                s.sendto(data, (HOST, self.port))
                got, _ = s.recvfrom(2048)
                self.check(name, got == CLOSE, "got %s" % got.hex())
                # Nothing more comes: no answer after the notice.
                s.settimeout(0.2)
                try:
                    more, _ = s.recvfrom(2048)
                    self.check(name + " (nothing after the notice)", False, more.hex())
                except socket.timeout:
                    pass
                s.close()


def client(transport, port):
    cases = Cases(transport, port)
    cases.answered()
    cases.dropped()
    return 1 if cases.failed else 0


def answer_for(mode, data):
    """What to send back for one received message, and after how long."""
    if len(data) < 4:
        return None
    function_id, _ = wire.parse_header(data)
    if function_id in (wire.ID_CLOSE, wire.ID_RESULT):
        return None
    if mode == "silent":
        return None
    if mode == "late":
        return (1.5, ANSWER)
    if mode == "close":
        return (0.2, CLOSE)
    return (0.0, ANSWER)


def server(transport, mode):
    if transport == "tcp":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind((HOST, 0))
        listener.listen(4)
        print("port", listener.getsockname()[1])
        sys.stdout.flush()
        while True:
            conn, _ = listener.accept()
            with conn:
                while True:
                    header = recv_exact(conn, 4)
                    if len(header) < 4:
                        break
                    _, length = wire.parse_header(header)
                    body = recv_exact(conn, length)
                    reply = answer_for(mode, header + body)
                    if reply:
                        time.sleep(reply[0])
                        try:
                            conn.sendall(reply[1])
                        except OSError:
                            break
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((HOST, 0))
        print("port", s.getsockname()[1])
        sys.stdout.flush()
        while True:
            data, sender = s.recvfrom(2048)
            reply = answer_for(mode, data)
            if reply:
                time.sleep(reply[0])
                s.sendto(reply[1], sender)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "client":
        sys.exit(client(sys.argv[2], int(sys.argv[3])))
    if len(sys.argv) == 4 and sys.argv[1] == "server":
        server(sys.argv[2], sys.argv[3])
    print(__doc__)
    sys.exit(2)
