#pragma once
// Fixed-ratio resampling by the library's filter chains, with the interface
// and supported ratios of WebRTC's common-audio Resampler, plus 10 ms blocks
// between 8000 and 24000 Hz. Ratios (after reduction): 1:1, 1:2, 1:3, 1:4,
// 1:6, 1:12, 2:3, 2:11, 4:11, 8:11, 11:16, 11:32 and their inverses except
// 16:11 and 32:11.

#include <cstddef>
#include <cstdint>

#include "base/audio/webrtc/signal_processing/webrtc_spl.h"

namespace quorvane__webrtc {

// Low nibble: 0 synchronous (Push), 1 asynchronous (Insert and Pull).
// High nibble: 1 mono, 2 interleaved stereo.
enum ResamplerType {
  kResamplerSynchronous = 0x10,
  kResamplerAsynchronous = 0x11,
  kResamplerSynchronousStereo = 0x20,
  kResamplerAsynchronousStereo = 0x21,
  kResamplerInvalid = 0xff
};

enum ResamplerMode {
  kResamplerMode1To1,
  kResamplerMode1To2,
  kResamplerMode1To3,
  kResamplerMode1To4,
  kResamplerMode1To6,
  kResamplerMode1To12,
  kResamplerMode2To3,
  kResamplerMode2To11,
  kResamplerMode4To11,
  kResamplerMode8To11,
  kResamplerMode11To16,
  kResamplerMode11To32,
  kResamplerMode2To1,
  kResamplerMode3To1,
  kResamplerMode4To1,
  kResamplerMode6To1,
  kResamplerMode12To1,
  kResamplerMode3To2,
  kResamplerMode11To2,
  kResamplerMode11To4,
  kResamplerMode11To8
};

// A heap block of 16-bit samples that only grows.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  SampleBuffer(const SampleBuffer &) = delete;
  SampleBuffer &operator=(const SampleBuffer &) = delete;
  ~SampleBuffer();
  // False when memory is short; the old contents stay.
  bool Reserve(size_t samples);
  void Release();
  int16_t *data() { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  int16_t *data_ = nullptr;
  size_t capacity_ = 0;
};

class Resampler {
 public:
  Resampler();
  Resampler(int inFreq, int outFreq, ResamplerType type);
  ~Resampler();
  Resampler(const Resampler &) = delete;
  Resampler &operator=(const Resampler &) = delete;

  // 0, or -1 for an unsupported ratio (the type becomes invalid).
  int Reset(int inFreq, int outFreq, ResamplerType type);
  // Resets only when a rate (in kHz) or the type changed.
  int ResetIfNeeded(int inFreq, int outFreq, ResamplerType type);

  // Synchronous: converts lengthIn samples into at most maxLen; -1 for a
  // length the ratio's filter chain cannot take or too little room.
  int Push(const int16_t *samplesIn, int lengthIn, int16_t *samplesOut, int maxLen, int &outLen);
  // Asynchronous mono: whole 10 ms blocks of the input are converted as they
  // arrive; Pull gives exactly desiredLen samples or -1 when fewer are ready.
  int Insert(const int16_t *samplesIn, int lengthIn);
  int Pull(int16_t *samplesOut, int desiredLen, int &outLen);

 private:
  void FreeStates();
  int PushMono(const int16_t *samplesIn, int lengthIn, int16_t *samplesOut, int maxLen, int &outLen);
  int PushStereo(const int16_t *samplesIn, int lengthIn, int16_t *samplesOut, int maxLen, int &outLen);
  // Room for the intermediate signals of an input of this many samples.
  bool ReserveTemp(size_t lengthIn);

  void *state1_ = nullptr;
  void *state2_ = nullptr;
  void *state3_ = nullptr;
  SampleBuffer tmp_;
  SampleBuffer tmp2_;
  // Enough for every chain's working memory (the 48->16 kHz one is largest).
  int32_t tmp_mem_[496];

  SampleBuffer in_buffer_;
  size_t in_buffer_size_ = 0;
  SampleBuffer out_buffer_;
  size_t out_buffer_size_ = 0;

  int my_in_frequency_khz_ = 0;
  int my_out_frequency_khz_ = 0;
  ResamplerMode my_mode_ = kResamplerMode1To1;
  ResamplerType my_type_ = kResamplerInvalid;

  Resampler *slave_left_ = nullptr;
  Resampler *slave_right_ = nullptr;
  SampleBuffer stereo_in_;
  SampleBuffer stereo_out_;
};

}  // namespace quorvane__webrtc
