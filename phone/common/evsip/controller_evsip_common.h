#pragma once
// Small helpers shared by the parsers of contact and conversation records:
// the avatar items, and the 0x08 markers that put part of a text in bold.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/bytebuf.h"

enum : uint32_t {
  CONTACT_AVATAR_INITIALS = 2855,
  CONTACT_AVATAR_COLOUR = 2856,
  CONTACT_ENTITY_TYPE = 2863,
  CONTACT_AVATAR_PORTS = 2868,
  CONTACT_AVATAR_TYPE = 2871,
  CONTACT_AVATAR_SEQ = 2872,
};

// Filled item by item; the initials are the record's own small_alloc block.
struct controller_avatar {
  uint32_t entity_type;
  uint32_t colour;
  char *initials;
  bool uploaded;
  uint32_t type;
  uint32_t sequence;
};

// 0, or ERROR_OUT_OF_MEMORY when the initials cannot be kept.
error_code controller_parse_avatar(controller_avatar *record, uint32_t key, bytebuf *reader);
void controller_avatar_clear(controller_avatar *record);
// Outputs must be at least as long as the text; both are trimmed of spaces.
error_code controller_parse_bold_delimited_string(const char *text, char *bold, char *plain);
error_code controller_strip_bold_markers(const char *text, char *out);
