#!/usr/bin/env python3
"""The signalling parser's fuzz dictionary: every item key the parser knows,
each as a whole item whose value is 0, 1 and all bits set, as 4 and as 8
bytes, so that the fuzzer reaches the edges of every item quickly.

The keys are read from the parser's own sources: the catalogue of top-level
items and the key enumerations of the item files. Run without arguments it
prints the dictionary; with --check FILE it fails when FILE is not what it
would print (a key added without the dictionary)."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
EVSIP = ROOT / "phone" / "common" / "evsip"

CATALOGUE_ROW = re.compile(r'^\s*\{(\d+), "([A-Z0-9_]+)", EVSIP_ITEM_')
ENUM_BLOCK = re.compile(r"enum : uint32_t \{(.*?)\};", re.S)
ENUM_ENTRY = re.compile(r"\b([A-Z][A-Z0-9_]*) = (0x[0-9A-Fa-f]+|\d+)")
# The REPLY and TUNNELED headers at the version that carries UTF-8.
HEADERS = {"reply_header": "0000000f0000000100000000", "tunneled_header": "0000000f0000000200000000"}


def keys():
    found = {}
    for line in (EVSIP / "evsip_parse.cpp").read_text().splitlines():
        m = CATALOGUE_ROW.match(line)
        if m:
            found.setdefault(int(m.group(1)), m.group(2))
    for source in sorted(EVSIP.glob("evsip_*.cpp")):
        if source.name.endswith("_test.cpp"):
            continue
        for block in ENUM_BLOCK.findall(source.read_text()):
            for name, value in ENUM_ENTRY.findall(block):
                found.setdefault(int(value, 0), name.removeprefix("KEY_"))
    return found


def escaped(data):
    return "".join("\\x%02X" % b for b in data)


def dictionary():
    lines = ["# Made by evsip_parse_dict.py from the parser's sources; run it again when items change.",
             "# Each entry is one item: key, length, value (0, 1 or all bits set; 4 or 8 bytes)."]
    for name, head in HEADERS.items():
        lines.append('%s="%s"' % (name, escaped(bytes.fromhex(head))))
    for key, name in sorted(keys().items()):
        for size in (4, 8):
            for label, value in (("0", 0), ("1", 1), ("max", (1 << (8 * size)) - 1)):
                item = key.to_bytes(4, "big") + size.to_bytes(4, "big") + value.to_bytes(size, "big")
                lines.append('%s_%s_%s="%s"' % (name.lower(), size * 8, label, escaped(item)))
    return "\n".join(lines) + "\n"


def main(argv):
    text = dictionary()
    if len(argv) == 3 and argv[1] == "--check":
        on_disk = pathlib.Path(argv[2]).read_text()
        if on_disk != text:
            print("%s is out of date: run %s > %s" % (argv[2], argv[0], argv[2]))
            return 1
        print("%s holds %d entries" % (argv[2], text.count("\n") - 2))
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
