#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the container fuzz corpus (seed_*.sdt)
into the given folder. The rest of the corpus was grown from these by the
libFuzzer target and merged down (-merge=1)."""
import io
import struct
import sys
import zipfile

sys.path.insert(0, __import__("os").path.join(__import__("os").path.dirname(__file__), "../data/container"))
import make_golden as g  # noqa: E402


def header(rev, info_len, setup_offs, setup_len, dbo, count, dbl, meas_offs, mcount, mlen, bil, valid=0x5555,
           long_count=None):
    long_count = count if long_count is None else long_count
    return g.header([rev, 42 if info_len else 0, info_len, setup_offs, setup_len, dbo, min(count, 0x7FFF), dbl,
                     meas_offs, mcount, mlen, valid, long_count, bil])


def archive(data):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("data_block", data)
    return buf.getvalue()


def full_file(compressed_len=2048, extra_blocks=()):
    info, setup = g.info_section(), g.setup_section()
    setup_offs = 42 + len(info)
    meas_offs = setup_offs + len(setup)
    dbo = meas_offs + 51
    body, pos = g.meas(0), dbo
    for n in (1, 2):
        data = pos + 22 + 44
        body += g.block_header(data, data + 64, 3, 0, n, 64) + g.info_record(n) + g.block_data(n)
        pos = data + 64
    zipped = archive(bytes((k // 32) & 0xFF for k in range(compressed_len)))
    body += g.block_header(pos + 22, pos + 22 + len(zipped), 0x1001, 0, 3, compressed_len) + zipped
    pos += 22 + len(zipped)
    count = 3
    for number, length in extra_blocks:
        body += g.block_header(pos + 22, pos + 22 + length, 2, 0, number, length) + bytes(length)
        pos += 22 + length
        count += 1
    hdr = header(0xB00F, len(info), setup_offs, len(setup), dbo, count, max(64, compressed_len), meas_offs, 1, 51, 44)
    return hdr + info + setup + body


def old_layout():
    dbo, body = 42, b""
    for n in range(3):
        data = dbo + n * 28 + 22
        body += struct.pack("<HIIHhiI", 100 + n, data, data + 6, 2, 0, 0, 0) + bytes(range(n, n + 6))
    return header(0x000A, 0, 0, 0, dbo, 3, 6, dbo, 0, 0, 0) + body


def looping_chain():
    bh = g.block_header(64, 42, 2, 0, 1, 16)  # next points back to itself
    return header(0x000F, 0, 0, 0, 42, 500, 16, 42, 0, 0, 0) + bh + bytes(16)


def lengths_past_end():
    bh = g.block_header(64, 64 + 0x7FFFFFF0, 2, 0, 1, 0x7FFFFFF0)
    return header(0x000F, 0, 100, 30000, 42, 1, 16, 60, 3000, 3000, 0) + bh + bytes(16)


def zip_too_big():
    zipped = archive(bytes(100000))
    bh = g.block_header(64, 64 + len(zipped), 0x1001, 0, 1, 1000)  # entry larger than the block
    return header(0x000F, 0, 0, 0, 42, 1, 1000, 42, 0, 0, 0) + bh + zipped


def main(out):
    seeds = {
        "seed_full.sdt": full_file(),
        "seed_more_blocks.sdt": full_file(512, [(10, 8), (11, 0), (0x7FFFFFFF, 4)]),
        "seed_truncated.sdt": full_file()[:700],
        "seed_old_layout.sdt": old_layout(),
        "seed_loop.sdt": looping_chain(),
        "seed_past_end.sdt": lengths_past_end(),
        "seed_zip_too_big.sdt": zip_too_big(),
        "seed_header_only.sdt": header(0x000F, 0, 0, 0, 42, 0, 0, 42, 0, 0, 0),
        "seed_bad_checksum.sdt": bytes(42),
    }
    for name, data in seeds.items():
        with open(f"{out}/{name}", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
