#pragma once
// The layout values the "video" part derives from the call and the attached
// device, apart so that their rules can be checked on their own.

#include <cstdint>

struct state_video_inputs {
  bool active_call;
  bool one_screen;
  uint32_t call_video_layout;   // from the call's layout item
  uint32_t screen_main_display;  // the first screen's main display
  uint32_t screen_pips[2][2];    // pip1 and pip2 of each screen
  uint32_t screens;
  uint32_t conference_layout;    // conference button 4: 0 strip, 1 equal, 3 speaker
  bool composition_overlay;
  bool smart_layouts;
  bool composited;
  bool pc_active;
  uint32_t pc_share_state;
  bool pip_enabled;
  uint32_t self_view;
  bool room_adapter;  // models 36 and 42
  bool plain_call_all_video_muted;  // conference state NONE and every participant muted
  bool video_rx_active, video_tx_active;
  bool conference_call;
};

struct state_video_derived {
  uint32_t pc_share_status;
  uint32_t video_layout;
  uint32_t composite_layout;
  uint32_t pip_status;
  bool video_disabled;
  bool conf_layout_selectable;
};

void state_video_derive(const state_video_inputs *in, state_video_derived *out);
// ECAPI_AUDIO_ERROR, or -1 when the member is left out.
int32_t state_audio_error(int64_t microphones_counter, uint32_t microphones, int64_t speakers_counter,
                          uint32_t speakers, int audio_error, bool audio_open);
