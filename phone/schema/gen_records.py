#!/usr/bin/env python3
"""Writes the C++ records of a JSON record schema: one struct per record
with toJson/fromJson over tree values. Run by the build; its output is
never committed.

usage: gen_records.py SCHEMA.json OUT_DIR BASENAME INCLUDE_PREFIX
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_c_records  # noqa: E402
from gen_c_records import one_at_a_time  # noqa: E402

RESERVED = {"private", "public", "protected", "class", "struct", "namespace", "default", "delete", "new",
            "operator", "template", "this", "union", "error_code", "register", "switch", "case"}


def member(key):
    return key + "_" if key in RESERVED else key


def cpp_type(t):
    if t == "string":
        return "std::string"
    if t == "integer":
        return "int64_t"
    if t == "boolean":
        return "bool"
    kind, _, name = t.partition(":")
    if kind == "record":
        return name
    if kind == "array":
        return "std::vector<std::string>" if name == "string" else "std::vector<%s>" % name
    raise SystemExit("unknown type " + t)


def reader(t, key, target, schemas):
    if t in ("string", "integer", "boolean"):
        return 'schema::read_%s("%s", m, %s)' % (t, key, target)
    kind, _, name = t.partition(":")
    if kind == "record":
        return 'schema::read_record("%s", "%s", m, %s)' % (key, schemas[name], target)
    if name == "string":
        return 'schema::read_strings("%s", m, %s)' % (key, target)
    return 'schema::read_records("%s", "%s", m, %s)' % (key, schemas[name], target)


def writer(t, key, value):
    if t in ("string", "integer", "boolean"):
        return 'schema::write_%s(node, "%s", %s)' % (t, key, value)
    kind, _, name = t.partition(":")
    if kind == "record":
        return 'schema::write_record(node, "%s", %s)' % (key, value)
    if name == "string":
        return 'schema::write_strings(node, "%s", %s)' % (key, value)
    return 'schema::write_records(node, "%s", %s)' % (key, value)


def main():
    schema_file, out_dir, base, prefix = sys.argv[1:5]
    spec = json.load(open(schema_file))
    if spec.get("style") == "c":
        gen_c_records.gen(spec, schema_file, out_dir, base, prefix)
        return
    records = spec["records"]
    schemas = {r["name"]: r["schema"] for r in records}
    ns = spec["namespace"]
    h = ["// Generated from %s by gen_records.py: do not edit." % os.path.basename(schema_file), "#pragma once", "",
         "#include <cstdint>", "#include <optional>", "#include <string>", "#include <vector>", "",
         '#include "base/json/arbitree.h"', '#include "base/qzc/debug/error.h"', "", "namespace %s {" % ns, ""]
    c = ["// Generated from %s by gen_records.py: do not edit." % os.path.basename(schema_file),
         '#include "%s/%s.h"' % (prefix, base), "", '#include "%s/schema_fields.h"' % prefix, "",
         "namespace %s {" % ns, "", "namespace schema = qz::phone::schema;", ""]
    for r in records:
        name, props = r["name"], r["properties"]
        h.append("struct %s {" % name)
        for p in props:
            t = cpp_type(p["type"])
            if p.get("required"):
                if p["type"] in ("integer",):
                    h.append("  %s %s = 0;" % (t, member(p["key"])))
                elif p["type"] == "boolean":
                    h.append("  %s %s = false;" % (t, member(p["key"])))
                else:
                    h.append("  %s %s;" % (t, member(p["key"])))
            else:
                h.append("  std::optional<%s> %s;" % (t, member(p["key"])))
        h += ["", "  error_code toJson(arbitree_node *node) const;", "  error_code fromJson(const arbitree_node *node);",
              "  bool operator==(const %s &) const = default;" % name, "};", ""]

        n = len(props)
        c.append("error_code %s::toJson(arbitree_node *node) const {" % name)
        c.append("  error_code err = arbitree_make_object(node);")
        for p in props:
            k, m = p["key"], member(p["key"])
            if p.get("required"):
                c.append("  if (err == ERROR_SUCCESS) err = %s;" % writer(p["type"], k, m))
            elif p.get("null_when_absent"):
                c.append("  if (err == ERROR_SUCCESS)")
                c.append("    err = %s ? %s : schema::write_null(node, \"%s\");" % (m, writer(p["type"], k, "*" + m), k))
            else:
                c.append("  if (err == ERROR_SUCCESS && %s) err = %s;" % (m, writer(p["type"], k, "*" + m)))
        c += ["  return err;", "}", ""]

        c.append("error_code %s::fromJson(const arbitree_node *node) {" % name)
        keys = ", ".join('{"%s", 0x%08xu}' % (p["key"], one_at_a_time(p["key"])) for p in props)
        c.append("  static const schema::key_entry keys[%d] = {%s};" % (n, keys))
        c.append('  if (arbitree_get_type(node) != ARBITREE_OBJECT) return schema::not_object("%s", node);' % r["schema"])
        c.append("  bool seen[%d] = {};" % n)
        c.append("  arbitree_node *m = nullptr;")
        c.append("  while (arbitree_iterate_object(node, &m) == ERROR_SUCCESS) {")
        c.append("    int i = schema::key_index(keys, %d, arbitree_get_tag(m));" % n)
        c.append("    if (i < 0) continue;")
        c.append("    seen[i] = true;")
        c.append("    error_code err = ERROR_SUCCESS;")
        c.append("    switch (i) {")
        for i, p in enumerate(props):
            k, mm = p["key"], member(p["key"])
            if p.get("required"):
                c.append("      case %d: err = %s; break;" % (i, reader(p["type"], k, "&" + mm, schemas)))
            else:
                c.append("      case %d:" % i)
                c.append("        if (arbitree_get_type(m) == ARBITREE_NULL) break;")
                c.append("        %s.emplace();" % mm)
                c.append("        err = %s;" % reader(p["type"], k, "&*" + mm, schemas))
                c.append("        break;")
        c.append("      default: break;")
        c.append("    }")
        c.append("    if (err != ERROR_SUCCESS) return err;")
        c.append("  }")
        req = [str(i) for i, p in enumerate(props) if p.get("required")]
        if req:
            c.append("  for (int r : {%s})" % ", ".join(req))
            c.append('    if (!seen[r]) return schema::missing("%s", keys[r].key);' % r["schema"])
        else:
            c.append("  (void)seen;")
        c += ["  return ERROR_SUCCESS;", "}", ""]
    h.append("}  // namespace %s" % ns)
    c.append("}  // namespace %s" % ns)
    os.makedirs(out_dir, exist_ok=True)
    for ext, lines in ((".h", h), (".cpp", c)):
        target = os.path.join(out_dir, base + ext)
        text = "\n".join(lines) + "\n"
        if not os.path.exists(target) or open(target).read() != text:
            open(target, "w").write(text)


main()
