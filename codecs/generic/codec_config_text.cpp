// The text form of codec parameters, and the value printers.

#include <cstdio>
#include <cstring>

#include "base/hash/hex.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"
#include "codecs/generic/codec_config.h"


// Like snprintf, returns the length of the whole text even when buf is too small and the output is
// cut. A result of size or more therefore means truncation.
int codec_config_param_value_sprint(char *buf, size_t size, const codec_param_t *param) {
  // Tested ahead of the type switch, which would print the value as 4294967295.
  if (param->id == CODEC_P_QZV_FEC_LEVEL && param->value.u32 == CODEC_P_QZV_FEC_LEVEL_AUTO)
    return snprintf(buf, size, "auto");
  switch (param->type) {
    case CODEC_PARAM_UINT32:
      return snprintf(buf, size, "%u", param->value.u32);
    case CODEC_PARAM_BOOL:
      return snprintf(buf, size, "%s", param->value.boolean ? "true" : "false");
    case CODEC_PARAM_BYTES: {
      // Clamped because the stored length may exceed the array, and reading on would leave the
      // union.
      size_t length = param->length < uint64_t{CODEC_PARAM_MAX_BYTES} ? param->length : uint64_t{CODEC_PARAM_MAX_BYTES};
      if (size > 0) binary_to_hex_string(buf, size, param->value.bytes, length);
      // Two digits for each byte, reported even when size is 0 and nothing was written.
      return static_cast<int>(2 * length);
    }
    case CODEC_PARAM_IMAGE_SIZE: {
      const codec_image_size_t &is = param->value.image_size;
      // 0x050002D0 splits into 1280 and 720. The division drops the remainder, so 1500999 bit/s
      // prints as 1500kbit/s.
      return snprintf(buf, size, "%ux%u@%ufps[%ukbit/s]", is.size >> 16, is.size & 0xFFFF,
                      is.frame_rate, is.bit_rate / 1000);
    }
    default:
      return snprintf(buf, size, "invalid");
  }
}

