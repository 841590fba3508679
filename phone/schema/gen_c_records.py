"""C-style records for gen_records.py: plain structs with a list link first,
texts allocated with small_alloc, lists of records as dlist, and decoders,
encoders and reset functions over tree values with the error texts of the
record path. Used for schema files whose "style" is "c"."""
import os

INT_TYPES = {"integer": "int64_t", "u32": "uint32_t"}


def one_at_a_time(text):
    h = 0
    for b in text.encode():
        h = (h + b) & 0xFFFFFFFF
        h = (h + (h << 10)) & 0xFFFFFFFF
        h ^= h >> 6
    h = (h + (h << 3)) & 0xFFFFFFFF
    h ^= h >> 11
    h = (h + (h << 15)) & 0xFFFFFFFF
    return h


def split(t):
    kind, _, name = t.partition(":")
    return kind, name


def field_decl(p):
    t = p["type"]
    if t in INT_TYPES:
        return "%s %s;" % (INT_TYPES[t], p["field"])
    if t == "string":
        return "char *%s;" % p["field"]
    kind, name = split(t)
    if kind == "record":
        return "struct %s %s;" % (name, p["field"])
    if kind == "list":
        return "dlist %s;  // of %s" % (p["field"], name)
    raise SystemExit("unknown type " + t)


def owns_memory(rec, by_name):
    for p in rec["properties"]:
        kind, name = split(p["type"])
        if p["type"] == "string" or kind == "list":
            return True
        if kind == "record" and owns_memory(by_name[name], by_name):
            return True
    return False


