/*
 * Looks up the libavcodec and libavutil functions by name at run time and gathers them in one
 * table of pointers. aac_avcodec_calls() runs load() once and keeps what it returned, so a failure
 * stays null for the rest of the process and is not tried again.
 */
#include "codecs/audio/aac/aac_avcodec.h"

#include <dlfcn.h>

#include "base/qzc/debug/debug.h"

namespace {

// The major versions the headers describe: a library of another major
// version has another layout.
const char *const avcodec_file = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
// AV_STRINGIFY expands the macro before quoting it, so a major version of 58 gives
// libavutil.so.58.
const char *const avutil_file = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

// Call is deduced from the table's field, so the pointer takes the type the header declares for
// that function.
template <typename Call>
bool bind(void *library, const char *name, Call *call) {
  *call = reinterpret_cast<Call>(dlsym(library, name));
  if (*call == nullptr) QZ_ERROR(DEBUG_AUDIO, "AAC decoder: %s has no %s", avcodec_file, name);
  return *call != nullptr;
}

const aac_avcodec *load() {
  // Kept loaded for the process: decoders come and go with calls.
  void *codec = dlopen(avcodec_file, RTLD_NOW | RTLD_LOCAL);
  // Tried only once libavcodec is open, so the dlerror() below describes whichever open failed.
  void *util = codec ? dlopen(avutil_file, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (codec == nullptr || util == nullptr) {
    QZ_ERROR(DEBUG_AUDIO, "AAC decoder: cannot load libavcodec: %s", dlerror());
    return nullptr;
  }
  static aac_avcodec calls;
  // Filled apart from the static table, which is written only when every name was found; the chain
  // stops at the first missing one, so one name is logged.
  aac_avcodec c{};
  const bool bound =
      bind(codec, "avcodec_find_decoder", &c.avcodec_find_decoder) &&
      bind(codec, "avcodec_alloc_context3", &c.avcodec_alloc_context3) &&
      bind(codec, "avcodec_open2", &c.avcodec_open2) && bind(codec, "avcodec_free_context", &c.avcodec_free_context) &&
      bind(codec, "avcodec_send_packet", &c.avcodec_send_packet) &&
      bind(codec, "avcodec_receive_frame", &c.avcodec_receive_frame) &&
      bind(codec, "avcodec_default_get_buffer2", &c.avcodec_default_get_buffer2) &&
      bind(codec, "av_packet_alloc", &c.av_packet_alloc) && bind(codec, "av_packet_free", &c.av_packet_free) &&
      bind(util, "av_frame_alloc", &c.av_frame_alloc) && bind(util, "av_frame_free", &c.av_frame_free) &&
      bind(util, "av_frame_unref", &c.av_frame_unref) && bind(util, "av_mallocz", &c.av_mallocz) &&
      bind(util, "av_buffer_alloc", &c.av_buffer_alloc) && bind(util, "av_buffer_ref", &c.av_buffer_ref) &&
      bind(util, "av_buffer_is_writable", &c.av_buffer_is_writable) &&
      bind(util, "av_buffer_unref", &c.av_buffer_unref) &&
      bind(util, "av_strerror", &c.av_strerror);
  if (!bound) return nullptr;
  calls = c;
  return &calls;
}

}  // namespace

const aac_avcodec *aac_avcodec_calls() {
  static const aac_avcodec *const loaded = load();
  return loaded;
}
