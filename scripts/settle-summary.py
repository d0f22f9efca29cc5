#!/usr/bin/python3
"""settle-summary.py MSI EPOCH PRODUCT_CODE

Fixes in place what wixl leaves to the moment and to chance in the MSI's summary
information. wixl ignores SOURCE_DATE_EPOCH: it writes the current time as the times the
package was created and saved, and a random package code (the revision number). Every
time becomes EPOCH. The package code becomes a name-based UUID (version 5) in the
namespace of the product code, named by the SHA-256 of the whole MSI with a package code
of zeros: the same package always has the same one, and two different packages never
share one. Each value keeps its size, so the stream is rewritten in place and no other
byte of the compound file moves. Prints the package code.

olefile finds the stream in the compound file and writes it back; the property set inside
it (MS-OLEPS) is read here.
"""
import hashlib
import struct
import sys
import uuid

import olefile

SUMMARY = "\x05SummaryInformation"
VT_LPSTR, VT_FILETIME, PID_REVNUMBER = 0x1E, 0x40, 9
# FILETIME counts 100 ns steps since 1601.
SECONDS_1601_TO_1970 = 11644473600


def fail(path, why):
    sys.exit(f"{path}: {why}")


def settle_times(path, stream, epoch):
    """Sets every FILETIME of the property set's first section to EPOCH; returns where the
    package code's 38 characters lie in the stream."""
    filetime = (epoch + SECONDS_1601_TO_1970) * 10_000_000
    section = struct.unpack_from("<I", stream, 44)[0]
    count = struct.unpack_from("<I", stream, section + 4)[0]
    revision = None
    for n in range(count):
        pid, offset = struct.unpack_from("<II", stream, section + 8 + 8 * n)
        at = section + offset
        kind = struct.unpack_from("<I", stream, at)[0]
        if kind == VT_FILETIME:
            struct.pack_into("<Q", stream, at + 4, filetime)
        elif pid == PID_REVNUMBER and kind == VT_LPSTR:
            # A string of 39 bytes with its terminating zero: a GUID in braces.
            if struct.unpack_from("<I", stream, at + 4)[0] != 39:
                fail(path, "the package code is not a GUID in braces")
            revision = at + 8
    if revision is None:
        fail(path, "no package code in the summary information")
    return revision


def write_code(path, stream, revision, code):
    stream[revision:revision + 38] = ("{%s}" % str(code).upper()).encode("ascii")
    with olefile.OleFileIO(path, write_mode=True) as ole:
        ole.write_stream(SUMMARY, bytes(stream))


def main():
    path, epoch, namespace = sys.argv[1], int(sys.argv[2]), uuid.UUID(sys.argv[3])
    if not olefile.isOleFile(path):
        fail(path, "not a compound file")
    with olefile.OleFileIO(path) as ole:
        if not ole.exists(SUMMARY):
            fail(path, "no summary information stream")
        stream = bytearray(ole.openstream(SUMMARY).read())
    revision = settle_times(path, stream, epoch)
    write_code(path, stream, revision, uuid.UUID(int=0))
    with open(path, "rb") as file:
        code = uuid.uuid5(namespace, hashlib.sha256(file.read()).hexdigest())
    write_code(path, stream, revision, code)
    print("{%s}" % str(code).upper())


if __name__ == "__main__":
    main()
