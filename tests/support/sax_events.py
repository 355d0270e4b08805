#!/usr/bin/env python3
"""Prints the events python's xml.parsers.expat reports for a file, one per
line, in the form the SAXParser tests record: consecutive character data is
joined, text is escaped with backslash sequences, missing identifiers are "-"."""
import sys
import xml.parsers.expat


def esc(s):
    if s is None:
        return "-"
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")


def main(path):
    out = []
    chars = []

    def flush():
        if chars:
            out.append("C " + esc("".join(chars)))
            chars.clear()

    def ev(line):
        flush()
        out.append(line)

    p = xml.parsers.expat.ParserCreate()
    p.StartElementHandler = lambda name, attrs: ev("S " + name)
    p.EndElementHandler = lambda name: ev("E " + name)
    p.CharacterDataHandler = lambda data: chars.append(data)
    p.ProcessingInstructionHandler = lambda t, d: ev("P " + esc(t) + "|" + esc(d))
    p.CommentHandler = lambda c: ev("M " + esc(c))

    def ext(context, base, system_id, public_id):
        ev("X " + "|".join(esc(x) for x in (context, base, system_id, public_id)))
        return 1

    p.ExternalEntityRefHandler = ext
    p.UnparsedEntityDeclHandler = lambda n, b, s, pub, note: ev("U " + "|".join(esc(x) for x in (n, b, s, note)))
    try:
        with open(path, "rb") as f:
            p.ParseFile(f)
    except xml.parsers.expat.ExpatError as e:
        ev("ERR %d" % e.code)
    flush()
    out.append("END")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    for path in sys.argv[1:]:  # one "=== path" line before each file's events
        sys.stdout.write("=== %s\n" % path)
        main(path)
