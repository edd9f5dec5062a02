#!/usr/bin/env python3
"""pe_characteristics.py FILE MASK: sets the bits of MASK in the Characteristics of a PE file's header,
and the header's checksum again.

GNU ld has no switch for some of them (the run-from-swap bits); this sets them after the link, before
the file is signed (the signed hash covers the header).
"""
import array
import struct
import sys


def checksum(data, at):
    """The PE checksum: 16-bit words summed with end-around carry (the field itself as 0), plus the length."""
    body = bytearray(data)
    body[at:at + 4] = b"\0\0\0\0"
    if len(body) % 2:
        body += b"\0"
    words = array.array("H")
    words.frombytes(bytes(body))
    if sys.byteorder != "little":
        words.byteswap()
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path, mask = sys.argv[1], int(sys.argv[2], 0)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:2] != b"MZ" or len(data) < 0x40:
        sys.exit(f"{path}: not a PE file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if pe + 24 + 68 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{path}: not a PE file")
    at = pe + 4 + 18
    struct.pack_into("<H", data, at, struct.unpack_from("<H", data, at)[0] | mask)
    sum_at = pe + 24 + 64
    struct.pack_into("<I", data, sum_at, checksum(data, sum_at))
    with open(path, "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    main()
