#!/usr/bin/env python3
"""The unit-test link's message format, written apart from the phone's code.

The encoder, decoder and message header follow the format's description alone,
so that a test can compare the phone's bytes with an independent reading of it.
Standard library only.

As a program:
  srpc_wire.py selftest            checks the known vectors
  srpc_wire.py compare IN OUT      IN holds lines "<record hex> <phone's encoding hex>"
                                   ("-" stands for no bytes);
                                   checks both directions and writes this module's
                                   encodings to OUT, one hex line per record
"""

import struct
import sys

HEADER_SIZE = 4
MAX_PAYLOAD = 1282
MAX_MESSAGE = HEADER_SIZE + MAX_PAYLOAD
LENGTH_MASK = 0x0FFF
MAX_BLOCK = 0x7FFF

ID_TEST = 0x0000
ID_TESTP = 0xFFFD
ID_CLOSE = 0xFFFE
ID_RESULT = 0xFFFF


class CapacityError(Exception):
    pass


def encode(record, capacity=None):
    """Zero-run encoding of a record (bytes). Raises CapacityError past capacity."""
    out = bytearray()
    pos = 0
    total = len(record)
    while pos < total:
        remaining = total - pos
        n = remaining
        if remaining >= 5:
            # The first run of four zero bytes starting before remaining - 4.
            for k in range(remaining - 4):
                if record[pos + k:pos + k + 4] == b"\x00\x00\x00\x00":
                    # Only a run that ends more than 4 bytes before the end
                    # opens a zero block.
                    if k + 4 < remaining - 4:
                        n = k
                    break
        n = min(n, MAX_BLOCK)
        if n > 0:
            out += struct.pack(">H", n) + record[pos:pos + n]
            pos += n
        else:
            m = 4
            while pos + m < total and m < MAX_BLOCK and record[pos + m] == 0:
                m += 1
            out += struct.pack(">H", 0x8000 | m)
            pos += m
        if capacity is not None and len(out) > capacity:
            raise CapacityError()
    return bytes(out)


def decode(data, capacity):
    """Decoded bytes, or a negative int: -1 zero block over capacity, -2 literal
    over capacity, -3 literal beyond the input or a stray byte."""
    out = bytearray()
    i = 0
    while len(data) - i >= 2:
        (h,) = struct.unpack(">H", data[i:i + 2])
        i += 2
        if h & 0x8000:
            n = h & 0x7FFF
            if len(out) + n > capacity:
                return -1
            out += bytes(n)
        else:
            n = h
            if len(out) + n > capacity:
                return -2
            if n > len(data) - i:
                return -3
            out += data[i:i + n]
            i += n
    if len(data) - i != 0:
        return -3
    return bytes(out)


def message(function_id, record=b""):
    payload = encode(record)
    if len(payload) > MAX_PAYLOAD:
        raise CapacityError()
    return struct.pack("<HH", function_id, len(payload)) + payload


def parse_header(data):
    """(function id, payload length) of a message's first 4 bytes."""
    function_id, length = struct.unpack("<HH", data[:4])
    return function_id, length & LENGTH_MASK


def selftest():
    checks = [
        (message(ID_TEST), bytes.fromhex("00000000")),
        (message(ID_RESULT, bytes(2)), bytes.fromhex("ffff040000020000")),
        (message(ID_CLOSE), bytes.fromhex("feff0000")),
        (encode(bytes(1040)), bytes.fromhex("8410")),
        (encode(bytes(range(1, 11))), bytes.fromhex("000a") + bytes(range(1, 11))),
        (encode(b"abc" + bytes(10)), bytes.fromhex("0003616263800a")),
        (encode(b"abc" + bytes(6)), bytes.fromhex("0009") + b"abc" + bytes(6)),
        (encode(b""), b""),
    ]
    for got, want in checks:
        assert got == want, (got.hex(), want.hex())
    try:
        encode(bytes(range(1, 11)), capacity=11)
        raise AssertionError("a capacity one byte short was accepted")
    except CapacityError:
        pass
    assert decode(bytes.fromhex("0005616263"), 100) == -3
    assert decode(bytes.fromhex("8010"), 15) == -1
    assert decode(bytes.fromhex("0003616263"), 2) == -2
    assert decode(bytes.fromhex("0001610a"), 100) == -3
    assert parse_header(bytes.fromhex("0300 05f0")) == (3, 5)
    return 0


def compare(in_path, out_path):
    failures = 0
    with open(in_path) as src, open(out_path, "w") as dst:
        for number, line in enumerate(src):
            record_hex, phone_hex = line.split()
            record = bytes.fromhex(record_hex.strip("-"))
            phone = bytes.fromhex(phone_hex.strip("-"))
            ours = encode(record)
            if ours != phone:
                print("record %d: encodings differ\n ours  %s\n phone %s" % (number, ours.hex(), phone.hex()))
                failures += 1
            if decode(phone, 1280) != record:
                print("record %d: the phone's encoding does not decode to the record" % number)
                failures += 1
            if len(ours) > len(record) + 2:
                print("record %d: encoding longer than the record plus 2" % number)
                failures += 1
            dst.write(ours.hex() + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "selftest":
        sys.exit(selftest())
    if len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    print(__doc__)
    sys.exit(2)
