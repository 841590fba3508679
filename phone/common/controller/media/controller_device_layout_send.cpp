// The layouts sent to the attached device when they change, and the
// layout-string frames of its screen texts.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"
#include "base/transport/pcomms.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller_be32.h"
#include "phone/common/controller/controller_device_layout.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/device/controller_device.h"
#include "phone/common/controller/media/controller_media_internal.h"
#include "phone/common/model/model.h"

namespace {

// Decides the layouts on each step, compares them with the copy last sent and builds a frame when
// something differs. The payload takes one of two forms, chosen by what the attached device
// supports. The saved copy in the device record changes after a successful send and not before, so
// a failed one is tried again by a later step. The layout strings take a separate path: texts are
// formatted into a list, then written one at a time, followed by an end marker, as whole frames in
// the caller's buffer.
enum : uint8_t {
  FRAME_LAYOUT_OLD = 50,
  FRAME_LAYOUT = 61,
  FRAME_LAYOUT_STRING = 74,
};
// Two leading words, three pictures of five words and the await number: 2 + 15 + 1 = 18, or 72
// bytes. A field added to the record in new_payload() has to be counted here too, since this size
// is sent ahead of the records.
constexpr uint32_t RECORD_WORDS = 18;


// HIDDEN goes out as OFF. The saved layouts keep the original kind, so a change between the two
// still counts as a difference in media_layouts_step().
uint32_t wire_kind(uint32_t kind) { return kind == LAYOUT_HIDDEN ? LAYOUT_OFF : kind; }

uint8_t *put_picture(uint8_t *p, const device_layout_picture &pic) {
  p = controller_put_be32(p, wire_kind(pic.kind));
  p = controller_put_be32(p, static_cast<uint32_t>(pic.x));
  p = controller_put_be32(p, static_cast<uint32_t>(pic.y));
  p = controller_put_be32(p, static_cast<uint32_t>(pic.width));
  return controller_put_be32(p, static_cast<uint32_t>(pic.height));
}

// Fills 16 + 72 * count bytes, 88 for one screen and 160 for two, and returns that size; the
// buffer must have room for it.
size_t new_payload(const device_layout *layouts, uint32_t count, bool playing_zav, uint8_t *out) {
  const model_call_t *call = model_get_phone()->active_call;
  uint8_t *p = controller_put_be32(out, count);
  p = controller_put_be32(p, RECORD_WORDS * 4);
  for (uint32_t i = 0; i < count; i++) {
    p = controller_put_be32(p, 2);
    p = controller_put_be32(p, 20);
    p = put_picture(p, layouts[i].main);
    p = put_picture(p, layouts[i].inset[0]);
    p = put_picture(p, layouts[i].inset[1]);
    p = controller_put_be32(p, layouts[i].await_seq_no);
  }
  // These two words follow the last record, so with one screen they start at byte 80. A new
  // composition_seq does not cause a send by itself, because the step compares the layouts and the
  // zav flag but not this number.
  p = controller_put_be32(p, call ? call->composition_seq : 0);
  p = controller_put_be32(p, playing_zav ? 2 : 1);
  return static_cast<size_t>(p - out);
}

// There is no count in this form: 20 bytes per screen, so the length gives the number. Of the
// insets it carries both kinds but just the first one's position, and no sizes.
size_t old_payload(const device_layout *layouts, uint32_t count, uint8_t *out) {
  uint8_t *p = out;
  for (uint32_t i = 0; i < count; i++) {
    p = controller_put_be32(p, wire_kind(layouts[i].main.kind));
    p = controller_put_be32(p, static_cast<uint32_t>(layouts[i].inset[0].x));
    p = controller_put_be32(p, static_cast<uint32_t>(layouts[i].inset[0].y));
    p = controller_put_be32(p, wire_kind(layouts[i].inset[0].kind));
    p = controller_put_be32(p, wire_kind(layouts[i].inset[1].kind));
  }
  return static_cast<size_t>(p - out);
}

void log_layouts(const device_layout *layouts, uint32_t count) {
  const model_call_t *call = model_get_phone()->active_call;
  char text[512];
  strbuf sb;
  strbuf_init(&sb, text, sizeof text);
  for (uint32_t i = 0; i < count; i++) {
    const device_layout &l = layouts[i];
    QZ_DEBUG(DEBUG_PHONE,
             "layout[%d]: main=%d @ (%d,%d) %dx%d, pip[0]=%d @ (%d,%d) %dx%d, pip[1]=%d @ (%d,%d) %dx%d, "
             "await_seq_no=%d, seq_no=%d",
             static_cast<int>(i), static_cast<int>(l.main.kind), l.main.x, l.main.y, l.main.width, l.main.height,
             static_cast<int>(l.inset[0].kind), l.inset[0].x, l.inset[0].y, l.inset[0].width, l.inset[0].height,
             static_cast<int>(l.inset[1].kind), l.inset[1].x, l.inset[1].y, l.inset[1].width, l.inset[1].height,
             static_cast<int>(l.await_seq_no), call ? static_cast<int>(call->composition_seq) : 0);
    strbuf_appendf(&sb, " (main=%s, pip1=%s, pip2=%s)", vm_pcomms_layout_to_str(l.main.kind),
                  vm_pcomms_layout_to_str(l.inset[0].kind), vm_pcomms_layout_to_str(l.inset[1].kind));
  }
  QZ_INFO(DEBUG_PHONE, "VM Layout%s", text);
}

}  // namespace

