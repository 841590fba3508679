#pragma once
// libavcodec's calls that the AAC decoder makes, loaded at its first use:
// the library and the hundred libraries it brings cost a process about
// 16 MB resident, which a client that never receives AAC should not hold.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

struct aac_avcodec {
  decltype(&::avcodec_find_decoder) avcodec_find_decoder;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
  decltype(&::avcodec_open2) avcodec_open2;
  decltype(&::avcodec_free_context) avcodec_free_context;
  decltype(&::avcodec_send_packet) avcodec_send_packet;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame;
  decltype(&::avcodec_default_get_buffer2) avcodec_default_get_buffer2;
  decltype(&::av_packet_alloc) av_packet_alloc;
  decltype(&::av_packet_free) av_packet_free;
  decltype(&::av_frame_alloc) av_frame_alloc;
  decltype(&::av_frame_free) av_frame_free;
  decltype(&::av_frame_unref) av_frame_unref;
  decltype(&::av_mallocz) av_mallocz;
  decltype(&::av_buffer_alloc) av_buffer_alloc;
  decltype(&::av_buffer_ref) av_buffer_ref;
  decltype(&::av_buffer_is_writable) av_buffer_is_writable;
  decltype(&::av_buffer_unref) av_buffer_unref;
  decltype(&::av_strerror) av_strerror;
};

// The calls, loaded once for the process (the first call loads, from any
// thread); null, with the reason logged, where the libraries the build
// was made against cannot be loaded.
const aac_avcodec *aac_avcodec_calls();
