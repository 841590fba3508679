// The endpoint's video inputs and the help text shown for presenting.
#include "base/qzc/debug/debug.h"
#include "phone/action/action_state.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"

namespace {

enum : uint32_t {
  KEY_VIDEO_INPUT = 0x1C0,
  KEY_VIDEO_INPUT_INDEX = 0x1C1,
  KEY_VIDEO_INPUT_MODE = 0x1C2,
  KEY_VIDEO_INPUT_ICON = 0x1C3,
  KEY_VIDEO_INPUT_LABEL = 0x1C4,
  KEY_PRESENTATION_HELP_ENABLED = 0x1D1,
  KEY_PRESENTATION_HELP_HEADING = 0x1D2,
  KEY_PRESENTATION_HELP_ITEM = 0x1D3,
};

}  // namespace

// Writes each value straight into the model's slot as it is read, so there is no rollback when a
// later item is broken. The index item picks the slot and therefore has to come first; items ahead
// of it are dropped with a warning.
void parse_video_input(const uint8_t *data, uint32_t length, bool utf8) {
  model_video_input_t *input = nullptr;
  char text[256];
  strbuf line;
  strbuf_init(&line, text, sizeof text);
  strbuf_append(&line, "VIDEO_INPUT:");
  qz_wchar scratch[MODEL_VIDEO_INPUT_LABEL_LEN];
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    uint32_t v;
    if (it.key == KEY_VIDEO_INPUT_INDEX) {
      // Only a valid index sets the slot, so this refuses a second index after a good one but
      // still lets a good one follow a bad one. Once chosen, the slot stays the same for the rest
      // of the container.
      if (input) {
        QZ_WARN(DEBUG_EVSIP, "Multiple VIDEO_INPUT_INDEX received within VIDEO_INPUT");
        continue;
      }
      if (!parse_uint32(it.key, it.value, it.length, &v)) continue;
      strbuf_appendf(&line, " index=%u", v);
      // The slot stays unset, so the items that follow are refused until an index in range
      // arrives.
      if (v >= MODEL_VIDEO_INPUTS) QZ_WARN(DEBUG_EVSIP, "VIDEO_INPUT_INDEX %i out of range", static_cast<int>(v));
      else input = &model_get_phone()->video_inputs[v];
      continue;
    }
    if (!input) {
      QZ_WARN(DEBUG_EVSIP, "Key 0x%X received before valid VIDEO_INPUT_INDEX", it.key);
      continue;
    }
    switch (it.key) {
      case KEY_VIDEO_INPUT_MODE:
        if (parse_uint32(it.key, it.value, it.length, &input->mode)) strbuf_appendf(&line, " mode=%u", input->mode);
        break;
      case KEY_VIDEO_INPUT_ICON:
        if (parse_uint32(it.key, it.value, it.length, &input->icon)) strbuf_appendf(&line, " icon=%u", input->icon);
        break;
      case KEY_VIDEO_INPUT_LABEL:
        if (parse_string(it.key, input->label, MODEL_VIDEO_INPUT_LABEL_LEN, it.value, it.length, utf8))
          strbuf_appendf(&line, " label=%ls", evsip_log_text(input->label, scratch, MODEL_VIDEO_INPUT_LABEL_LEN));
        break;
      default:
        evsip_unexpected(it.key, it.length);
        break;
    }
  }
  QZ_INFO(DEBUG_EVSIP, "%s", strbuf_string(&line));
  // Only a warning: the values stored before the broken item stay in the model.
  if (at != end) QZ_WARN(DEBUG_EVSIP, "VIDEO_INPUT had invalid length (%u, extra=%ti)", length, evsip_extra(at, end));
}

// Fills the help text in the model item by item and announces the change once at the end. Help
// items carry no index; their place in the message decides which slot they go to.
void parse_presentation_help(const uint8_t *data, uint32_t length, bool utf8) {
  model_presentation_help_t &help = model_get_phone()->presentation_help;
  int count = 0;
  char text[1024];
  strbuf line;
  strbuf_init(&line, text, sizeof text);
  strbuf_append(&line, "PRESENTATION_HELP:");
  qz_wchar scratch[MODEL_HELP_TEXT_LEN];
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    bool enabled;
    switch (it.key) {
      case KEY_PRESENTATION_HELP_ENABLED:
        // Read into a local so that a malformed flag leaves the model's setting alone.
        if (!parse_qz_bool(it.key, it.value, it.length, &enabled)) break;
        help.enabled = enabled;
        strbuf_appendf(&line, " enabled=%u", help.enabled);
        break;
      case KEY_PRESENTATION_HELP_HEADING:
        if (parse_string(it.key, help.heading, MODEL_HELP_TEXT_LEN, it.value, it.length, utf8))
          strbuf_appendf(&line, "\n %ls", evsip_log_text(help.heading, scratch, MODEL_HELP_TEXT_LEN));
        break;
      case KEY_PRESENTATION_HELP_ITEM:
        // Checked before the slot is formed, as the message may hold more items than the model has
        // room for.
        if (count < static_cast<int>(MODEL_HELP_ITEMS)) {
          qz_wchar *item = help.items[count];
          if (parse_string(it.key, item, MODEL_HELP_TEXT_LEN, it.value, it.length, utf8))
            strbuf_appendf(&line, "\n -%ls", evsip_log_text(item, scratch, MODEL_HELP_TEXT_LEN));
        } else {
          QZ_WARN(DEBUG_EVSIP, "PRESENTATION_HELP_ITEM overflow (%i)", count);
        }
        // Counts items that failed to parse or did not fit as well, so later ones keep their
        // position: if the second item is malformed, the third still goes to items[2].
        count++;
        break;
      default:
        evsip_unexpected(it.key, it.length);
        break;
    }
  }
  QZ_INFO(DEBUG_EVSIP, "%s", strbuf_string(&line));
  if (at != end) {
    QZ_WARN(DEBUG_EVSIP, "PRESENTATION_HELP had invalid length (%u, extra=%ti)", length, evsip_extra(at, end));
    // Skips the state update for a container with a broken length, although the items read before
    // the break are already in the model.
    return;
  }
  state_update_push_by_type(STATE_TYPE_ZEL);
}

void evsip_video_input_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length) {
  // The catalogue sends just two keys here, 0x1C0 and 0x1D0, so whatever is not a video input is
  // presentation help.
  if (key == KEY_VIDEO_INPUT) parse_video_input(data, length, ctx->evsip_utf8);
  else parse_presentation_help(data, length, ctx->evsip_utf8);
}
