"""Checks a reply of the core's contacts API against the stand-in service's
fixture: the expected page is computed from the fixture by the service's own
list rule (scenarios_contacts.page), never from the client's code.

    contacts_check.py FIXTURE REPLY_FILE LIST_TYPE START COUNT [SEARCH] [TYPE_FILTER] [SORT]

Prints "ok", or what differs.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "service"))
import scenarios_contacts as sc  # noqa: E402

NUMBER_TYPES = {2837: 1, 2847: 2, 2841: 3, 2839: 4, 2840: 5}


def expected_fields(contact_type, entry):
    if contact_type in (sc.GLOBAL, sc.PERSONAL):
        # Shown as people write it, whichever order the list is sorted by.
        return {"id": entry["id"], "first_name": entry["first"], "last_name": entry["last"],
                "display_name": "%s %s" % (entry["first"], entry["last"]),
                "numbers": [n["number"] for n in entry["numbers"]]}
    if contact_type == sc.RECENT:
        return {"id": entry["id"], "display_name": entry["name"], "count": entry["count"], "time": entry["time"],
                "outcome": entry["outcome"], "duration": entry["duration"], "numbers": [entry["number"]]}
    if contact_type == sc.FAVOURITE:
        return {"id": entry["id"], "display_name": entry["name"], "numbers": [entry["number"]]}
    return {"id": entry["id"], "title": entry["title"], "unread_messages": entry["unread"]}


def got_fields(contact_type, result):
    if contact_type in (sc.GLOBAL, sc.PERSONAL):
        return {"id": result.get("id"), "first_name": result.get("first_name"), "last_name": result.get("last_name"),
                "display_name": result.get("display_name"),
                "numbers": [n.get("number") for n in result.get("numbers", [])]}
    if contact_type == sc.RECENT:
        return {k: result.get(k) for k in ("id", "display_name", "count", "time", "outcome", "duration")} | {
            "numbers": [result.get("number", {}).get("number")]}
    if contact_type == sc.FAVOURITE:
        return {"id": result.get("id"), "display_name": result.get("display_name"),
                "numbers": [result.get("number", {}).get("number")]}
    return {"id": result.get("id"), "title": result.get("title"), "unread_messages": result.get("unread_messages")}


def main():
    fixture_path, reply_path, list_type, start, count = sys.argv[1:6]
    search = sys.argv[6] if len(sys.argv) > 6 else ""
    type_filter = int(sys.argv[7], 0) if len(sys.argv) > 7 else 0
    list_type, start, count = int(list_type), int(start), int(count)
    fixture = sc.load(fixture_path)
    with open(reply_path, encoding="utf-8") as f:
        reply = json.load(f)
    entries = sc.page(fixture, list_type, search, type_filter)
    problems = []
    if list_type != sc.FAVOURITE and reply.get("total_entries") != len(entries):
        problems.append("total_entries %r, expected %d" % (reply.get("total_entries"), len(entries)))
    results = reply.get("results")
    if not isinstance(results, list):
        print("no results: %r" % reply)
        return
    want = list(range(start, min(start + count, len(entries))))
    if [r.get("index") for r in results] != want:
        problems.append("indexes %r, expected %r" % ([r.get("index") for r in results], want))
    for r in results:
        index = r.get("index")
        if not isinstance(index, int) or not 0 <= index < len(entries):
            continue
        contact_type, entry = entries[index]
        if r.get("result_type") != contact_type:
            problems.append("index %d: result_type %r, expected %d" % (index, r.get("result_type"), contact_type))
            continue
        if list_type == sc.OMNI and r.get("match_mask") != sc.MATCH_NAME:
            problems.append("index %d: match_mask %r" % (index, r.get("match_mask")))
        got, exp = got_fields(contact_type, r), expected_fields(contact_type, entry)
        if got != exp:
            problems.append("index %d: %r, expected %r" % (index, got, exp))
    print("ok" if not problems else "\n".join(problems[:10]))


if __name__ == "__main__":
    main()
