// Finding cameras: every /dev/video node that captures and streams, classed
// and given its best mode under the bit-rate budget.

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/qzc/debug/debug.h"
#include "codecs/io/desktop/v4l2_camera.h"
#include "codecs/io/desktop/v4l2_system.h"

namespace {

// MAX_NODES sizes both a walk's node list and the table of held nodes. MAX_ENUM bounds each
// enumeration, so a driver that never reports the end cannot keep a loop running.
enum : int { MAX_NODES = 64, MAX_ENUM = 64 };

// Both JPEG codes map to one format. An unknown code is logged as its four characters, lowest byte
// first, which is the order V4L2 packs them in.
uint32_t format_of(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV: return IMAGE_FORMAT_YUYV;
    case V4L2_PIX_FMT_UYVY: return IMAGE_FORMAT_UYVY;
    case V4L2_PIX_FMT_RGB24: return IMAGE_FORMAT_RGB;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return IMAGE_FORMAT_JPEG;
    default:
      QZ_INFO(DEBUG_IO, "Unknown pixel format %c%c%c%c", static_cast<char>(fourcc & 0xFF),
              static_cast<char>((fourcc >> 8) & 0xFF), static_cast<char>((fourcc >> 16) & 0xFF),
              static_cast<char>((fourcc >> 24) & 0xFF));
      return IMAGE_FORMAT_UNKNOWN;
  }
}

int xioctl(int fd, unsigned long request, void *arg) {
  return v4l2_system->ioctl(fd, request, arg);
}

// The nodes this process's own captures stream from, with how many hold each.
struct held_node {
  char node[64];
  int holders;
};
// Guards held, which v4l2_hold_node changes while probe may be reading it through held_here.
std::mutex held_lock;
// A slot with holders at 0 is free and may still carry an old name, so lookups test holders before
// comparing.
held_node held[MAX_NODES];

bool held_here(const char *node) {
  std::lock_guard<std::mutex> g(held_lock);
  for (const held_node &h : held)
    if (h.holders > 0 && strcmp(h.node, node) == 0) return true;
  return false;
}

// Returns the highest frame rate for one format and size, or 0 when the driver names no usable
// interval; probe then marks a mode with rate 0 unusable.
uint32_t best_fps(int fd, uint32_t fourcc, uint32_t w, uint32_t h) {
  uint32_t best = 0;
  for (uint32_t i = 0; i < MAX_ENUM; i++) {
    v4l2_frmivalenum iv{};
    iv.index = i;
    iv.pixel_format = fourcc;
    iv.width = w;
    iv.height = h;
    if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) break;
    // An interval is the time per frame, so the smallest one of a stepwise range is the fastest
    // rate.
    const v4l2_fract f = iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? iv.discrete : iv.stepwise.min;
    if (f.numerator == 0) continue;
    // Rounds to the nearest whole rate: an interval of 1001/30000 gives (30000 + 500) / 1001 = 30.
    // A zero numerator was skipped above because it would divide by zero here.
    const uint32_t fps = (f.denominator + f.numerator / 2) / f.numerator;
    if (fps > best) best = fps;
    // A range is described completely by its first entry, so there is nothing more to ask for.
    if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  return best;
}

// Offers every (format, size) of the device to the selector; the chosen
// mode's fourcc comes back in *chosen.
uint32_t offer_modes(int fd, camera_mode_selector_t *s, uint32_t *chosen) {
  // The formats are read through once before any mode is offered, because the selector has to know
  // which format it may accept before its first update.
  bool has_yuyv = false;
  for (uint32_t i = 0; i < MAX_ENUM; i++) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) break;
    has_yuyv |= d.pixelformat == V4L2_PIX_FMT_YUYV;
  }
  // YUYV when offered, else RGB24: the two layouts frames are converted from.
  camera_mode_selector_set_only_allow_format(s, has_yuyv ? IMAGE_FORMAT_YUYV : IMAGE_FORMAT_RGB);
  // Nothing here decodes MJPEG.
  camera_mode_selector_set_jpeg_allowed(s, false);
  // Numbers the offered modes across all formats and doubles as the selector's index. It also
  // counts formats the selector may turn down, so a nonzero result does not prove that *chosen was
  // written.
  uint32_t count = 0;
  for (uint32_t i = 0; i < MAX_ENUM; i++) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) break;
    const uint32_t format = format_of(d.pixelformat);
    for (uint32_t k = 0; k < MAX_ENUM; k++) {
      v4l2_frmsizeenum fs{};
      fs.index = k;
      fs.pixel_format = d.pixelformat;
      if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) < 0) break;
      const bool discrete = fs.type == V4L2_FRMSIZE_TYPE_DISCRETE;
      // For a stepwise range only the largest size is offered, and the loop ends after it.
      const uint32_t w = discrete ? fs.discrete.width : fs.stepwise.max_width;
      const uint32_t h = discrete ? fs.discrete.height : fs.stepwise.max_height;
      camera_mode_t m{w, h, best_fps(fd, d.pixelformat, w, h), format, nullptr, nullptr};
      // The mode won only if the update moved best_index to this very count; comparing with the
      // earlier value tells a new win from an old one.
      const int before = s->best_index;
      camera_mode_selector_update(s, static_cast<int>(count), &m);
      if (s->best_index != before && s->best_index == static_cast<int>(count))
        *chosen = d.pixelformat;
      count++;
      if (!discrete) break;
    }
  }
  return count;
}

