#!/usr/bin/env python3
"""Makes a Windows Installer package that wixl wrote the same bytes whoever
builds the same commit: sets its summary information's creation and last-saved
times to the given Unix time, and its revision number, which is the package
code, to a GUID derived from the SHA-256 of the whole file (with those times
set and the revision zeroed), so that packages that differ in anything have
different package codes. wixl writes the clock's time and a random GUID there;
nothing else in its output depends on the moment or the machine.

The values are rewritten in place, keeping their lengths, inside the
compound file (MS-CFB) and its summary property set (MS-OLEPS).

Usage: msi-summary.py <package.msi> <unix time>
"""
import hashlib
import struct
import sys
import uuid

SUMMARY = "\x05SummaryInformation"
PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64
END_OF_CHAIN = 0xFFFFFFFE


class CompoundFile:
    def __init__(self, data):
        self.data = data
        if data[:8] != bytes.fromhex("D0CF11E0A1B11AE1"):
            raise ValueError("not a compound file")
        self.sector = 1 << struct.unpack_from("<H", data, 0x1E)[0]
        self.mini = 1 << struct.unpack_from("<H", data, 0x20)[0]
        self.cutoff = struct.unpack_from("<I", data, 0x38)[0]
        fat_sectors = list(struct.unpack_from("<109I", data, 0x4C))
        difat, difat_count = struct.unpack_from("<II", data, 0x44)
        per = self.sector // 4
        for _ in range(difat_count):
            entries = struct.unpack_from("<%dI" % per, data, self.offset(difat))
            fat_sectors += entries[:-1]
            difat = entries[-1]
        fat_count = struct.unpack_from("<I", data, 0x2C)[0]
        self.fat = []
        for s in fat_sectors[:fat_count]:
            self.fat += struct.unpack_from("<%dI" % per, data, self.offset(s))
        self.minifat = []
        for s in self.chain(struct.unpack_from("<I", data, 0x3C)[0]):
            self.minifat += struct.unpack_from("<%dI" % per, data, self.offset(s))
        self.entries = []
        for s in self.chain(struct.unpack_from("<I", data, 0x30)[0]):
            for i in range(self.sector // 128):
                self.entries.append(self.offset(s) + i * 128)
        self.root_chain = self.chain(self.entry(0)[1])

    def offset(self, sector):
        return (sector + 1) * self.sector

    def chain(self, start, table=None):
        table = self.fat if table is None else table
        out = []
        while start != END_OF_CHAIN:
            if len(out) > len(table):
                raise ValueError("a sector chain loops")
            out.append(start)
            start = table[start]
        return out

    def entry(self, index):
        at = self.entries[index]
        length = struct.unpack_from("<H", self.data, at + 0x40)[0]
        name = self.data[at:at + max(length - 2, 0)].decode("utf-16-le")
        start, size = struct.unpack_from("<IQ", self.data, at + 0x74)
        return name, start, size & 0xFFFFFFFF if self.sector == 512 else size

    def stream_spans(self, name):
        """The (file offset, length) pieces that hold the named stream, in order."""
        for i in range(len(self.entries)):
            entry_name, start, size = self.entry(i)
            if entry_name != name:
                continue
            spans = []
            if size < self.cutoff:
                for m in self.chain(start, self.minifat):
                    at = m * self.mini
                    spans.append((self.offset(self.root_chain[at // self.sector]) +
                                  at % self.sector, self.mini))
            else:
                spans = [(self.offset(s), self.sector) for s in self.chain(start)]
            out, left = [], size
            for at, length in spans:
                out.append((at, min(length, left)))
                left -= out[-1][1]
            return out
        raise ValueError("no stream %r" % name)


def property_offsets(stream):
    """Offsets of the values (after their type) of each property, by ID."""
    section = struct.unpack_from("<I", stream, 44)[0]
    count = struct.unpack_from("<I", stream, section + 4)[0]
    out = {}
    for i in range(count):
        pid, at = struct.unpack_from("<II", stream, section + 8 + 8 * i)
        vtype = struct.unpack_from("<H", stream, section + at)[0]
        out[pid] = (vtype, section + at + 4)
    return out


def main():
    path, unix = sys.argv[1], int(sys.argv[2])
    data = bytearray(open(path, "rb").read())
    spans = CompoundFile(data).stream_spans(SUMMARY)
    stream = bytearray(b"".join(data[at:at + n] for at, n in spans))
    props = property_offsets(stream)

    filetime = (unix + 11644473600) * 10000000
    for pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM):
        vtype, at = props[pid]
        if vtype != VT_FILETIME:
            raise ValueError("property %d is no FILETIME" % pid)
        struct.pack_into("<Q", stream, at, filetime)
    vtype, at = props[PID_REVNUMBER]
    size = struct.unpack_from("<I", stream, at)[0]
    if vtype != VT_LPSTR or size != 39:
        raise ValueError("the revision number is no GUID")

    def put(guid):
        stream[at + 4:at + 42] = ("{%s}" % str(guid).upper()).encode("ascii")
        pos = 0
        for offset, n in spans:
            data[offset:offset + n] = stream[pos:pos + n]
            pos += n

    put(uuid.UUID(int=0))
    digest = hashlib.sha256(data).digest()
    put(uuid.UUID(bytes=digest[:16], version=4))
    open(path, "wb").write(data)


if __name__ == "__main__":
    main()