void media_layouts_step() {
  controller_device_record *r = controller_device_get_record();
  const model_phone_t *phone = model_get_phone();
  device_layout layouts[DEVICE_MAX_SCREENS];
  // The phone keeps two layouts: a display reporting more screens is drawn
  // on its first two.
  uint32_t count = r->screens < DEVICE_MAX_SCREENS ? r->screens : DEVICE_MAX_SCREENS;
  // Without a reported screen one layout is still built, so that standby can reach the device. The
  // insets are off but keep the positions of the default layout.
  if (count == 0) {
    count = 1;
    controller_device_layout_default(&layouts[0]);
    layouts[0].main.kind = r->tv_standby ? LAYOUT_SLEEP : LAYOUT_OFF;
    layouts[0].inset[0].kind = layouts[0].inset[1].kind = LAYOUT_OFF;
  } else {
    controller_device_layout_generate(layouts, count);
  }
  const model_call_t *call = phone->active_call;
  // Nothing is saved on this return, so the change is found again once the requested and the
  // current layout agree.
  if (call && call->requested_video_layout != call->video_layout) return;
  bool playing_zav = phone->zav_status == 1;
  controller_device_sent *sent = &r->sent;
  // Raw bytes are compared, so equal layouts must also agree in any padding or they would be sent
  // again.
  if (memcmp(layouts, sent->layouts, count * sizeof layouts[0]) == 0 && playing_zav == sent->playing_zav) return;
  log_layouts(layouts, count);
  uint8_t payload[PCOMMS_FRAME_DATA_SIZE];
  bool ok;
  // The payload is written while the arguments are evaluated, which the language completes before
  // the send function starts.
  if (model_device_supports_new_layout())
    ok = controller_device_send_frame(FRAME_LAYOUT, payload, new_payload(layouts, count, playing_zav, payload));
  else
    ok = controller_device_send_frame(FRAME_LAYOUT_OLD, payload, old_payload(layouts, count, payload));
  if (!ok) return;
  memcpy(sent->layouts, layouts, count * sizeof layouts[0]);
  sent->playing_zav = playing_zav;
  state_update_push_by_type(STATE_TYPE_VIDEO);
}

// A full list drops the text silently. A text longer than the entry is cut, and vsnprintf still
// terminates it.
void controller_device_layout_string_add(layout_strings *strings, int32_t id, const char *format, ...) {
  if (strings->count >= LAYOUT_STRINGS_MAX) return;
  auto &entry = strings->entries[strings->count++];
  entry.id = id;
  va_list args;
  va_start(args, format);
  vsnprintf(entry.text, sizeof entry.text, format, args);
  va_end(args);
}

// The index must be below count. The returned length leaves out the header, so the buffer needs
// PCOMMS_FRAME_HEADER_SIZE bytes more than that.
size_t controller_device_layout_string_to_frame(const layout_strings *strings, uint32_t index, uint8_t *frame) {
  const auto &entry = strings->entries[index];
  size_t text = strnlen(entry.text, sizeof entry.text - 1);
  size_t length = sizeof entry.id + text + 1;
  memset(frame, 0, PCOMMS_FRAME_HEADER_SIZE);
  frame[2] = 1;
  frame[4] = FRAME_LAYOUT_STRING;
  frame[5] = 255;
  // The length is stored low byte first, unlike the words of the layout payloads: 300 would become
  // 44, 1.
  frame[6] = static_cast<uint8_t>(length);
  frame[7] = static_cast<uint8_t>(length >> 8);
  // The id is copied in the machine's own byte order, without controller_put_be32().
  memcpy(frame + PCOMMS_FRAME_HEADER_SIZE, &entry.id, sizeof entry.id);
  memcpy(frame + PCOMMS_FRAME_HEADER_SIZE + sizeof entry.id, entry.text, text);
  frame[PCOMMS_FRAME_HEADER_SIZE + sizeof entry.id + text] = 0;
  return length;
}

// The end marker has the id -1 and neither text nor terminator, hence the length of 4. The cleared
// header already holds the zero for the high length byte.
size_t controller_device_layout_string_finished_frame(uint8_t *frame) {
  memset(frame, 0, PCOMMS_FRAME_HEADER_SIZE);
  frame[2] = 1;
  frame[4] = FRAME_LAYOUT_STRING;
  frame[5] = 255;
  frame[6] = 4;
  int32_t id = -1;
  memcpy(frame + PCOMMS_FRAME_HEADER_SIZE, &id, sizeof id);
  return sizeof id;
}