// The source may fill all max bytes without a terminator, hence strnlen. Longer text is cut, and
// dst must have room for IO_DEVICE_TEXT_SIZE bytes.
void copy_text(char *dst, const void *src, size_t max) {
  const size_t n = strnlen(static_cast<const char *>(src), max);
  const size_t k = n < IO_DEVICE_TEXT_SIZE ? n : IO_DEVICE_TEXT_SIZE - 1;
  memcpy(dst, src, k);
  dst[k] = '\0';
}

// Reads one node; false when it is no capture device at all.
bool probe(const char *node, int kbps, v4l2_found_t *out) {
  // Later steps rely on the zeros: flags start false, and an empty model means that no USB ids
  // were found.
  memset(out, 0, sizeof *out);
  snprintf(out->node, sizeof out->node, "%s", node);
  char path[80];
  snprintf(path, sizeof path, "/dev/%s", node);
  camera_device_t &cam = out->camera;
  camera_capability_t &caps = cam.caps;
  const int fd = v4l2_system->open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0 && errno != EBUSY) return false;
  if (fd < 0) {
    // Held by another program: still listed by node so it can be named.
    snprintf(cam.name, sizeof cam.name, "%s", node);
    QZ_WARN(DEBUG_IO, "Camera in use by another application");
    caps.in_use = true;
    return true;
  }
  v4l2_capability cap{};
  const bool ok = xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
  // capabilities covers the whole device, device_caps just the opened node. Where the driver gives
  // the latter it decides, so a camera's metadata node is not taken for a capture node.
  const uint32_t dc = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!ok || !(dc & V4L2_CAP_VIDEO_CAPTURE) || !(dc & V4L2_CAP_STREAMING)) {
    v4l2_system->close(fd);
    return false;
  }
  copy_text(cam.name, cap.card, sizeof cap.card);
  // Asking for no buffers fails with EBUSY while another program streams.
  // The driver answers alike for a stream of this process, which is ours
  // to use: a list read during a call or preview still names its camera.
  v4l2_requestbuffers none{};
  none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  none.memory = V4L2_MEMORY_MMAP;
  // held_here comes first, so the request is not even sent for a node this process streams from.
  // Failures other than EBUSY do not mark the camera.
  if (!held_here(node) && xioctl(fd, VIDIOC_REQBUFS, &none) < 0 && errno == EBUSY) {
    QZ_WARN(DEBUG_IO, "Camera in use by another application");
    caps.in_use = true;
  }
  copy_text(cam.id, cap.bus_info, sizeof cap.bus_info);
  char vid_text[16] = "", pid_text[16] = "";
  if (v4l2_system->read_usb_attribute(node, "idVendor", vid_text, sizeof vid_text) &&
      v4l2_system->read_usb_attribute(node, "idProduct", pid_text, sizeof pid_text)) {
    char *end_v = nullptr, *end_p = nullptr;
    // The attributes are hexadecimal text while the model string is decimal: "046d" and "082d"
    // become 1133 and 2093. An end pointer still at the start means there were no digits.
    const unsigned long vid = strtoul(vid_text, &end_v, 16), pid = strtoul(pid_text, &end_p, 16);
    if (end_v != vid_text && end_p != pid_text && vid <= 0xFFFF && pid <= 0xFFFF)
      snprintf(cam.model, sizeof cam.model, "UVC Camera VendorID_%lu ProductID_%lu", vid, pid);
  }
  if (cam.model[0] == '\0') copy_text(cam.model, cap.driver, sizeof cap.driver);
  QZ_INFO(DEBUG_IO, "Camera found: '%s' '%s' '%s' ", cam.name, cam.model, cam.id);
  QZ_INFO(DEBUG_IO, "Camera name: %s", cam.name);
  uint32_t vid = 0, pid = 0;
  if (camera_guess_usb_vid_pid_from_string(cam.model, &vid, &pid) != 0)
    QZ_INFO(DEBUG_IO, "Failed to get USB VID and PID");
  else
    QZ_INFO(DEBUG_IO, "Capture device USB VID=%d PID=%d", static_cast<int>(vid),
            static_cast<int>(pid));
  if (camera_is_integrated(cam.name, cam.model)) {
    QZ_WARN(DEBUG_IO, "Camera is integrated");
    caps.integrated = true;
  }
  if (camera_is_blacklisted(cam.name, cam.model)) {
    QZ_WARN(DEBUG_IO, "Camera is blacklisted");
    caps.blacklisted = true;
  }
  if (camera_is_preferred(cam.name, cam.model)) {
    QZ_WARN(DEBUG_IO, "Camera is preferred");
    caps.preferred = true;
  }
  camera_mode_selector_t s;
  camera_mode_selector_init(&s, kbps, true, "v4l2", cam.name, cam.model);
  caps.mode_count = offer_modes(fd, &s, &out->pixelformat);
  v4l2_system->close(fd);
  if (caps.mode_count == 0) {
    QZ_WARN(DEBUG_IO, "Camera has no modes available");
    caps.unusable = true;
  }
  camera_mode_selector_done(&s);
  caps.mode = s.best;
  if (caps.mode.width == 0 || caps.mode.height == 0 || caps.mode.fps == 0) {
    QZ_WARN(DEBUG_IO, "Camera mode is invalid");
    caps.unusable = true;
  }
  // Computed last, once the flags above are settled. An unusable camera still returns true, so
  // that a search by id can find it.
  caps.usable = !caps.unusable && !caps.blacklisted && !caps.excessive && !caps.in_use;
  return true;
}

