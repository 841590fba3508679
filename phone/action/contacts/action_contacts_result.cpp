// A page's result entries, written once per record and request shape and
// then copied from the record while it stays the same.

#include <cstring>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/contacts/action_contacts_render.h"
#include "phone/common/evsip/controller_evsip.h"

namespace {

// Everything besides the record that the entry's text depends on; 0 when
// the answer is read as a tree or indented, so nothing is kept or used.
uint64_t shape_of(const action *a, bool with_match_mask, uint32_t sort, uint32_t field_mask) {
  if (!a || !a->response_as_text || (a->response_json_options & JSON_INDENT)) return 0;
  uint64_t flags = 1;  // never 0
  if (with_match_mask) flags |= 2;
  if (a->features & (1ull << ACTION_FEATURE_FULL)) flags |= 4;
  if (a->features & (1ull << ACTION_FEATURE_RAW)) flags |= 8;
  if (controller_evsip_is_connected()) flags |= 16;
  if (a->response_json_options & JSON_CHARACTER_ESCAPES) flags |= 32;
  return field_mask | uint64_t{sort & 0xFF} << 32 | flags << 40;
}

// The entry's members: the index, the match mask when asked, the contact.
// The return is that of building; *rendering the contact rendering's.
error_code build_entry(const action *a, arbitree_node *entry, const action_contact *contact, int64_t index,
                       bool with_match_mask, uint32_t sort, uint32_t field_mask, error_code *rendering) {
  *rendering = ERROR_SUCCESS;
  error_code err = arbitree_add_integer_to_object(entry, "index", index);
  if (err == ERROR_SUCCESS && with_match_mask) err = arbitree_add_integer_to_object(entry, "match_mask", contact->match_mask);
  if (err == ERROR_SUCCESS) *rendering = action_contacts_render_contact(a, entry, contact, sort, field_mask);
  return err;
}

// Writes the entry apart, in a scratch arena on the stack, and keeps its
// text in the record; false when it could not (the entry is then built in
// the reply as before).
bool write_and_keep(const action *a, action_contact *contact, int64_t index, bool with_match_mask, uint32_t sort,
                    uint32_t field_mask, uint64_t shape) {
  alignas(16) uint8_t arena[8192];
  arbitree scratch;
  if (arbitree_init(&scratch, arena, sizeof arena) != ERROR_SUCCESS) return false;
  arbitree_node *entry = arbitree_get_root(&scratch);
  error_code rendering = ERROR_SUCCESS;
  error_code err = arbitree_make_object(entry);
  if (err == ERROR_SUCCESS) err = build_entry(a, entry, contact, index, with_match_mask, sort, field_mask, &rendering);
  char *text = nullptr;
  if (err == ERROR_SUCCESS && rendering == ERROR_SUCCESS)
    err = arbitree_to_json_dynamic(entry, &text, 0, a->response_json_options);
  arbitree_destroy(&scratch);
  if (err != ERROR_SUCCESS || rendering != ERROR_SUCCESS) return false;
  action_contacts_forget_rendering(contact);
  contact->rendered = text;
  contact->rendered_length = strlen(text);
  contact->rendered_key = shape;
  return true;
}

}  // namespace

error_code action_contacts_add_result(const action *a, arbitree_node *results, action_contact *contact,
                                      int64_t index, bool with_match_mask, uint32_t sort, uint32_t field_mask,
                                      error_code *rendering) {
  uint64_t shape = shape_of(a, with_match_mask, sort, field_mask);
  *rendering = ERROR_SUCCESS;
  if (shape && index == int64_t{contact->index} &&
      ((contact->rendered && contact->rendered_key == shape) ||
       write_and_keep(a, contact, index, with_match_mask, sort, field_mask, shape))) {
    arbitree_node *entry = nullptr;
    error_code err = arbitree_add_to_array(results, &entry);
    return err == ERROR_SUCCESS ? arbitree_make_json_text(entry, contact->rendered, contact->rendered_length) : err;
  }
  arbitree_node *entry = nullptr;
  error_code err = arbitree_add_object_to_array(results, &entry);
  return err == ERROR_SUCCESS ? build_entry(a, entry, contact, index, with_match_mask, sort, field_mask, rendering)
                              : err;
}

bool action_contacts_add_kept_results(const action *a, arbitree_node *results, action_contact *const *found,
                                      int64_t n, int64_t start, bool with_match_mask, uint32_t sort,
                                      uint32_t field_mask, error_code *err) {
  uint64_t shape = shape_of(a, with_match_mask, sort, field_mask);
  if (!shape) return false;
  size_t length = 2, entries = 0;
  for (int64_t i = 0; i < n; i++) {
    action_contact *c = found[i];
    if (!c) continue;
    if (start + i != int64_t{c->index}) return false;
    if (!(c->rendered && c->rendered_key == shape) &&
        !write_and_keep(a, c, start + i, with_match_mask, sort, field_mask, shape))
      return false;
    length += c->rendered_length + (entries++ ? 1 : 0);
  }
  char *out = nullptr;
  *err = arbitree_make_json_text_space(results, length, &out);
  if (*err != ERROR_SUCCESS) return true;
  *out++ = '[';
  entries = 0;
  for (int64_t i = 0; i < n; i++) {
    const action_contact *c = found[i];
    if (!c) continue;
    if (entries++) *out++ = ',';
    memcpy(out, c->rendered, c->rendered_length);
    out += c->rendered_length;
  }
  *out = ']';
  return true;
}
