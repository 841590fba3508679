// The device's screens decided from the current call and its streams, and
// the call's screen sharing at the service that the same decision drives.
#include "phone/common/controller/controller_device_layout.h"

#include <cstring>

#include "base/qzc/time/qz_time.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"

namespace {

// One past the highest kind named in vm_pcomms_layout_to_str (16), so it can't be mistaken for a
// layout to return to.
constexpr uint32_t NO_LAYOUT = 17;
// With the inclusive comparison this is just under 10 seconds in which a stopped sharing may
// resume.
constexpr int64_t RESTART_WINDOW_US = 9999999;
constexpr int64_t STALL_SECONDS = 5;
constexpr int32_t INSET_WIDTH = 480;

// What the call and its streams say, read once per generation.
struct view {
  model_phone_t *phone;
  model_call_t *call;
  qz_time now;
  bool camera_off;
  bool r, o, s, n;  // remote video valid, arriving; PC valid, arriving
  uint32_t p;       // the PC stream's direction
  bool video_tx;
  const media_stream_t *video_rx, *pc;
};

struct decision {
  uint32_t main;
  uint32_t inset;  // g once placeholders are decided
  bool self_view;
  // Own video belongs on the screen even if the camera is off; it turns an empty main picture into
  // the filler.
  bool self_wanted;
};

bool pc_receiving(const view &v) { return v.s && v.p == MEDIA_DIRECTION_RX; }

uint32_t main_by_pc(const view &v) { return v.phone->pc_status == 1 ? LAYOUT_LOCAL_PC : LAYOUT_OFF; }

// Moves the call's sharing on by one step, using fields of the call that last between generations.
// l starts as the requested layout, each rule may replace it, and the result is sent to the
// service only if it differs. The rules run in order and later ones see the earlier choice.
void sharing_steps(const view &v) {
  model_call_t *c = v.call;
  uint32_t pc_status = v.phone->pc_status;
  // The layout to go back to when shared content ends.
  uint32_t &saved = c->values2[0];
  // The layout to restore when the PC status returns to 1, or NO_LAYOUT.
  uint32_t &remembered = c->value17;
  // When sharing was stopped with the PC at status 2, or -1 when there is nothing to resume.
  int64_t &stop_time = c->time1;
  uint8_t &stop_requested = c->byte2;
  uint8_t &switched = c->byte1;
  uint8_t &content_was_showing = c->flags[0];
  uint8_t &pc_stream_seen = c->flags[1];
  uint32_t l = c->requested_video_layout;
  if (saved == 0 && v.r && v.o) saved = LAYOUT_VIDEO;
  // At status 0 both memories are dropped, so a PC coming back later neither restores the layout
  // nor resumes sharing.
  if (pc_status == 0) {
    remembered = NO_LAYOUT;
    stop_time = -1;
  }
  bool to_content_check = false;
  if (pc_status == 1) {
    if (remembered != NO_LAYOUT) {
      l = remembered;
      remembered = NO_LAYOUT;
    }
    // Sharing resumes only within the window, and the time is cleared either way, so a return has
    // one chance.
    if (stop_time != -1) {
      if (qz_dur_to_us(v.now - stop_time) <= RESTART_WINDOW_US && c->has_screen_sharing == 2 && !v.camera_off)
        controller_pbx_start_screen_sharing(c->evsip_id);
      stop_time = -1;
    }
    to_content_check = true;
  }
  // The local PC is no longer at status 1 while the service has sharing at 6 or 3, so ask it to
  // stop. A request that fails leaves stop_requested at 0 and is repeated at the next generation.
  if (!to_content_check && (c->has_screen_sharing == 6 || c->has_screen_sharing == 3) && !stop_requested) {
    if (pc_status == 2) stop_time = v.now;
    stop_requested = controller_pbx_stop_screen_sharing(c->evsip_id) ? 1 : 0;
    l = saved;
  }
  if (content_was_showing) {
    if (!v.s) {
      content_was_showing = 0;
      l = saved;
    }
  }
  // Shared content has gone, so fall back, but only when there is remote or own video; without
  // either the layout is left as it is.
  if (l == LAYOUT_SHARED_PC && !pc_receiving(v) && ((v.r && v.o) || v.video_tx)) {
    switched = 0;
    stop_requested = 0;
    l = saved;
  }
  // The local PC can't be shown unless its status is 1. At status 2 the choice is remembered, so
  // it comes back with the PC.
  if (l == LAYOUT_LOCAL_PC && pc_status != 1) {
    l = LAYOUT_VIDEO;
    if (pc_status == 2) remembered = LAYOUT_LOCAL_PC;
  }
  // Switches to incoming content once per stream: switched keeps a layout chosen afterwards from
  // being overridden. While remote video is valid, the switch waits until content pictures arrive.
  if (pc_receiving(v) && l != LAYOUT_SHARED_PC && !switched && (v.n || !v.r)) {
    if (content_was_showing) content_was_showing = 0;
    else saved = l;
    switched = 1;
    l = LAYOUT_SHARED_PC;
  }
  // No layout at all in a call with video is asked for as VIDEO.
  uint32_t ask = l == 0 && c->has_video >= 2 ? LAYOUT_VIDEO : l;
  if (ask != c->requested_video_layout) controller_pbx_set_call_layout(c->evsip_id, ask);
  // A stop stays asked until the PC stream that was shared goes (or turns
  // out to be content received): a call that never had one would otherwise
  // ask again at every step while the service's availability stands.
  if ((!v.s && pc_stream_seen) || (v.s && v.p == MEDIA_DIRECTION_RX)) stop_requested = 0;
  // Set after the test above, which needs the value from the previous step to notice that the
  // stream has gone.
  pc_stream_seen = v.s;
  // Allows the next incoming content to switch the layout again.
  if (!v.s || v.p == MEDIA_DIRECTION_TX) switched = 0;
}

// Participants of a two-party call: whether one is in the call with video
// (any in the call when video is not asked for), and whether all are in
// the call with video muted.
void participants(model_call_t *c, bool check_video, bool *one_with_video, bool *all_muted) {
  *one_with_video = false;
  *all_muted = false;
  // Tells an empty list apart, for which all would stay true and report everyone muted.
  bool any = false, all = true;
  for (const model_participant_t *p = model_get_first_participant(c); p; p = model_get_next_participant(c, p)) {
    any = true;
    bool in_call = p->state == CALL_STATE_INCALL;
    if (in_call && (!check_video || !p->video_muted)) *one_with_video = true;
    if (!in_call || !p->video_muted) all = false;
  }
  *all_muted = any && all;
}

// Called for streams that aren't receiving. One with an update time counts as stalled at once; one
// without gets 5 seconds from its creation to start.
bool stalled_since(const media_stream_t *st, qz_time now) {
  return st->updated != -1 || now - st->created > qz_dur_from_secs(STALL_SECONDS);
}

// Decides the main picture, the second picture and the self view in an active call. It first picks
// candidates from the layout, then checks that something is arriving for them, and last lets stall
// notices replace the second picture.
void pictures(const view &v, uint32_t screens, decision *d) {
  model_call_t *c = v.call;
  // With several screens the call's own screen is planned around VIDEO whatever the layout says,
  // since the first screen can take the content.
  uint32_t m = screens > 1 ? LAYOUT_VIDEO : c->video_layout;
  uint32_t main_candidate = m, b = 0;
  bool content_first = false;
  bool ro = v.r && v.o;
  if (m == LAYOUT_SHARED_PC) {
    b = ro ? LAYOUT_VIDEO : LAYOUT_OFF;
    content_first = true;
  } else if (m == LAYOUT_LOCAL_PC) {
    b = pc_receiving(v) && v.n ? LAYOUT_SHARED_PC : ro ? LAYOUT_VIDEO : LAYOUT_OFF;
  } else if (m == LAYOUT_VIDEO) {
    b = v.s && v.p == MEDIA_DIRECTION_TX ? LAYOUT_LOCAL_PC : v.s && v.n ? LAYOUT_SHARED_PC : LAYOUT_OFF;
  }
  bool content_stalled = pc_receiving(v) && !v.n && stalled_since(v.pc, v.now);
  bool video_stalled = v.r && !v.o && stalled_since(v.video_rx, v.now);
  bool flowing;
  // Whether the main picture has something to show. Stalled content still counts when remote video
  // arrives, because the main picture then becomes VIDEO.
  if (m == LAYOUT_VIDEO) flowing = ro;
  else if (m == LAYOUT_LOCAL_PC) flowing = ro || (v.s && v.n);
  else if (m == LAYOUT_SHARED_PC) flowing = (v.s && v.n) || (content_stalled && ro);
  else flowing = ro && !(pc_receiving(v) && !v.n && !content_stalled);
  d->self_view = c->selfview && !v.camera_off;
  bool two_party = c->one == 1;
  bool one_with_video = false, all_muted = false;
  // With content as the main picture, a participant in the call is enough; otherwise one with
  // unmuted video is required.
  if (two_party) participants(c, !content_first, &one_with_video, &all_muted);
  if (flowing) {
    d->main = content_first && content_stalled ? LAYOUT_VIDEO : main_candidate;
    // Pictures may still be arriving, but with nobody left to show, the case below takes over.
    if (two_party && !one_with_video) flowing = false;
    else if (two_party && all_muted) b = LAYOUT_REMOTE_MUTE;
  }
  if (!flowing) {
    // Content that still arrives is kept as the second picture, so that the first screen can show
    // it.
    if (screens > 1 && b == LAYOUT_SHARED_PC && v.s && v.n) {
      d->main = LAYOUT_FILLER_SCREEN;
    } else {
      d->main = v.phone->pc_status == 1 ? LAYOUT_LOCAL_PC : LAYOUT_FILLER_SCREEN;
      b = 0;
      if (two_party && all_muted) b = LAYOUT_REMOTE_MUTE;
    }
    // With no remote main picture the self view is turned on even if the call or the camera has it
    // off.
    d->self_view = true;
  }
  // The notices outrank the second picture chosen above, including the remote-mute one.
  if (video_stalled && content_stalled) d->inset = LAYOUT_NO_REMOTE_BOTH;
  else if (video_stalled) d->inset = LAYOUT_NO_REMOTE_VIDEO;
  else if (content_stalled) d->inset = LAYOUT_NO_REMOTE_PC;
  else d->inset = b;
}

// Pictures are 480 by 270, or 16:9. A notice is 72 high, and the one covering both streams is
// twice that.
int32_t inset_height(uint32_t kind) {
  switch (kind) {
    case LAYOUT_NO_REMOTE_VIDEO:
    case LAYOUT_NO_REMOTE_PC:
    case LAYOUT_REMOTE_MUTE: return 72;
    case LAYOUT_NO_REMOTE_BOTH: return 144;
    default: return 270;
  }
}

bool placeholder(uint32_t kind) {
  return kind == LAYOUT_NO_REMOTE_VIDEO || kind == LAYOUT_NO_REMOTE_PC || kind == LAYOUT_REMOTE_MUTE ||
         kind == LAYOUT_NO_REMOTE_BOTH;
}

void place_insets(const view &v, device_layout *l) {
  uint32_t position = v.call ? v.call->pip_position : v.phone->pip_position;
  static const int32_t anchors[4][2] = {{64, 64}, {1376, 64}, {64, 1016}, {1376, 1016}};
  // Positions above 2 share the lower right anchor, which keeps the index inside the table.
  const int32_t *a = anchors[position < 3 ? position : 3];
  int32_t h0 = inset_height(l->inset[0].kind), h1 = inset_height(l->inset[1].kind);
  int32_t y0, y1;
  // From a top anchor the insets stack downwards: two pictures start at 64 and 334.
  if (a[1] <= 499) {
    y0 = a[1];
    y1 = y0 + h0;
  } else if (model_device_supports_new_layout()) {
    y0 = a[1] - h0;
    y1 = y0 - h1;
  } else {
    y0 = 476;
    y1 = y0 + h0;
  }
  l->inset[0] = {l->inset[0].kind, a[0], y0, INSET_WIDTH, h0};
  l->inset[1] = {l->inset[1].kind, a[0], y1, INSET_WIDTH, h1};
}

void fill_call_screen(const view &v, const decision &d, device_layout *l) {
  l->main = {d.main, 0, 0, LAYOUT_CANVAS_WIDTH, LAYOUT_CANVAS_HEIGHT};
  // The insets are turned off by the phone or, unless the layout is composited, by the call.
  // Notices and the self view are still placed in that case.
  bool suppressed = v.phone->pip == 1 || (v.call && !model_is_composited_layout() && !v.call->pip_enabled);
  uint32_t g = d.inset, i0, i1;
  if (!d.self_view) {
    i0 = suppressed && !placeholder(g) ? LAYOUT_HIDDEN : g;
    // A notice goes second, after the self view, while a real picture goes first with the self
    // view after it. The order matters because place_insets stacks by index.
    i1 = LAYOUT_OFF;
  } else if (placeholder(g)) {
    i0 = LAYOUT_SELF_VIEW;
    i1 = g;
  } else if (g == 0 || suppressed) {
    i0 = LAYOUT_SELF_VIEW;
    i1 = suppressed ? LAYOUT_HIDDEN : LAYOUT_OFF;
  } else {
    i0 = g;
    i1 = LAYOUT_SELF_VIEW;
  }
  l->inset[0].kind = i0;
  l->inset[1].kind = i1;
  place_insets(v, l);
}

// Insets other than the self view take the width and keep their aspect,
// centred at y; the self view goes to the corner.
void smart_insets(device_layout *l, int32_t width, int32_t y) {
  // Counted beforehand because centring the row needs the total: on a 1920-wide canvas with width
  // 480, one inset starts at 720, and two start at 480 and 960.
  int32_t shared = 0;
  for (const device_layout_picture &p : l->inset)
    if (p.kind != LAYOUT_SELF_VIEW && p.kind != LAYOUT_OFF && p.kind != LAYOUT_HIDDEN) shared++;
  int32_t slot = 0;
  for (device_layout_picture &p : l->inset) {
    if (p.kind == LAYOUT_SELF_VIEW) {
      p.x = 1440;
      p.y = 810;
    } else if (p.kind != LAYOUT_OFF && p.kind != LAYOUT_HIDDEN) {
      // The height is scaled before the width is overwritten: 480 by 270 widened to 960 becomes
      // 540 high. A width of 0 keeps its height, which avoids a division by zero.
      p.height = p.width > 0 ? p.height * width / p.width : p.height;
      p.width = width;
      p.x = (LAYOUT_CANVAS_WIDTH - shared * width) / 2 + slot * width;
      p.y = y;
      slot++;
    }
  }
}

void smart_layout(const view &v, device_layout *l) {
  const model_call_t *c = v.call;
  if (!model_smart_layout_feature_enabled() || !c || c->evsip_state != CALL_STATE_INCALL) return;
  // Applies only when a PC picture is the main one and is also the call's own layout, not a
  // fallback chosen by pictures.
  if ((l->main.kind != LAYOUT_LOCAL_PC && l->main.kind != LAYOUT_SHARED_PC) || l->main.kind != c->video_layout) return;
  uint32_t conference_layout = c->conference_buttons[CONFERENCE_BUTTON_LAYOUT];
  // The PC picture moves into the first inset, keeping the place already computed for it, and
  // VIDEO takes the whole canvas.
  if (c->has_composition_overlay && conference_layout != 3) {
    l->inset[0].kind = l->main.kind;
    l->main.kind = LAYOUT_VIDEO;
  } else if (conference_layout == 0) {
    l->main = {l->main.kind, (LAYOUT_CANVAS_WIDTH - 1408) / 2, 0, 1408, 792};
    smart_insets(l, 480, 810);
  } else if (conference_layout == 1) {
    l->main = {l->main.kind, (LAYOUT_CANVAS_WIDTH - 960) / 2, 0, 960, 540};
    smart_insets(l, 960, 540);
  }
  // The guard above admits just the two PC kinds, so VIDEO here means that the overlay branch ran.
  l->await_seq_no = l->main.kind == LAYOUT_VIDEO && c->has_composition_overlay;
}

view read_view() {
  view v{};
  v.phone = model_get_phone();
  v.call = v.phone->active_call;
  v.now = time_internal_clock();
  v.camera_off = v.phone->video_mute != 0;
  v.video_rx = &v.phone->streams[MODEL_STREAM_VIDEO_RX];
  v.pc = &v.phone->streams[MODEL_STREAM_PC];
  v.r = v.video_rx->valid;
  // Arrival is tied to validity, so a receiving flag left on an invalid stream counts for nothing.
  // The direction isn't, so it means something only together with v.s.
  v.o = v.r && v.video_rx->receiving_video;
  v.s = v.pc->valid;
  v.n = v.s && v.pc->receiving_video;
  v.p = v.pc->direction;
  v.video_tx = v.phone->streams[MODEL_STREAM_VIDEO_TX].valid;
  return v;
}

}  // namespace

