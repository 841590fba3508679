/*
 * Declares the WebRTC fixed-ratio resamplers with C linkage, so callers link straight to the
 * library's symbols. A caller owns one state record per stream and direction and passes it with
 * every block, since the record carries the filter history from one block to the next. The chain
 * routines also take a work buffer from the caller, and the single stages below them let other
 * code build its own chain from the same parts. A routine added here belongs in the macro at the
 * end too.
 */
#pragma once
// The fixed-ratio signal-processing routines that libwebrtc_audio_processing
// exports without installing a header. Lengths are declared size_t: on
// x86-64 a callee that reads only the low 32 bits still gets the right value.
// The state records match the library's layout (the configure step links
// every routine named here).

#include <cstddef>
#include <cstdint>

extern "C" {

// Filter memory for one stream, with one array for each stage of the chain. It must be zeroed or
// reset before the first block and then left alone between blocks, or the joins between blocks no
// longer match a continuous signal.
struct WebRtcSpl_State16khzTo48khz {
  int32_t S_16_32[8];
  int32_t S_32_24[8];
  int32_t S_24_48[8];
};

// The first stage keeps 16 words where the others keep 8, so the arrays are not interchangeable.
struct WebRtcSpl_State48khzTo16khz {
  int32_t S_48_48[16];
  int32_t S_48_32[8];
  int32_t S_32_16[8];
};

struct WebRtcSpl_State8khzTo22khz {
  int32_t S_8_16[8];
  int32_t S_16_11[8];
  int32_t S_11_22[8];
};

struct WebRtcSpl_State22khzTo8khz {
  int32_t S_22_44[8];
  int32_t S_44_32[8];
  int32_t S_32_22[8];
  int32_t S_22_16[8];
};

struct WebRtcSpl_State16khzTo22khz {
  int32_t S_16_32[8];
  int32_t S_32_22[8];
};

struct WebRtcSpl_State22khzTo16khz {
  int32_t S_22_44[8];
  int32_t S_44_32[8];
  int32_t S_32_16[8];
};

// In both of these len counts input samples: 480 in gives 960 out when up-sampling, and 960 in
// gives 480 out when down-sampling. The state is 8 words.
void WebRtcSpl_UpsampleBy2(const int16_t *in, size_t len, int16_t *out, int32_t *state);
void WebRtcSpl_DownsampleBy2(const int16_t *in, size_t len, int16_t *out, int32_t *state);

// There is no length argument, because a call handles one fixed block: 160 samples in, 480 out.
void WebRtcSpl_Resample16khzTo48khz(const int16_t *in, int16_t *out, WebRtcSpl_State16khzTo48khz *state,
                                    int32_t *tmpmem);
void WebRtcSpl_ResetResample16khzTo48khz(WebRtcSpl_State16khzTo48khz *state);
// One call turns 480 samples into 160, so 960 samples take two calls in order on the same state.
void WebRtcSpl_Resample48khzTo16khz(const int16_t *in, int16_t *out, WebRtcSpl_State48khzTo16khz *state,
                                    int32_t *tmpmem);
void WebRtcSpl_ResetResample48khzTo16khz(WebRtcSpl_State48khzTo16khz *state);
void WebRtcSpl_Resample8khzTo22khz(const int16_t *in, int16_t *out, WebRtcSpl_State8khzTo22khz *state,
                                   int32_t *tmpmem);
void WebRtcSpl_ResetResample8khzTo22khz(WebRtcSpl_State8khzTo22khz *state);
void WebRtcSpl_Resample22khzTo8khz(const int16_t *in, int16_t *out, WebRtcSpl_State22khzTo8khz *state,
                                   int32_t *tmpmem);
void WebRtcSpl_ResetResample22khzTo8khz(WebRtcSpl_State22khzTo8khz *state);
void WebRtcSpl_Resample16khzTo22khz(const int16_t *in, int16_t *out, WebRtcSpl_State16khzTo22khz *state,
                                    int32_t *tmpmem);
void WebRtcSpl_ResetResample16khzTo22khz(WebRtcSpl_State16khzTo22khz *state);
void WebRtcSpl_Resample22khzTo16khz(const int16_t *in, int16_t *out, WebRtcSpl_State22khzTo16khz *state,
                                    int32_t *tmpmem);
void WebRtcSpl_ResetResample22khzTo16khz(WebRtcSpl_State22khzTo16khz *state);

// The stages the chains above are made of.
void WebRtcSpl_UpBy2ShortToInt(const int16_t *in, size_t len, int32_t *out, int32_t *state);
void WebRtcSpl_UpBy2IntToShort(const int32_t *in, size_t len, int16_t *out, int32_t *state);
void WebRtcSpl_LPBy2ShortToInt(const int16_t *in, size_t len, int32_t *out, int32_t *state);
// The input is not const here, unlike in the neighbouring stages, so pass a buffer whose contents
// may be lost.
void WebRtcSpl_DownBy2IntToShort(int32_t *in, size_t len, int16_t *out, int32_t *state);
// This stage and the next take no state, so the caller has to supply earlier samples through the
// input buffer.
void WebRtcSpl_Resample32khzTo24khz(const int32_t *in, int32_t *out, size_t blocks);
void WebRtcSpl_Resample48khzTo32khz(const int32_t *in, int32_t *out, size_t blocks);

}  // extern "C"

// The list the configure step proves, one name per line of this macro.
#define WEBRTC_SPL_ROUTINES(X)                                                                      \
  X(WebRtcSpl_UpsampleBy2) X(WebRtcSpl_DownsampleBy2) X(WebRtcSpl_Resample16khzTo48khz)            \
  X(WebRtcSpl_ResetResample16khzTo48khz) X(WebRtcSpl_Resample48khzTo16khz)                         \
  X(WebRtcSpl_ResetResample48khzTo16khz) X(WebRtcSpl_Resample8khzTo22khz)                          \
  X(WebRtcSpl_ResetResample8khzTo22khz) X(WebRtcSpl_Resample22khzTo8khz)                           \
  X(WebRtcSpl_ResetResample22khzTo8khz) X(WebRtcSpl_Resample16khzTo22khz)                          \
  X(WebRtcSpl_ResetResample16khzTo22khz) X(WebRtcSpl_Resample22khzTo16khz)                         \
  X(WebRtcSpl_ResetResample22khzTo16khz) X(WebRtcSpl_UpBy2ShortToInt) X(WebRtcSpl_UpBy2IntToShort) \
  X(WebRtcSpl_LPBy2ShortToInt) X(WebRtcSpl_DownBy2IntToShort) X(WebRtcSpl_Resample32khzTo24khz)    \
  X(WebRtcSpl_Resample48khzTo32khz)
