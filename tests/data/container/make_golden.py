#!/usr/bin/env python3
"""Builds golden_prefix.bin: the bytes a data file must hold after the write
sequence of the container's golden test, computed from the format tables
alone (not by the container code).

The file covers everything up to and including the 22-byte header of the
compressed block except its next-block offset (bytes 6..9 of that header,
written as zeros here), because the archive's length depends on the deflate
library. The test compares every other byte.
"""
import struct
import sys

IDENT = b"\x04TRV Setup & Data File\x04"
BIN_ID = 0xB1E2
INFO_LINES = [b"TITLE : Golden test", b"NOTE : unknown key", b"CONTENTS : curves", b"free text line"]
BODY_LINES = [b"SYS_PARA_BEGIN:", b"  PI_A,I,1   ; comment", b"SYS_PARA_END:"]
BIN_PART = bytes(range(20))
MEAS_COUNT, MEAS_LEN, BLOCK_LEN = 2, 51, 64
LONG_LEN = 4096

def info_section():
    out = b"*IDENTIFICATION\r\n" + b"  ID        : " + IDENT + b"\r\n"
    out += b"  Title     : Golden test\r\n"
    out += b" " * 14 + b"NOTE : unknown key\r\n"
    out += b"  Contents  : curves\r\n"
    out += b" " * 14 + b"free text line\r\n"
    out += b"*END\r\n\r\n"
    return out

def setup_section():
    out = b"*SETUP\r\n"
    for line in BODY_LINES:
        out += b"  " + line + b"\r\n"
    out += b"*END\r\n\r\n"
    out += b"BIN_PARA_BEGIN:\x00" + struct.pack("<i", len(BIN_PART)) + BIN_PART + b"\r\n"
    out += b"*END\r\n\r\n"
    return out

def meas(i):
    return bytes((i * 7 + k) & 0xFF for k in range(MEAS_LEN))

def info_record(n):
    return bytes((n * 11 + k) & 0xFF for k in range(44))

def block_data(n):
    return bytes((n * 3 + k) & 0xFF for k in range(BLOCK_LEN))

def block_header(data_offs, next_offs, btype, meas_no, number, length):
    return struct.pack("<BBIIHhiI", data_offs >> 32, next_offs >> 32, data_offs & 0xFFFFFFFF,
                       next_offs & 0xFFFFFFFF, btype, meas_no, number, length)

def header(fields):
    raw = struct.pack("<HiHiHiHIiHHHIH", *fields)
    words = struct.unpack("<20H", raw)
    chk = (0x55AA - sum(words)) & 0xFFFF
    return raw + struct.pack("<H", chk)

def main(path):
    info = info_section()
    setup = setup_section()
    setup_offs = 42 + len(info)
    meas_offs = setup_offs + len(setup)
    dbo = meas_offs + MEAS_COUNT * MEAS_LEN
    bil = ((BIN_ID >> 12) & 0xF) * 4
    body = b""
    for i in range(MEAS_COUNT):
        body += meas(i)
    pos = dbo
    blocks = [(1, 1, 0, info_record(1)), (2, 2, 1, info_record(2)), (3, 1, 0, bytes(bil))]
    for number, btype, meas_no, rec in blocks:
        data = pos + 22 + bil
        stored_type = 3 if btype == 1 else btype
        body += block_header(data, data + BLOCK_LEN, stored_type, meas_no, number, BLOCK_LEN)
        body += rec + block_data(number)
        pos = data + BLOCK_LEN
    # The compressed block: header only, next offset left as zeros.
    body += block_header(pos + 22, 0, 0x1001, 1, 4, LONG_LEN)
    rev = (BIN_ID & 0xFFF0) | 15
    hdr = header([rev, 42, len(info), setup_offs, len(setup), dbo, 4, LONG_LEN, meas_offs,
                  MEAS_COUNT, MEAS_LEN, 0x5555, 4, bil])
    with open(path, "wb") as f:
        f.write(hdr + info + setup + body)

if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "golden_prefix.bin")