namespace {

// Needs param->type set. Unlike parse_value it also stores the length, which here follows from the
// type or from the number of hex digits.
error_code parse_text_value(codec_param_t *param, const char *text) {
  switch (param->type) {
    case CODEC_PARAM_UINT32:
      if (sscanf(text, "%u", &param->value.u32) != 1) return ERROR_SYNTAX;
      param->length = 4;
      return ERROR_SUCCESS;
    case CODEC_PARAM_BOOL: {
      int number;
      // Only these spellings are words; "True" falls through to the number test and fails. Any
      // nonzero number counts as true, so "2" is accepted here although a blob with 2 is not.
      if (strcmp(text, "true") == 0 || strcmp(text, "TRUE") == 0) {
        param->value.boolean = 1;
      } else if (strcmp(text, "false") == 0 || strcmp(text, "FALSE") == 0) {
        param->value.boolean = 0;
      } else if (sscanf(text, "%d", &number) == 1) {
        param->value.boolean = number != 0;
      } else {
        return ERROR_SYNTAX;
      }
      param->length = 4;
      return ERROR_SUCCESS;
    }
    case CODEC_PARAM_BYTES: {
      size_t chars = strlen(text);
      // Two digits for each byte, so 32 is the most that fits; the test comes before anything is
      // converted.
      if (chars > 2 * CODEC_PARAM_MAX_BYTES) return ERROR_OUT_OF_MEMORY;
      if (hex_to_binary(param->value.bytes, sizeof(param->value.bytes), text, chars) !=
          ERROR_SUCCESS)
        return ERROR_INVALID_ARGUMENT;
      param->length = chars / 2;
      return ERROR_SUCCESS;
    }
    case CODEC_PARAM_IMAGE_SIZE: {
      unsigned width, height, rate, kbits;
      // All four numbers are required, so "1280x720" alone is a syntax error.
      if (sscanf(text, "%ux%u@%ufps[%ukbit/s]", &width, &height, &rate, &kbits) != 4)
        return ERROR_SYNTAX;
      // The mask keeps a height above 65535 from spilling into the width half.
      param->value.image_size.size = (width << 16) | (height & 0xFFFF);
      param->value.image_size.frame_rate = rate;
      param->value.image_size.bit_rate = kbits * 1000;
      param->length = 12;
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_SYNTAX;
  }
}

}  // namespace

// Splits the text into name=value items and fills slots from the front. The first bad item ends
// the call, unlike the blob parser, which skips it and goes on.
error_code codec_config_parse_ascii(codec_config_t *config, const char *text) {
  // The terminator counts too, so this also guarantees that the strcpy below fits.
  if (strlen(text) + 1 >= CODEC_CONFIG_TEXT_MAX) return ERROR_OUT_OF_MEMORY;
  char work[CODEC_CONFIG_TEXT_MAX];
  // strtok_r and the split at the equals sign both write terminators into the text, so they work
  // on a copy and leave the caller's string alone.
  strcpy(work, text);
  uint64_t count = 0;
  char *save = nullptr;
  // A run of separators counts as one. Text that is empty or holds only separators gives no items
  // and succeeds with count 0.
  for (char *item = strtok_r(work, ", \t\r\n", &save); item != nullptr;
       item = strtok_r(nullptr, ", \t\r\n", &save)) {
    char *equals = strchr(item, '=');
    // Refuses an item with no equals sign, no name or no value. Cutting at the sign then leaves
    // the name at item and the value at equals + 1.
    if (equals == nullptr || equals == item || equals[1] == '\0') return ERROR_SYNTAX;
    *equals = '\0';
    const config_param_info_t *info = codec_config_param_by_name(item);
    if (info == nullptr) {
      QZ_WARN(DEBUG_GENERIC, "Config buffer parse error: unknown parameter %s.", item);
      return ERROR_SYNTAX;
    }
    // The set has 64 slots; a longer list is refused rather than overrun.
    if (count >= CODEC_CONFIG_MAX_PARAMS) return ERROR_OUT_OF_MEMORY;
    codec_param_t *param = &config->params[count];
    *param = codec_param_t{};
    param->id = info->id;
    param->type = info->type;
    error_code rc = parse_text_value(param, equals + 1);
    if (rc != ERROR_SUCCESS) return rc;
    count++;
  }
  // Set only after all items have parsed, so a failure does not change count.
  config->count = count;
  return ERROR_SUCCESS;
}

void codec_config_print(const codec_config_t *config) {
  char value[256];
  for (uint64_t i = 0; i < codec_config_used_count(config); i++) {
    const codec_param_t *param = &config->params[i];
    if (param->id == 0) continue;
    codec_config_param_value_sprint(value, sizeof(value), param);
    QZ_INFO(DEBUG_GENERIC, "parameter, %s, %s", codec_config_param_name(param->id), value);
  }
}

// Joins items with commas and logs them in chunks, starting a new line whenever the current one
// has passed 127 characters.
void codec_config_print_terse(const codec_config_t *config) {
  char line[256], value[256];
  strbuf sb;
  strbuf_init(&sb, line, sizeof(line));
  for (uint64_t i = 0; i < codec_config_used_count(config); i++) {
    const codec_param_t *param = &config->params[i];
    if (param->id == 0) continue;
    codec_config_param_value_sprint(value, sizeof(value), param);
    if (!strbuf_empty(&sb)) strbuf_append(&sb, ",");
    strbuf_appendf(&sb, "%s=%s", codec_config_param_name(param->id), value);
    // At most 127 characters are pending before an append, which leaves about half of line for the
    // next comma, name and value.
    if (strbuf_length(&sb) > 127) {
      QZ_INFO(DEBUG_GENERIC, "%s", strbuf_string(&sb));
      // Emptying the buffer also drops the comma ahead of the next item, as that depends on
      // strbuf_empty.
      strbuf_reset(&sb);
    }
  }
  // Logs the remainder that never passed the threshold; an empty set logs nothing.
  if (!strbuf_empty(&sb)) QZ_INFO(DEBUG_GENERIC, "%s", strbuf_string(&sb));
}

// Writes each name, a colon, and the value on the next line. Returns the length held in buf, which
// after truncation is shorter than the full text.
int codec_config_sprint(char *buf, size_t size, const codec_config_t *config) {
  if (size == 0) return 0;
  strbuf sb;
  // Clamped first, because a size above INT32_MAX would not survive the cast.
  strbuf_init(&sb, buf, static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size));
  char value[256];
  // A flag and not the index, since slots with id 0 are skipped and the first printed entry need
  // not be slot 0.
  bool first = true;
  for (uint64_t i = 0; i < codec_config_used_count(config); i++) {
    const codec_param_t *param = &config->params[i];
    if (param->id == 0) continue;
    codec_config_param_value_sprint(value, sizeof(value), param);
    strbuf_appendf(&sb, "%s%s:\n%s", first ? "" : "\n", codec_config_param_name(param->id), value);
    first = false;
  }
  return static_cast<int>(strbuf_length(&sb));
}
