#!/usr/bin/env python3
"""Writes the hostile and unusual archives that tst_zipreader keeps as regression cases.

Run it from anywhere; it rewrites the .zip files beside itself. The archives are small and fixed
(fixed dates, fixed contents), so a rerun gives the same bytes.
"""
import io
import os
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
DATE = (2024, 1, 2, 3, 4, 6)


def info(name, method=zipfile.ZIP_DEFLATED, external_attr=0o100644 << 16):
    zi = zipfile.ZipInfo(name, DATE)
    zi.compress_type = method
    zi.create_system = 3
    zi.external_attr = external_attr
    return zi


def archive(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        for zi, data in entries:
            zf.writestr(zi, data)
    return bytearray(out.getvalue())


def local_header_offsets(data):
    offsets, pos = [], 0
    while data[pos:pos + 4] == b"PK\x03\x04":
        offsets.append(pos)
        csize, _, nlen, xlen = struct.unpack_from("<IIHH", data, pos + 18)
        pos += 30 + nlen + xlen + csize
    return offsets


class Unseekable(io.RawIOBase):
    """A write-only stream without tell/seek, so zipfile falls back to data descriptors."""

    def __init__(self):
        self.buf = io.BytesIO()

    def writable(self):
        return True

    def write(self, b):
        return self.buf.write(b)


def save(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(bytes(data))


TEXT = b"Brackmoor keeps your repositories safe.\n" * 20

save("zip-slip.zip", archive([
    (info("../evil", zipfile.ZIP_STORED), b"escaped\n"),
    (info("a/../../evil2"), TEXT),
    (info("kept.txt"), TEXT),
    (info("sub/../../up/", zipfile.ZIP_STORED, 0o40755 << 16), b""),
    (info("sub/kept.txt", zipfile.ZIP_STORED), b"kept\n"),
]))

save("absolute-name.zip", archive([
    (info("/abs/name"), TEXT),
]))

# What zip -y writes for a link: the link's target as the entry's data, S_IFLNK in the attributes.
save("symlink-entry.zip", archive([
    (info("link", zipfile.ZIP_STORED, 0o120777 << 16), b"../outside"),
    (info("link/evil", zipfile.ZIP_STORED), b"escaped\n"),
    (info("after.txt"), TEXT),
]))

huge = archive([(info("huge.bin"), b"\0" * 4096), (info("after.txt"), TEXT)])
struct.pack_into("<I", huge, local_header_offsets(huge)[0] + 22, 0xFFFFFFFF)
save("huge-declared-size.zip", huge)

crc = archive([(info("bad-crc.txt"), TEXT)])
struct.pack_into("<I", crc, 14, 0xDEADBEEF)
save("bad-crc.zip", crc)

big = bytes(range(256)) * 64
deflated = archive([(info("first.txt"), TEXT), (info("cut.bin"), big)])
second = local_header_offsets(deflated)[1]
save("truncated-deflate.zip", deflated[:second + 30 + len("cut.bin") + 40])

stored = archive([(info("first.txt"), TEXT), (info("cut.bin", zipfile.ZIP_STORED), big)])
second = local_header_offsets(stored)[1]
save("truncated-stored.zip", stored[:second + 30 + len("cut.bin") + 100])

stream = Unseekable()
with zipfile.ZipFile(stream, "w") as zf:
    zf.writestr(info("streamed.txt"), TEXT)
    zf.writestr(info("second.txt"), TEXT)
save("python-data-descriptor.zip", stream.buf.getvalue())

save("python-bzip2.zip", archive([
    (info("packed.bz2.txt", zipfile.ZIP_BZIP2), TEXT),
    (info("plain.txt"), TEXT),
]))


def end_record(data):
    """Offset of the end of central directory record and the central directory's offset."""
    end = bytes(data).rfind(b"PK\x05\x06")
    return end, struct.unpack_from("<I", data, end + 16)[0]


pair = [(info("first.txt"), TEXT), (info("second.txt", zipfile.ZIP_STORED), b"second\n")]

# Cut right after the last entry's data: neither central directory nor end record.
whole = archive(pair)
save("no-central-directory.zip", whole[:end_record(whole)[1]])

# The first entry's compressed size runs on over the second entry up to the central directory;
# its deflate stream still ends where it should and yields the right bytes.
swallow = archive(pair)
first_data = 30 + len("first.txt")
struct.pack_into("<I", swallow, 18, end_record(swallow)[1] - first_data)
save("swallowing-size.zip", swallow)

outside = archive(pair)
struct.pack_into("<I", outside, end_record(outside)[0] + 16, 0x7FFFFF00)
save("central-directory-outside.zip", outside)

# Both sizes of a stored entry say 100 bytes less than it holds.
lying = archive([(info("lying.txt", zipfile.ZIP_STORED), TEXT), (info("after.txt"), TEXT)])
struct.pack_into("<II", lying, 18, len(TEXT) - 100, len(TEXT) - 100)
save("lying-stored-sizes.zip", lying)

# Flag bit 0 in both headers: whatever the entry's bytes are, they are not the file.
locked = archive([(info("secret.txt"), TEXT), (info("plain.txt"), TEXT)])
struct.pack_into("<H", locked, 6, 1)
cd = end_record(locked)[1]
struct.pack_into("<H", locked, cd + 8, 1)
save("encrypted-entry.zip", locked)

# A NUL in a name: "..\0x" is a plain component as text and ".." as a C string. zipfile cuts a
# name at its first NUL, so the NUL goes in afterwards, in both headers.
nul = archive([(info("..Zx/escaped.txt", zipfile.ZIP_STORED), b"escaped\n"), (info("kept.txt"), TEXT)])
save("nul-name.zip", bytes(nul).replace(b"..Zx/", b"..\0x/"))

# Python's zipfile writes a ZIP64 end record once an archive holds more than 65,535 entries; with
# its limit lowered to two, three entries get the same end record in an archive small enough to keep.
limit = zipfile.ZIP_FILECOUNT_LIMIT
zipfile.ZIP_FILECOUNT_LIMIT = 2
save("python-zip64-end-record.zip", archive([
    (info("first.txt"), TEXT),
    (info("second.txt"), TEXT),
    (info("third.txt", zipfile.ZIP_STORED), b"third\n"),
]))
# The same end record on a whole upgrade package with a NUL in a name: refused before the walk as
# ZIP64, it must still be refused for that name before any archive tool gets it.
zipfile.ZIP_FILECOUNT_LIMIT = 2
hostile = archive([
    (info("release.ini", zipfile.ZIP_STORED), b"[Version]\nNumber=9.9.9\n[Update]\nFiles=bkmr\n"),
    (info("bkmr"), TEXT),
    (info("..Zx/..Zx/evil.txt", zipfile.ZIP_STORED), b"escaped\n"),
])
save("zip64-nul-name.zip", bytes(hostile).replace(b"..Zx/", b"..\0x/"))
zipfile.ZIP_FILECOUNT_LIMIT = limit

# force_zip64 puts the sizes of each local header into a ZIP64 extra field only.
forced = io.BytesIO()
with zipfile.ZipFile(forced, "w") as zf:
    for zi, data in [(info("first.txt"), TEXT), (info("second.txt"), TEXT)]:
        with zf.open(zi, "w", force_zip64=True) as f:
            f.write(data)
save("python-zip64-extra.zip", forced.getvalue())
