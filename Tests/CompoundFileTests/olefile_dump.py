# SPDX-License-Identifier: GPL-3.0-or-later
"""Prints what python3-olefile reads from a compound file, as JSON on stdout.

{"entries": [{"sid", "name", "kind", "size", "hex" (streams reachable from the root)} or null],
 "defects": [text, ...]}

Opened with raise_defects=DEFECT_INCORRECT, so any defect olefile considers incorrect fails the
run (exit status 1 and the message on stderr); lesser remarks are listed under "defects".
"""
import json
import sys

import olefile


def main(path):
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    contents = {}

    def walk(entry, names):
        for kid in entry.kids:
            kid_path = names + [kid.name]
            if kid.entry_type == olefile.STGTY_STREAM:
                contents[kid.sid] = ole.openstream(kid_path).read().hex()
            walk(kid, kid_path)

    walk(ole.root, [])
    entries = []
    for entry in ole.direntries:
        if entry is None:
            entries.append(None)
            continue
        item = {"sid": entry.sid, "name": entry.name, "kind": entry.entry_type, "size": entry.size}
        if entry.sid in contents:
            item["hex"] = contents[entry.sid]
        entries.append(item)
    print(json.dumps({"entries": entries, "defects": [str(d) for d in ole.parsing_issues]}))


if __name__ == "__main__":
    main(sys.argv[1])