// Works in two ways. With only_id, the first camera with that id is copied to *match and the
// result is -1, whatever its flags, so the caller must judge them. Without it, usable cameras go
// to each until that returns false, and the result counts the devices probed, usable or not.
int walk(int kbps, const char *only_id, v4l2_each_camera each, void *user, v4l2_found_t *match) {
  char (*local)[64] = static_cast<char (*)[64]>(malloc(MAX_NODES * 64));
  if (local == nullptr) return 0;
  const int n = v4l2_system->list_nodes(local, MAX_NODES);
  int seen = 0;
  v4l2_found_t *found = static_cast<v4l2_found_t *>(malloc(sizeof(v4l2_found_t)));
  for (int i = 0; found != nullptr && i < n; i++) {
    if (!probe(local[i], kbps, found)) continue;
    camera_log_device(seen++, &found->camera);
    if (only_id != nullptr) {
      if (strcmp(found->camera.id, only_id) == 0) {
        *match = *found;
        seen = -1;
        break;
      }
      continue;
    }
    if (found->camera.caps.usable && !each(found, user)) break;
  }
  free(found);
  free(local);
  return seen;
}

}  // namespace

// Holds are counted per node, so each hold needs its own release. Releasing a node that is not in
// the table does nothing.
void v4l2_hold_node(const char *node, bool hold) {
  std::lock_guard<std::mutex> g(held_lock);
  held_node *free_slot = nullptr;
  for (held_node &h : held) {
    if (h.holders > 0 && strcmp(h.node, node) == 0) {
      h.holders += hold ? 1 : -1;
      return;
    }
    // The first free slot is only remembered, since the node may still turn up in a later slot and
    // must not be entered twice.
    if (h.holders == 0 && free_slot == nullptr) free_slot = &h;
  }
  if (!hold || free_slot == nullptr) return;
  snprintf(free_slot->node, sizeof free_slot->node, "%s", node);
  free_slot->holders = 1;
}

int v4l2_walk_cameras(int kbps, v4l2_each_camera each, void *user) {
  return walk(kbps, nullptr, each, user, nullptr);
}

// Only a match makes walk return a negative number; otherwise *out is left as it was.
bool v4l2_find_camera(int kbps, const char *id, v4l2_found_t *out) {
  return walk(kbps, id, nullptr, nullptr, out) < 0;
}

void v4l2_list_cameras(int kbps, device_list_t *out) {
  camera_list_t *list = static_cast<camera_list_t *>(calloc(1, sizeof(camera_list_t)));
  if (list == nullptr) {
    memset(out, 0, sizeof *out);
    return;
  }
  // The first camera starts as preferred because calloc left that index at 0, and a later one
  // replaces it only when the comparator ranks it higher. Returning false once CAMERA_MAX entries
  // are stored ends the walk before the array would overflow.
  const int found = v4l2_walk_cameras(
      kbps,
      [](const v4l2_found_t *f, void *user) {
        auto *l = static_cast<camera_list_t *>(user);
        l->cameras[l->count] = f->camera;
        if (l->count > 0 && camera_capability_less_than_comparator(
                                &l->cameras[l->preferred].caps, &f->camera.caps))
          l->preferred = l->count;
        return ++l->count < CAMERA_MAX;
      },
      list);
  QZ_INFO(DEBUG_IO, "Found %d cameras", found);
  camera_list_to_device_selection(list, out);
  free(list);
}