const char *vm_pcomms_layout_to_str(uint32_t kind) {
  static const char *const names[] = {"OFF",
                                      "SELF_VIEW",
                                      "VIDEO",
                                      "LOCAL_PC",
                                      "SHARED_PC",
                                      "NO_REMOTE_VIDEO",
                                      "NO_REMOTE_PC",
                                      "DEBUG",
                                      "FILLER_SCREEN",
                                      "REMOTE_MUTE",
                                      "NO_REMOTE_BOTH",
                                      "SCHEDULED_CONF",
                                      "SCHEDULED_CONF_NOW",
                                      "HIDDEN",
                                      "CONF_VIDEO",
                                      "SLEEP",
                                      "VIDEO_ACTIVE_SPEAKER"};
  return kind < sizeof names / sizeof names[0] ? names[kind] : "UNKNOWN";
}

// Fills one layout per screen. The call goes to the last one, and with more than one the first
// takes content, the local PC or the self view. Calling it has effects: it can ask the service to
// start or stop sharing or to change the layout.
void controller_device_layout_generate(device_layout *layouts, uint32_t count) {
  if (count == 0) return;
  view v = read_view();
  decision d{};
  uint32_t state = v.call ? v.call->evsip_state : 0;
  d.main = main_by_pc(v);
  // These states show own video only if the call has video, whereas states 1 and 2 below don't
  // ask.
  if (state == 3 || state == 5 || state == 6) {
    if (v.call->has_video > 1) {
      d.self_wanted = true;
      d.self_view = !v.camera_off;
    }
  } else if (state == 1 || state == 2) {
    d.self_wanted = true;
    d.self_view = !v.camera_off;
  } else if (state == CALL_STATE_INCALL && (v.call->has_video > 1 || v.call->has_screen_sharing > 1)) {
    // Comes first because it updates the sharing fields and may ask for another layout before the
    // pictures are chosen.
    sharing_steps(v);
    pictures(v, count, &d);
  }
  uint32_t setting = v.phone->self_view;
  // The phone's setting has the last word over the call: 1 hides the self view, 2 shows it, and
  // other values keep the decision.
  if (setting == 1) d.self_view = false;
  else if (setting == 2) d.self_view = true;
  // Insets need a main picture behind them, so an empty one becomes the filler.
  if (d.main == LAYOUT_OFF && (d.self_view || d.self_wanted || (count == 1 && d.inset != 0)))
    d.main = LAYOUT_FILLER_SCREEN;
  for (uint32_t i = 0; i < count; i++) controller_device_layout_default(&layouts[i]);
  if (count > 1) {
    device_layout *first = &layouts[0];
    first->inset[0].kind = first->inset[1].kind = LAYOUT_OFF;
    bool content_inset = d.inset == LAYOUT_SHARED_PC ||
                         (d.inset == LAYOUT_NO_REMOTE_VIDEO && pc_receiving(v) && v.n);
    if (v.call && v.call->video_layout != LAYOUT_LOCAL_PC && content_inset) {
      first->main.kind = LAYOUT_SHARED_PC;
      // Taken by the first screen, so it is removed from the call's screen and not shown twice.
      if (d.inset == LAYOUT_SHARED_PC) d.inset = 0;
    } else if (v.phone->pc_status == 1) {
      first->main.kind = LAYOUT_LOCAL_PC;
      if (d.main == LAYOUT_LOCAL_PC) d.main = LAYOUT_OFF;
      if (d.inset == LAYOUT_LOCAL_PC) d.inset = 0;
    } else if (d.main != LAYOUT_OFF) {
      first->main.kind = d.self_view ? LAYOUT_SELF_VIEW : LAYOUT_FILLER_SCREEN;
      d.self_view = false;
    } else {
      first->main.kind = LAYOUT_OFF;
    }
    // With nothing better for the call's screen, the self view fills it instead of sitting in an
    // inset.
    if (d.self_view && (d.main == LAYOUT_OFF || d.main == LAYOUT_FILLER_SCREEN)) {
      d.main = LAYOUT_SELF_VIEW;
      d.self_view = false;
    }
  }
  // With a single screen this is also the first one.
  device_layout *carrier = &layouts[count - 1];
  fill_call_screen(v, d, carrier);
  smart_layout(v, carrier);
  // Standby overrides just the kinds, after everything else, so the sharing steps above have still
  // run for the call.
  if (controller_device_get_record()->tv_standby)
    for (uint32_t i = 0; i < count; i++) {
      layouts[i].main.kind = LAYOUT_SLEEP;
      layouts[i].inset[0].kind = layouts[i].inset[1].kind = LAYOUT_OFF;
    }
}