def gen(spec, schema_file, out_dir, base, prefix):
    records = spec["records"]
    for r in records:
        for p in r["properties"]:
            p.setdefault("field", p["key"])
    by_name = {r["name"]: r for r in records}
    includes = spec.get("includes", [])
    h = ["// Generated from %s by gen_records.py: do not edit." % os.path.basename(schema_file), "#pragma once", "",
         "#include <cstdint>", "", '#include "base/json/arbitree.h"', '#include "base/qzc/debug/error.h"',
         '#include "base/qzc/ds/dlist.h"'] + ['#include "%s"' % i for i in includes] + [""]
    h.append("struct im_json_path;")
    h.append("")
    c = ["// Generated from %s by gen_records.py: do not edit." % os.path.basename(schema_file),
         '#include "%s/%s.h"' % (prefix, base), "", "#include <cstdarg>", "#include <cstring>", "",
         '#include "base/qzc/debug/debug.h"', '#include "base/qzc/os/alloc.h"', '#include "base/qzc/os/qz_printf.h"',
         '#include "phone/schema/im/im_json_path.h"', "", "namespace {", "",
         "// One error line: the record path, the property, the code and the message.",
         "error_code report_error_i(const im_json_path *path, const char *property, error_code code, const char *format, ...)",
         "    __attribute__((format(printf, 4, 5)));",
         "error_code report_error_i(const im_json_path *path, const char *property, error_code code, const char *format, ...) {",
         "  char text[1024];",
         "  char message[768];",
         "  va_list args;",
         "  va_start(args, format);",
         "  qz_vsprintf(message, sizeof message, format, args);",
         "  va_end(args);",
         "  char where[256];",
         "  im_json_path_text(path, property, where, sizeof where);",
         '  qz_sprintf(text, sizeof text, "Error: %s: %p{error}: %s", where, &code, message);',
         '  QZ_WARN(DEBUG_BASE, "%s", text);',
         "  return code;",
         "}", "",
         "char *copy_text(const char *text) {",
         "  size_t n = strlen(text) + 1;",
         "  char *out = static_cast<char *>(small_alloc(n));",
         "  if (out) memcpy(out, text, n);",
         "  return out;",
         "}", "",
         "}  // namespace", ""]

    # Declarations first, so nested records can be named in any order.
    for r in records:
        n = r["name"]
        h.append("struct %s {" % n)
        h.append("  dlist_node link;")
        for p in r["properties"]:
            h.append("  " + field_decl(p))
        h.append("};")
        h.append("")
    for r in records:
        n = r["name"]
        outer = r.get("outer", False)
        h.append("// Zeroes the record first; 0, 13 for a JSON form error, 4 without memory.")
        h.append("error_code im_json_to_%s(const arbitree_node *node, %s *record);" % (n, n))
        h.append("error_code im_%s_to_json(const %s *record, arbitree_node *node);" % (n, n))
        if not outer:
            h.append("error_code im_json_to_%s_internal(const arbitree_node *node, %s *record, im_json_path *path);"
                     % (n, n))
            h.append("error_code im_%s_to_json_internal(const %s *record, arbitree_node *node, im_json_path *path);"
                     % (n, n))
        if owns_memory(r, by_name):
            h.append("void im_reset_%s(%s *record);" % (n, n))
        h.append("")
        if outer:
            c.append("static error_code im_json_to_%s_internal(const arbitree_node *node, %s *record, im_json_path *path);"
                     % (n, n))
            c.append("static error_code im_%s_to_json_internal(const %s *record, arbitree_node *node, im_json_path *path);"
                     % (n, n))
    c.append("")

    for r in records:
        n, props = r["name"], r["properties"]
        storage = "static " if r.get("outer") else ""
        count = len(props)
        keys = ", ".join('{"%s", 0x%08xu, %s}' % (p["key"], one_at_a_time(p["key"]),
                                                 "true" if p.get("required") else "false") for p in props)
        c.append("static const im_json_property %s_properties[%d] = {%s};" % (n, count, keys))
        c.append("")
        # Decoder.
        c.append("%serror_code im_json_to_%s_internal(const arbitree_node *node, %s *record, im_json_path *path) {"
                 % (storage, n, n))
        c.append('  im_json_path_scope scope(path, "%s");' % n)
        c.append("  if (arbitree_get_type(node) != ARBITREE_OBJECT)")
        c.append('    return report_error_i(path, nullptr, ERROR_SYNTAX, "expected object, got %s",')
        c.append("                          arbitree_node_type_to_string(arbitree_get_type(node)));")
        c.append("  bool seen[%d] = {};" % count)
        c.append("  const char *property = nullptr;")
        c.append("  arbitree_node *m = nullptr;")
        c.append("  while (arbitree_iterate_object(node, &m) == ERROR_SUCCESS) {")
        c.append("    const char *key = arbitree_get_tag(m);")
        c.append("    int i = im_json_property_index(%s_properties, %d, key);" % (n, count))
        c.append("    if (i < 0) {")
        if r.get("additional", False):
            c.append("      continue;")
        else:
            c.append("      return report_error_i(path, property, ERROR_SYNTAX,")
            c.append("                            \"found additional property '%s', but !allow_additional_properties\", key);")
        c.append("    }")
        c.append("    property = %s_properties[i].key;" % n)
        c.append("    seen[i] = true;")
        c.append("    int32_t type = arbitree_get_type(m);")
        c.append("    switch (i) {")
        for i, p in enumerate(props):
            t, f, k = p["type"], p["field"], p["key"]
            kind, name = split(t)
            c.append("      case %d: {" % i)
            if t in INT_TYPES:
                c.append("        if (type != ARBITREE_INTEGER)")
                c.append('          return report_error_i(path, property, ERROR_SYNTAX, "expected integer, got %s",')
                c.append("                                arbitree_node_type_to_string(type));")
                c.append("        int64_t v = arbitree_get_integer(m);")
                if t == "u32":
                    c.append("        if (v < 0)")
                    c.append('          return report_error_i(path, property, ERROR_SYNTAX, "int out of range: %lli < 0",')
                    c.append("                                static_cast<long long>(v));")
                    c.append("        if (v > 4294967295LL)")
                    c.append("          return report_error_i(path, property, ERROR_SYNTAX,")
                    c.append('                                "int out of range: %lli > 4294967295", static_cast<long long>(v));')
                    c.append("        record->%s = static_cast<uint32_t>(v);" % f)
                else:
                    c.append("        record->%s = v;" % f)
            elif t == "string":
                c.append("        if (type != ARBITREE_STRING)")
                c.append('          return report_error_i(path, property, ERROR_SYNTAX, "expected string, got %s",')
                c.append("                                arbitree_node_type_to_string(type));")
                c.append("        char *text = copy_text(arbitree_get_string(m));")
                c.append("        if (!text)")
                c.append('          return report_error_i(path, property, ERROR_OUT_OF_MEMORY, "alloc string failed");')
                c.append("        small_free(record->%s);" % f)
                c.append("        record->%s = text;" % f)
            elif kind == "record":
                c.append("        if (im_json_to_%s_internal(m, &record->%s, path) != ERROR_SUCCESS)" % (name, f))
                c.append('          return report_error_i(path, property, ERROR_SYNTAX, "im_json_to_%s_internal() failed");'
                         % name)
            elif kind == "list":
                reset = "im_reset_%s(item);" % name if owns_memory(by_name[name], by_name) else ""
                c.append("        if (type != ARBITREE_ARRAY)")
                c.append('          return report_error_i(path, property, ERROR_SYNTAX, "expected array, got %s",')
                c.append("                                arbitree_node_type_to_string(type));")
                c.append("        arbitree_node *e = nullptr;")
                c.append("        while (arbitree_iterate_array(m, &e) == ERROR_SUCCESS) {")
                c.append("          auto *item = static_cast<%s *>(small_alloc(sizeof(%s)));" % (name, name))
                c.append("          if (!item)")
                c.append('            return report_error_i(path, property, ERROR_OUT_OF_MEMORY, "alloc struct %s failed");'
                         % name)
                c.append("          memset(item, 0, sizeof *item);")
                c.append("          if (im_json_to_%s_internal(e, item, path) != ERROR_SUCCESS) {" % name)
                if reset:
                    c.append("            " + reset)
                c.append("            small_free(item);")
                c.append("            return report_error_i(path, property, ERROR_SYNTAX, \"im_json_to_%s_internal() failed\");"
                         % name)
                c.append("          }")
                c.append("          dlist_push_back_i(&record->%s, item);" % f)
                c.append("        }")
            c.append("        break;")
            c.append("      }")
        c.append("      default: break;")
        c.append("    }")
        c.append("  }")
        c.append("  for (int i = 0; i < %d; i++)" % count)
        c.append("    if (%s_properties[i].required && !seen[i])" % n)
        c.append("      return report_error_i(path, property, ERROR_SYNTAX, \"expected property '%%s' not found\", %s_properties[i].key);"
                 % n)
        c.append("  return ERROR_SUCCESS;")
        c.append("}")
        c.append("")
        # Encoder.
        c.append("%serror_code im_%s_to_json_internal(const %s *record, arbitree_node *node, im_json_path *path) {"
                 % (storage, n, n))
        c.append('  im_json_path_scope scope(path, "%s");' % n)
        c.append("  error_code err = arbitree_make_object(node);")
        c.append('  if (err != ERROR_SUCCESS) return report_error_i(path, nullptr, err, "arbitree_make_object() failed");')
        c.append("  arbitree_node *child = nullptr;")
        for p in props:
            t, f, k = p["type"], p["field"], p["key"]
            kind, name = split(t)
            c.append("  child = nullptr;")
            c.append('  err = arbitree_add_to_object(node, &child, "%s");' % k)
            c.append('  if (err != ERROR_SUCCESS) return report_error_i(path, "%s", err, "failed to add new node (\'%s\') to object");'
                     % (k, k))
            if t in INT_TYPES:
                c.append("  err = arbitree_make_integer(child, static_cast<int64_t>(record->%s));" % f)
                c.append('  if (err != ERROR_SUCCESS) return report_error_i(path, "%s", err, "arbitree_make_integer() failed");' % k)
            elif t == "string":
                c.append('  err = arbitree_make_string_copied(child, record->%s ? record->%s : "");' % (f, f))
                c.append("  if (err != ERROR_SUCCESS)")
                c.append('    return report_error_i(path, "%s", err, "arbitree_make_string_copied(..., \\"%%s\\") failed",' % k)
                c.append('                          record->%s ? record->%s : "");' % (f, f))
            elif kind == "record":
                c.append("  err = im_%s_to_json_internal(&record->%s, child, path);" % (name, f))
                c.append('  if (err != ERROR_SUCCESS) return report_error_i(path, "%s", err, "im_%s_to_json_internal() failed");'
                         % (k, name))
            elif kind == "list":
                c.append("  err = arbitree_make_array(child);")
                c.append('  if (err != ERROR_SUCCESS) return report_error_i(path, "%s", err, "arbitree_make_array() failed");' % k)
                c.append("  for (auto *item = static_cast<const %s *>(dlist_head(&record->%s)); item;" % (name, f))
                c.append("       item = static_cast<const %s *>(dlist_next_i(item))) {" % name)
                c.append("    arbitree_node *e = nullptr;")
                c.append("    err = arbitree_add_to_array(child, &e);")
                c.append('    if (err != ERROR_SUCCESS) return report_error_i(path, "%s", err, "arbitree_add_to_array() failed");' % k)
                c.append("    err = im_%s_to_json_internal(item, e, path);" % name)
                c.append('    if (err != ERROR_SUCCESS) return report_error_i(path, "%s", err, "im_%s_to_json_internal() failed");'
                         % (k, name))
                c.append("  }")
        c.append("  return ERROR_SUCCESS;")
        c.append("}")
        c.append("")
        # Public forms.
        c.append("error_code im_json_to_%s(const arbitree_node *node, %s *record) {" % (n, n))
        c.append("  memset(record, 0, sizeof *record);")
        c.append("  im_json_path path{};")
        c.append("  return im_json_to_%s_internal(node, record, &path);" % n)
        c.append("}")
        c.append("")
        c.append("error_code im_%s_to_json(const %s *record, arbitree_node *node) {" % (n, n))
        c.append("  im_json_path path{};")
        c.append("  return im_%s_to_json_internal(record, node, &path);" % n)
        c.append("}")
        c.append("")
        if owns_memory(r, by_name):
            c.append("void im_reset_%s(%s *record) {" % (n, n))
            for p in props:
                t, f = p["type"], p["field"]
                kind, name = split(t)
                if t == "string":
                    c.append("  small_free(record->%s);" % f)
                elif kind == "record" and owns_memory(by_name[name], by_name):
                    c.append("  im_reset_%s(&record->%s);" % (name, f))
                elif kind == "list":
                    c.append("  while (auto *item = static_cast<%s *>(dlist_pop_front(&record->%s))) {" % (name, f))
                    if owns_memory(by_name[name], by_name):
                        c.append("    im_reset_%s(item);" % name)
                    c.append("    small_free(item);")
                    c.append("  }")
            c.append("  memset(record, 0, sizeof *record);")
            c.append("}")
            c.append("")
    os.makedirs(out_dir, exist_ok=True)
    for ext, lines in ((".h", h), (".cpp", c)):
        target = os.path.join(out_dir, base + ext)
        text = "\n".join(lines) + "\n"
        if not os.path.exists(target) or open(target).read() != text:
            open(target, "w").write(text)
