#!/usr/bin/env python3
"""Reference content-defined chunker, written step by step from the rules
(one byte at a time, no shortcuts), to check the C++ chunker against.

Usage: chunker_reference.py FILE [LENGTH]
LENGTH is the byte count the caller expects (defaults to the file's size).
Prints one line per chunk: "<uncompressed length> <sha1 of the chunk bytes>",
or "error eof" when the file ends before LENGTH bytes were cut.
"""
import hashlib
import os
import sys

WHOLE_FILE_LIMIT = 2_500_000
MAX_CHUNK = 5_000_000
WINDOW = 1024
CHAR_OFFSET = 31
MASK32 = 0xFFFFFFFF


def chunks(f, length):
    s1 = WINDOW * CHAR_OFFSET
    s2 = WINDOW * (WINDOW - 1) * CHAR_OFFSET
    window = bytearray(WINDOW)
    wofs = 0
    received = 0
    count = 0
    data = f.read()  # the file as the stream would deliver it
    pos = 0
    while True:
        # hasMoreChunks
        if count > 0 and (length < WHOLE_FILE_LIMIT or received >= length):
            return
        count += 1
        if count == 1 and length < WHOLE_FILE_LIMIT:
            # Whole, but never past LENGTH: a file that grew is cut at its
            # stat-ed length, one that shrank ends the stream too early.
            if len(data) - pos < length:
                raise EOFError()
            chunk = data[pos:pos + length]
            received += len(chunk)
            pos += length
            yield chunk
            continue
        buf = bytearray()
        while True:
            if received >= length or len(buf) > MAX_CHUNK - 1:
                break
            if pos >= len(data):
                raise EOFError()  # readByte at the end of the stream
            c = data[pos]
            pos += 1
            received += 1
            buf.append(c)
            d = window[wofs]
            s1 = (s1 + c - d) & MASK32
            s2 = (s2 + s1 - WINDOW * (d + CHAR_OFFSET)) & MASK32
            window[wofs] = c
            wofs = (wofs + 1) % WINDOW
            if s2 & 0x1FFFFF == 0x1FFFFF:
                break
        yield bytes(buf)


def main():
    path = sys.argv[1]
    length = int(sys.argv[2]) if len(sys.argv) > 2 else os.path.getsize(path)
    out = []
    with open(path, "rb") as f:
        try:
            for chunk in chunks(f, length):
                out.append("%d %s" % (len(chunk), hashlib.sha1(chunk).hexdigest()))
        except EOFError:
            out.append("error eof")
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()
