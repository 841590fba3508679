#include "base/audio/webrtc/resampler/resampler.h"

#include <cstring>
#include <new>

#include "base/audio/webrtc/signal_processing/qz_resample_24khz.h"
#include "base/audio/webrtc/signal_processing/qz_resample_3to2.h"
#include "base/qzc/os/alloc.h"

namespace quorvane__webrtc {

namespace {

// Every chain's state is zero when reset; the Reset routines of the library
// do no more than that.
template <typename T>
T *new_state() {
  void *p = small_alloc(sizeof(T));
  if (p) memset(p, 0, sizeof(T));
  return static_cast<T *>(p);
}

int32_t *new_filter_state() {
  void *p = small_alloc(8 * sizeof(int32_t));
  if (p) memset(p, 0, 8 * sizeof(int32_t));
  return static_cast<int32_t *>(p);
}

int32_t *w32(void *p) { return static_cast<int32_t *>(p); }
WebRtcSpl_State16khzTo48khz *s16_48(void *p) { return static_cast<WebRtcSpl_State16khzTo48khz *>(p); }
WebRtcSpl_State48khzTo16khz *s48_16(void *p) { return static_cast<WebRtcSpl_State48khzTo16khz *>(p); }

}  // namespace

SampleBuffer::~SampleBuffer() { Release(); }

bool SampleBuffer::Reserve(size_t samples) {
  if (samples <= capacity_) return true;
  auto *bigger = static_cast<int16_t *>(small_alloc(samples * sizeof(int16_t)));
  if (!bigger) return false;
  if (data_) memcpy(bigger, data_, capacity_ * sizeof(int16_t));
  small_free(data_);
  data_ = bigger;
  capacity_ = samples;
  return true;
}

void SampleBuffer::Release() {
  small_free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

Resampler::Resampler() = default;

Resampler::Resampler(int inFreq, int outFreq, ResamplerType type) { Reset(inFreq, outFreq, type); }

Resampler::~Resampler() { FreeStates(); }

void Resampler::FreeStates() {
  small_free(state1_);
  small_free(state2_);
  small_free(state3_);
  state1_ = state2_ = state3_ = nullptr;
  delete slave_left_;
  delete slave_right_;
  slave_left_ = slave_right_ = nullptr;
  in_buffer_size_ = 0;
  out_buffer_size_ = 0;
}

bool Resampler::ReserveTemp(size_t lengthIn) { return tmp_.Reserve(4 * lengthIn) && tmp2_.Reserve(lengthIn); }

int Resampler::ResetIfNeeded(int inFreq, int outFreq, ResamplerType type) {
  if (inFreq / 1000 != my_in_frequency_khz_ || outFreq / 1000 != my_out_frequency_khz_ || type != my_type_)
    return Reset(inFreq, outFreq, type);
  return 0;
}

int Resampler::Reset(int inFreq, int outFreq, ResamplerType type) {
  FreeStates();
  my_type_ = kResamplerInvalid;
  my_in_frequency_khz_ = inFreq / 1000;
  my_out_frequency_khz_ = outFreq / 1000;
  if (inFreq <= 0 || outFreq <= 0) return -1;
  const int sub = type & 0x0f;
  const int channels = type & 0xf0;
  if (sub > 1 || (channels != 0x10 && channels != 0x20)) return -1;

  int a = inFreq, b = outFreq;
  while (b != 0) {
    int c = a % b;
    a = b;
    b = c;
  }
  const int in = inFreq / a;
  const int out = outFreq / a;

  if (in == out) {
    my_mode_ = kResamplerMode1To1;
  } else if (in == 1) {
    switch (out) {
      case 2: my_mode_ = kResamplerMode1To2; break;
      case 3: my_mode_ = kResamplerMode1To3; break;
      case 4: my_mode_ = kResamplerMode1To4; break;
      case 6: my_mode_ = kResamplerMode1To6; break;
      case 12: my_mode_ = kResamplerMode1To12; break;
      default: return -1;
    }
  } else if (out == 1) {
    switch (in) {
      case 2: my_mode_ = kResamplerMode2To1; break;
      case 3: my_mode_ = kResamplerMode3To1; break;
      case 4: my_mode_ = kResamplerMode4To1; break;
      case 6: my_mode_ = kResamplerMode6To1; break;
      case 12: my_mode_ = kResamplerMode12To1; break;
      default: return -1;
    }
  } else if (in == 2 && out == 3) {
    my_mode_ = kResamplerMode2To3;
  } else if (in == 2 && out == 11) {
    my_mode_ = kResamplerMode2To11;
  } else if (in == 4 && out == 11) {
    my_mode_ = kResamplerMode4To11;
  } else if (in == 8 && out == 11) {
    my_mode_ = kResamplerMode8To11;
  } else if (in == 3 && out == 2) {
    my_mode_ = kResamplerMode3To2;
  } else if (in == 11 && out == 2) {
    my_mode_ = kResamplerMode11To2;
  } else if (in == 11 && out == 4) {
    my_mode_ = kResamplerMode11To4;
  } else if (in == 11 && out == 16) {
    my_mode_ = kResamplerMode11To16;
  } else if (in == 11 && out == 32) {
    my_mode_ = kResamplerMode11To32;
  } else if (in == 11 && out == 8) {
    my_mode_ = kResamplerMode11To8;
  } else {
    return -1;
  }

  if (channels == 0x20) {
    // Each channel runs through a mono resampler of the same kind.
    auto mono = static_cast<ResamplerType>(0x10 | sub);
    slave_left_ = new (std::nothrow) Resampler(inFreq, outFreq, mono);
    slave_right_ = new (std::nothrow) Resampler(inFreq, outFreq, mono);
    if (!slave_left_ || !slave_right_ || slave_left_->my_type_ == kResamplerInvalid ||
        slave_right_->my_type_ == kResamplerInvalid) {
      FreeStates();
      return -1;
    }
    my_type_ = type;
    return 0;
  }

  switch (my_mode_) {
    case kResamplerMode1To1:
      break;
    case kResamplerMode1To2:
    case kResamplerMode2To1:
      state1_ = new_filter_state();
      break;
    case kResamplerMode1To3:
      state1_ = new_state<WebRtcSpl_State16khzTo48khz>();
      break;
    case kResamplerMode1To4:
    case kResamplerMode4To1:
      state1_ = new_filter_state();
      state2_ = new_filter_state();
      break;
    case kResamplerMode1To6:
      state1_ = new_filter_state();
      state2_ = new_state<WebRtcSpl_State16khzTo48khz>();
      break;
    case kResamplerMode1To12:
      state1_ = new_filter_state();
      state2_ = new_filter_state();
      state3_ = new_state<WebRtcSpl_State16khzTo48khz>();
      break;
    case kResamplerMode2To3:
      state1_ = new_state<WebRtcSpl_State16khzTo48khz>();
      state2_ = new_filter_state();
      break;
    case kResamplerMode2To11:
      state1_ = new_filter_state();
      state2_ = new_state<WebRtcSpl_State8khzTo22khz>();
      break;
    case kResamplerMode4To11:
      state1_ = new_state<WebRtcSpl_State8khzTo22khz>();
      break;
    case kResamplerMode8To11:
      state1_ = new_state<WebRtcSpl_State16khzTo22khz>();
      break;
    case kResamplerMode11To16:
      state1_ = new_filter_state();
      state2_ = new_state<WebRtcSpl_State22khzTo16khz>();
      break;
    case kResamplerMode11To32:
      state1_ = new_filter_state();
      state2_ = new_state<WebRtcSpl_State22khzTo16khz>();
      state3_ = new_filter_state();
      break;
    case kResamplerMode3To1:
      state1_ = new_state<WebRtcSpl_State48khzTo16khz>();
      break;
    case kResamplerMode6To1:
      state1_ = new_state<WebRtcSpl_State48khzTo16khz>();
      state2_ = new_filter_state();
      break;
    case kResamplerMode12To1:
      state1_ = new_filter_state();
      state2_ = new_state<WebRtcSpl_State48khzTo16khz>();
      state3_ = new_filter_state();
      break;
    case kResamplerMode3To2:
      state1_ = new_filter_state();
      state2_ = new_state<WebRtcSpl_State48khzTo16khz>();
      break;
    case kResamplerMode11To2:
      state1_ = new_state<WebRtcSpl_State22khzTo8khz>();
      state2_ = new_filter_state();
      break;
    case kResamplerMode11To4:
      state1_ = new_state<WebRtcSpl_State22khzTo8khz>();
      break;
    case kResamplerMode11To8:
      state1_ = new_state<WebRtcSpl_State22khzTo16khz>();
      break;
  }
  const bool want1 = my_mode_ != kResamplerMode1To1;
  const bool want2 = my_mode_ != kResamplerMode1To1 && my_mode_ != kResamplerMode1To2 &&
                     my_mode_ != kResamplerMode2To1 && my_mode_ != kResamplerMode1To3 &&
                     my_mode_ != kResamplerMode3To1 && my_mode_ != kResamplerMode4To11 &&
                     my_mode_ != kResamplerMode8To11 && my_mode_ != kResamplerMode11To4 &&
                     my_mode_ != kResamplerMode11To8;
  const bool want3 = my_mode_ == kResamplerMode1To12 || my_mode_ == kResamplerMode11To32 ||
                     my_mode_ == kResamplerMode12To1;
  // Working room for 10 ms of input now, so that steady 10 ms blocks never
  // allocate.
  const size_t ten_ms = static_cast<size_t>(inFreq / 100);
  if ((want1 && !state1_) || (want2 && !state2_) || (want3 && !state3_) || !ReserveTemp(ten_ms)) {
    FreeStates();
    return -1;
  }
  my_type_ = type;
  return 0;
}

int Resampler::Push(const int16_t *samplesIn, int lengthIn, int16_t *samplesOut, int maxLen, int &outLen) {
  if (my_type_ == kResamplerInvalid || (my_type_ & 0x0f) != 0) return -1;
  if (lengthIn < 0 || maxLen < 0) return -1;
  if ((my_type_ & 0xf0) == 0x20) return PushStereo(samplesIn, lengthIn, samplesOut, maxLen, outLen);
  return PushMono(samplesIn, lengthIn, samplesOut, maxLen, outLen);
}

int Resampler::PushStereo(const int16_t *samplesIn, int lengthIn, int16_t *samplesOut, int maxLen, int &outLen) {
  if (lengthIn % 2 != 0) return -1;
  const size_t half = static_cast<size_t>(lengthIn) / 2;
  const size_t half_out = static_cast<size_t>(maxLen) / 2;
  if (!stereo_in_.Reserve(2 * half) || !stereo_out_.Reserve(2 * half_out)) return -1;
  int16_t *left = stereo_in_.data();
  int16_t *right = left + half;
  for (size_t i = 0; i < half; i++) {
    left[i] = samplesIn[2 * i];
    right[i] = samplesIn[2 * i + 1];
  }
  int16_t *out_left = stereo_out_.data();
  int16_t *out_right = out_left + half_out;
  int len_left = 0, len_right = 0;
  int res = slave_left_->Push(left, static_cast<int>(half), out_left, static_cast<int>(half_out), len_left);
  res |= slave_right_->Push(right, static_cast<int>(half), out_right, static_cast<int>(half_out), len_right);
  if (res || len_left != len_right) return -1;
  for (int i = 0; i < len_left; i++) {
    samplesOut[2 * i] = out_left[i];
    samplesOut[2 * i + 1] = out_right[i];
  }
  outLen = len_left + len_right;
  return 0;
}

int Resampler::PushMono(const int16_t *samplesIn, int lengthIn, int16_t *samplesOut, int maxLen, int &outLen) {
  if (!ReserveTemp(static_cast<size_t>(lengthIn))) return -1;
  int16_t *tmp = tmp_.data();
  int16_t *tmp_2 = tmp2_.data();
  int32_t *tmp_mem = tmp_mem_;

  switch (my_mode_) {
    case kResamplerMode1To1:
      if (maxLen < lengthIn) return -1;
      memmove(samplesOut, samplesIn, static_cast<size_t>(lengthIn) * sizeof(int16_t));
      outLen = lengthIn;
      return 0;
    case kResamplerMode1To2:
      if (maxLen < lengthIn * 2) return -1;
      WebRtcSpl_UpsampleBy2(samplesIn, lengthIn, samplesOut, w32(state1_));
      outLen = lengthIn * 2;
      return 0;
    case kResamplerMode1To3:
      // One 10 ms block at 8 kHz goes through the half-length chain.
      if (lengthIn == 80) {
        if (maxLen < 240) return -1;
        quorvane__WebRtcSpl_Resample8khzTo24khz(samplesIn, samplesOut, s16_48(state1_), tmp_mem);
        outLen = 240;
        return 0;
      }
      if (lengthIn % 160 != 0) return -1;
      if (maxLen < lengthIn * 3) return -1;
      for (int i = 0; i < lengthIn; i += 160)
        WebRtcSpl_Resample16khzTo48khz(samplesIn + i, samplesOut + i * 3, s16_48(state1_), tmp_mem);
      outLen = lengthIn * 3;
      return 0;
    case kResamplerMode1To4:
      if (maxLen < lengthIn * 4) return -1;
      WebRtcSpl_UpsampleBy2(samplesIn, lengthIn, tmp, w32(state1_));
      WebRtcSpl_UpsampleBy2(tmp, lengthIn * 2, samplesOut, w32(state2_));
      outLen = lengthIn * 4;
      return 0;
    case kResamplerMode1To6:
      if (lengthIn % 80 != 0) return -1;
      if (maxLen < lengthIn * 6) return -1;
      WebRtcSpl_UpsampleBy2(samplesIn, lengthIn, tmp, w32(state1_));
      for (int i = 0; i < lengthIn * 2; i += 160)
        WebRtcSpl_Resample16khzTo48khz(tmp + i, samplesOut + i * 3, s16_48(state2_), tmp_mem);
      outLen = lengthIn * 6;
      return 0;
    case kResamplerMode1To12:
      if (lengthIn % 40 != 0) return -1;
      if (maxLen < lengthIn * 12) return -1;
      WebRtcSpl_UpsampleBy2(samplesIn, lengthIn, samplesOut, w32(state1_));
      WebRtcSpl_UpsampleBy2(samplesOut, lengthIn * 2, tmp, w32(state2_));
      for (int i = 0; i < lengthIn * 4; i += 160)
        WebRtcSpl_Resample16khzTo48khz(tmp + i, samplesOut + i * 3, s16_48(state3_), tmp_mem);
      outLen = lengthIn * 12;
      return 0;
    case kResamplerMode2To3:
      if (maxLen < lengthIn * 3 / 2) return -1;
      if (lengthIn % 160 != 0) return -1;
      qz_resample_32to48(samplesIn, static_cast<size_t>(lengthIn) / QZ_RESAMPLE_32TO48_BLOCK, samplesOut,
                         s16_48(state1_), w32(state2_), tmp_mem);
      outLen = lengthIn * 3 / 2;
      return 0;
    case kResamplerMode2To11:
      if (lengthIn % 80 != 0) return -1;
      if (maxLen < lengthIn * 11 / 2) return -1;
      WebRtcSpl_UpsampleBy2(samplesIn, lengthIn, tmp, w32(state1_));
      for (int i = 0; i < lengthIn * 2; i += 80)
        WebRtcSpl_Resample8khzTo22khz(tmp + i, samplesOut + i * 11 / 4,
                                      static_cast<WebRtcSpl_State8khzTo22khz *>(state2_), tmp_mem);
      outLen = lengthIn * 11 / 2;
      return 0;
    case kResamplerMode4To11:
      if (lengthIn % 80 != 0) return -1;
      if (maxLen < lengthIn * 11 / 4) return -1;
      for (int i = 0; i < lengthIn; i += 80)
        WebRtcSpl_Resample8khzTo22khz(samplesIn + i, samplesOut + i * 11 / 4,
                                      static_cast<WebRtcSpl_State8khzTo22khz *>(state1_), tmp_mem);
      outLen = lengthIn * 11 / 4;
      return 0;
    case kResamplerMode8To11:
      if (lengthIn % 160 != 0) return -1;
      if (maxLen < lengthIn * 11 / 8) return -1;
      for (int i = 0; i < lengthIn; i += 160)
        WebRtcSpl_Resample16khzTo22khz(samplesIn + i, samplesOut + i * 11 / 8,
                                       static_cast<WebRtcSpl_State16khzTo22khz *>(state1_), tmp_mem);
      outLen = lengthIn * 11 / 8;
      return 0;
    case kResamplerMode11To16:
      if (lengthIn % 110 != 0) return -1;
      if (maxLen < lengthIn * 16 / 11) return -1;
      WebRtcSpl_UpsampleBy2(samplesIn, lengthIn, tmp, w32(state1_));
      for (int i = 0; i < lengthIn * 2; i += 220)
        WebRtcSpl_Resample22khzTo16khz(tmp + i, samplesOut + (i / 220) * 160,
                                       static_cast<WebRtcSpl_State22khzTo16khz *>(state2_), tmp_mem);
      outLen = lengthIn * 16 / 11;
      return 0;
    case kResamplerMode11To32:
      if (lengthIn % 110 != 0) return -1;
      if (maxLen < lengthIn * 32 / 11) return -1;
      WebRtcSpl_UpsampleBy2(samplesIn, lengthIn, samplesOut, w32(state1_));
      for (int i = 0; i < lengthIn * 2; i += 220)
        WebRtcSpl_Resample22khzTo16khz(samplesOut + i, tmp + (i / 220) * 160,
                                       static_cast<WebRtcSpl_State22khzTo16khz *>(state2_), tmp_mem);
      WebRtcSpl_UpsampleBy2(tmp, lengthIn * 16 / 11, samplesOut, w32(state3_));
      outLen = lengthIn * 32 / 11;
      return 0;
    case kResamplerMode2To1:
      if (maxLen < lengthIn / 2) return -1;
      WebRtcSpl_DownsampleBy2(samplesIn, lengthIn, samplesOut, w32(state1_));
      outLen = lengthIn / 2;
      return 0;
    case kResamplerMode3To1:
      // One 10 ms block at 24 kHz goes through the half-length chain.
      if (lengthIn == 240) {
        if (maxLen < 80) return -1;
        quorvane__WebRtcSpl_Resample24khzTo8khz(samplesIn, samplesOut, s48_16(state1_), tmp_mem);
        outLen = 80;
        return 0;
      }
      if (lengthIn % 480 != 0) return -1;
      if (maxLen < lengthIn / 3) return -1;
      for (int i = 0; i < lengthIn; i += 480)
        WebRtcSpl_Resample48khzTo16khz(samplesIn + i, samplesOut + i / 3, s48_16(state1_), tmp_mem);
      outLen = lengthIn / 3;
      return 0;
    case kResamplerMode4To1:
      if (maxLen < lengthIn / 4) return -1;
      WebRtcSpl_DownsampleBy2(samplesIn, lengthIn, tmp, w32(state1_));
      WebRtcSpl_DownsampleBy2(tmp, lengthIn / 2, samplesOut, w32(state2_));
      outLen = lengthIn / 4;
      return 0;
    case kResamplerMode6To1:
      if (lengthIn % 480 != 0) return -1;
      if (maxLen < lengthIn / 6) return -1;
      for (int i = 0; i < lengthIn; i += 480)
        WebRtcSpl_Resample48khzTo16khz(samplesIn + i, tmp + i / 3, s48_16(state1_), tmp_mem);
      WebRtcSpl_DownsampleBy2(tmp, lengthIn / 3, samplesOut, w32(state2_));
      outLen = lengthIn / 6;
      return 0;
    case kResamplerMode12To1:
      if (lengthIn % 480 != 0) return -1;
      if (maxLen < lengthIn / 12) return -1;
      WebRtcSpl_DownsampleBy2(samplesIn, lengthIn, tmp, w32(state1_));
      for (int i = 0; i < lengthIn / 2; i += 480)
        WebRtcSpl_Resample48khzTo16khz(tmp + i, tmp_2 + i / 3, s48_16(state2_), tmp_mem);
      WebRtcSpl_DownsampleBy2(tmp_2, lengthIn / 6, samplesOut, w32(state3_));
      outLen = lengthIn / 12;
      return 0;
    case kResamplerMode3To2:
      if (maxLen < lengthIn * 2 / 3) return -1;
      if ((lengthIn * 2) % 480 != 0) return -1;
      qz_resample_48to32(samplesIn, static_cast<size_t>(lengthIn) / QZ_RESAMPLE_48TO32_BLOCK, samplesOut,
                         w32(state1_), s48_16(state2_), tmp_mem);
      outLen = lengthIn * 2 / 3;
      return 0;
    case kResamplerMode11To2:
      if (lengthIn % 220 != 0) return -1;
      if (maxLen < lengthIn * 2 / 11) return -1;
      for (int i = 0; i < lengthIn; i += 220)
        WebRtcSpl_Resample22khzTo8khz(samplesIn + i, tmp + i * 4 / 11,
                                      static_cast<WebRtcSpl_State22khzTo8khz *>(state1_), tmp_mem);
      WebRtcSpl_DownsampleBy2(tmp, lengthIn * 4 / 11, samplesOut, w32(state2_));
      outLen = lengthIn * 2 / 11;
      return 0;
    case kResamplerMode11To4:
      if (lengthIn % 220 != 0) return -1;
      if (maxLen < lengthIn * 4 / 11) return -1;
      for (int i = 0; i < lengthIn; i += 220)
        WebRtcSpl_Resample22khzTo8khz(samplesIn + i, samplesOut + i * 4 / 11,
                                      static_cast<WebRtcSpl_State22khzTo8khz *>(state1_), tmp_mem);
      outLen = lengthIn * 4 / 11;
      return 0;
    case kResamplerMode11To8:
      if (lengthIn % 220 != 0) return -1;
      if (maxLen < lengthIn * 8 / 11) return -1;
      for (int i = 0; i < lengthIn; i += 220)
        WebRtcSpl_Resample22khzTo16khz(samplesIn + i, samplesOut + i * 8 / 11,
                                       static_cast<WebRtcSpl_State22khzTo16khz *>(state1_), tmp_mem);
      outLen = lengthIn * 8 / 11;
      return 0;
  }
  return -1;
}

int Resampler::Insert(const int16_t *samplesIn, int lengthIn) {
  if (my_type_ != kResamplerAsynchronous || lengthIn < 0 || my_in_frequency_khz_ <= 0) return -1;
  const size_t block = static_cast<size_t>(my_in_frequency_khz_) * 10;
  const size_t held = in_buffer_size_ + static_cast<size_t>(lengthIn);
  if (!in_buffer_.Reserve(held)) return -1;
  memcpy(in_buffer_.data() + in_buffer_size_, samplesIn, static_cast<size_t>(lengthIn) * sizeof(int16_t));
  in_buffer_size_ = held;

  const size_t whole = in_buffer_size_ / block * block;
  if (whole == 0) return 0;
  // Output of the whole blocks, rounded up for ratios whose product is not
  // a whole number of samples.
  const size_t produced = whole * static_cast<size_t>(my_out_frequency_khz_) / my_in_frequency_khz_ + 1;
  if (!out_buffer_.Reserve(out_buffer_size_ + produced)) return -1;
  int len_out = 0;
  if (PushMono(in_buffer_.data(), static_cast<int>(whole), out_buffer_.data() + out_buffer_size_,
               static_cast<int>(produced), len_out) != 0)
    return -1;
  out_buffer_size_ += static_cast<size_t>(len_out);
  memmove(in_buffer_.data(), in_buffer_.data() + whole, (in_buffer_size_ - whole) * sizeof(int16_t));
  in_buffer_size_ -= whole;
  return 0;
}

int Resampler::Pull(int16_t *samplesOut, int desiredLen, int &outLen) {
  if (my_type_ != kResamplerAsynchronous || desiredLen < 0) return -1;
  const size_t want = static_cast<size_t>(desiredLen);
  if (want > out_buffer_size_) return -1;
  memcpy(samplesOut, out_buffer_.data(), want * sizeof(int16_t));
  memmove(out_buffer_.data(), out_buffer_.data() + want, (out_buffer_size_ - want) * sizeof(int16_t));
  out_buffer_size_ -= want;
  outLen = desiredLen;
  return 0;
}

}  // namespace quorvane__webrtc
