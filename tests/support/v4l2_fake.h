/*
 * Lets camera code run against in-memory cameras by swapping the function table it calls the
 * driver through. While a v4l2_fake lives, v4l2_system points at its static functions, which reach
 * the instance through current() and work on its cams under one mutex. An open maps a handle to a
 * camera, and ioctl_f then needs the kernel's order: the format fixes the size, REQBUFS allocates
 * buffers of that size, QBUF queues them and STREAMON starts delivery. DQBUF paints the picture
 * straight into the memory mmap_f handed out, so frames are produced by the reader's calls and not
 * by a thread.
 */
#pragma once
// A fake V4L2 driver behind the camera back end's seam: cameras with their
// formats, mmap buffers filled with a pattern per frame, and faults
// (error-flagged or short buffers, unplugging by ENODEV or POLLERR, a
// camera held by another program). As in the kernel, the file handle that
// asked for buffers owns the camera's stream: another handle opened beside
// it (a listing) is refused the stream's requests with EBUSY, and closing
// it leaves the stream alone.

#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codecs/io/desktop/v4l2_system.h"

struct fake_mode {
  uint32_t fourcc, width, height, fps;
};

// Tests set the faults and modes; the fields from width on, except paced, are the driver's state,
// written by ioctl_f and close_f. A negative vid makes usb_f report no USB identity.
struct fake_camera {
  std::string node, card, bus;
  int vid = -1, pid = -1;
  std::vector<fake_mode> modes;
  bool busy_open = false;    // open fails with EBUSY
  bool busy_stream = false;  // another program streams: REQBUFS fails with EBUSY
  // Frame numbers as counted by frames, starting at 0.
  std::set<int> error_frames, short_frames;
  // Negative means the loss never comes. With enodev_after = 2, frames 0 and 1 are delivered and
  // the third dequeue fails.
  int enodev_after = -1, pollerr_after = -1;  // frames delivered before the loss
  uint32_t force_width = 0, force_height = 0;   // a driver that gives another size
  // Another picture than fake_fill's for frame n (bytes, bytes per line, n).
  std::function<void(uint8_t *, size_t, uint32_t, int)> fill;
  // Buffers at the driver's size; the picture is cut to 1280x720 later.
  uint32_t width = 0, height = 0, fourcc = 0, bpl = 0;
  // mmap_f gives out raw pointers into these vectors, so they must not be resized while a reader
  // still uses its mappings.
  std::vector<std::vector<uint8_t>> buffers;
  // Indices of the buffers waiting to be filled, oldest first.
  std::vector<int> queue;
  bool streaming = false;
  int owner = -1;  // the file handle holding the buffers, -1 for none
  // Neither STREAMON nor REQBUFS resets this, so numbering, and the fault settings that depend on
  // it, run on across restarts of the stream.
  int frames = 0;
  bool unplugged = false;
  // Frames no faster than the chosen mode's rate, as a camera gives them;
  // unpaced, a frame is ready whenever a buffer is queued.
  bool paced = false;
  std::chrono::steady_clock::time_point next_frame;
};

// Formats other than RGB24 count as two bytes a pixel: a line of 1280 pixels is 3840 bytes in
// RGB24 and 2560 otherwise.
inline uint32_t fake_bytes_per_pixel(uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_RGB24 ? 3 : 2; }

// The bytes of frame `n` of a picture with these sizes.
inline void fake_fill(uint8_t *p, size_t bytes, uint32_t bpl, int n) {
  for (size_t i = 0; i < bytes; i++)
    p[i] = static_cast<uint8_t>(i % bpl * 7 + i / bpl * 3 + static_cast<size_t>(n) * 13);
}

struct v4l2_fake {
  std::mutex lock;
  std::vector<fake_camera> cams;
  std::map<int, int> fds;  // fd -> camera
  // Handles count up and are not reused, so a closed one stays unknown and later requests on it
  // get EBADF.
  int next_fd = 1000;
  std::function<void()> on_list;
  int last_frame = -1;  // last frame dequeued (read on the capture thread)
  std::chrono::steady_clock::time_point dequeued_at;  // when it was handed out
  // Counts attempts, including failed ones and those on metadata nodes.
  int opens = 0;

  // The driver table holds plain functions with no context argument, so the instance has to be
  // found through a static pointer. It allows one fake at a time.
  static v4l2_fake *&current() {
    static v4l2_fake *f = nullptr;
    return f;
  }
  v4l2_fake() {
    current() = this;
    v4l2_system = &table();
  }
  // After this f() has nothing to refer to, so threads that call the driver must have stopped
  // before the fake goes.
  ~v4l2_fake() {
    v4l2_system = &v4l2_kernel;
    current() = nullptr;
  }
  v4l2_fake(const v4l2_fake &) = delete;
  v4l2_fake &operator=(const v4l2_fake &) = delete;

  // The returned reference holds until the next add, which may move the cameras in memory.
  fake_camera &add(const std::string &card, std::vector<fake_mode> modes, int vid = 0x1234,
                   int pid = 0x5678) {
    std::lock_guard<std::mutex> g(lock);
    fake_camera c;
    // Cameras get even numbers: video0, video2, video4. A metadata node appends "1" (video01,
    // video21), and since no even number ends in 1 the two kinds of name never clash.
    c.node = "video" + std::to_string(cams.size() * 2);
    c.card = card;
    c.bus = "usb-0000:00:14.0-" + std::to_string(cams.size() + 1);
    c.vid = vid;
    c.pid = pid;
    c.modes = std::move(modes);
    cams.push_back(c);
    return cams.back();
  }
  // The camera keeps its place in cams, so the indices stored in fds stay right and a handle
  // opened before works again once gone is false. Meanwhile it is left out of listings, opening it
  // gives ENOENT and its ioctls give ENODEV.
  void unplug(size_t i, bool gone) {
    std::lock_guard<std::mutex> g(lock);
    cams[i].unplugged = gone;
  }

 private:
  static const v4l2_system_t &table() {
    static const v4l2_system_t t = {list_nodes, open_f, close_f, ioctl_f,
                                    mmap_f,     munmap_f, poll_f, usb_f};
    return t;
  }
  static v4l2_fake &f() { return *current(); }

  static int list_nodes(char (*names)[64], int max) {
    // Called before the lock is taken, so the callback may itself call add or unplug.
    if (f().on_list) f().on_list();
    std::lock_guard<std::mutex> g(f().lock);
    int n = 0;
    for (const auto &c : f().cams) {
      if (n >= max) break;
      if (c.unplugged) continue;
      snprintf(names[n++], 64, "%s", c.node.c_str());
      // Metadata nodes sit beside every camera and capture nothing.
      if (n < max) snprintf(names[n++], 64, "%s1", c.node.c_str());
    }
    return n;
  }
  static int open_f(const char *path, int) {
    std::lock_guard<std::mutex> g(f().lock);
    f().opens++;
    for (size_t i = 0; i < f().cams.size(); i++) {
      const fake_camera &c = f().cams[i];
      const bool meta = std::string(path) == "/dev/" + c.node + "1";
      if (std::string(path) != "/dev/" + c.node && !meta) continue;
      if (c.unplugged) break;
      if (c.busy_open && !meta) {
        errno = EBUSY;
        return -1;
      }
      const int fd = f().next_fd++;
      // Metadata handles are stored as negative numbers so that one sign test tells them apart:
      // camera 0 gives -1, camera 2 gives -3.
      f().fds[fd] = meta ? -1 - static_cast<int>(i) : static_cast<int>(i);
      return fd;
    }
    errno = ENOENT;
    return -1;
  }
  static int close_f(int fd) {
    std::lock_guard<std::mutex> g(f().lock);
    auto it = f().fds.find(fd);
    if (it == f().fds.end()) return -1;
    if (it->second >= 0) {
      fake_camera &c = f().cams[static_cast<size_t>(it->second)];
      // Only the owner's close ends the stream. The buffers are kept, so mapped pointers stay
      // readable until the next REQBUFS.
      if (c.owner == fd) {
        c.streaming = false;
        c.queue.clear();
        c.owner = -1;
      }
    }
    f().fds.erase(it);
    return 0;
  }
  static int fail(int e) {
    errno = e;
    return -1;
  }
  static int ioctl_f(int fd, unsigned long request, void *arg) {
    std::unique_lock<std::mutex> g(f().lock);
    auto it = f().fds.find(fd);
    if (it == f().fds.end()) return fail(EBADF);
    if (it->second < 0) {  // metadata node
      if (request != VIDIOC_QUERYCAP) return fail(ENOTTY);
      auto *cap = static_cast<v4l2_capability *>(arg);
      memset(cap, 0, sizeof *cap);
      cap->capabilities = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
      cap->device_caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
      return 0;
    }
    fake_camera &c = f().cams[static_cast<size_t>(it->second)];
    if (c.unplugged) return fail(ENODEV);
    const bool stream_request = request == VIDIOC_S_FMT || request == VIDIOC_REQBUFS || request == VIDIOC_QUERYBUF ||
                                request == VIDIOC_QBUF || request == VIDIOC_DQBUF || request == VIDIOC_STREAMON ||
                                request == VIDIOC_STREAMOFF;
    // Passes when nobody owns the stream or the caller does. Enumeration and QUERYCAP are not in
    // the list above, so a second handle can still read the camera's modes.
    if (stream_request && c.owner >= 0 && c.owner != fd) return fail(EBUSY);
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto *cap = static_cast<v4l2_capability *>(arg);
        memset(cap, 0, sizeof *cap);
        snprintf(reinterpret_cast<char *>(cap->driver), sizeof cap->driver, "uvcvideo");
        snprintf(reinterpret_cast<char *>(cap->card), sizeof cap->card, "%s", c.card.c_str());
        snprintf(reinterpret_cast<char *>(cap->bus_info), sizeof cap->bus_info, "%s", c.bus.c_str());
        cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto *d = static_cast<v4l2_fmtdesc *>(arg);
        // Each format is listed once, in order of first appearance; EINVAL past the last one tells
        // the caller to stop.
        std::vector<uint32_t> seen;
        for (const auto &m : c.modes)
          if (std::find(seen.begin(), seen.end(), m.fourcc) == seen.end()) seen.push_back(m.fourcc);
        if (d->index >= seen.size()) return fail(EINVAL);
        d->pixelformat = seen[d->index];
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto *s = static_cast<v4l2_frmsizeenum *>(arg);
        uint32_t k = 0;
        for (const auto &m : c.modes)
          if (m.fourcc == s->pixel_format && k++ == s->index) {
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete = {m.width, m.height};
            return 0;
          }
        return fail(EINVAL);
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto *s = static_cast<v4l2_frmivalenum *>(arg);
        if (s->index != 0) return fail(EINVAL);
        for (const auto &m : c.modes)
          if (m.fourcc == s->pixel_format && m.width == s->width && m.height == s->height) {
            s->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            // An interval is the time per frame in seconds, hence 1/fps.
            s->discrete = {1, m.fps};
            return 0;
          }
        return fail(EINVAL);
      }
      case VIDIOC_S_FMT: {
        if (c.busy_stream) return fail(EBUSY);
        auto *fm = static_cast<v4l2_format *>(arg);
        // The asked size is accepted even if no mode has it, and the size in force is written back
        // for the caller to read. 1280x720 at two bytes a pixel gives 2560 bytes a line and
        // 1843200 in all.
        c.width = c.force_width ? c.force_width : fm->fmt.pix.width;
        c.height = c.force_height ? c.force_height : fm->fmt.pix.height;
        fm->fmt.pix.width = c.width;
        fm->fmt.pix.height = c.height;
        c.fourcc = fm->fmt.pix.pixelformat;
        c.bpl = c.width * fake_bytes_per_pixel(c.fourcc);
        fm->fmt.pix.bytesperline = c.bpl;
        fm->fmt.pix.sizeimage = c.bpl * c.height;
        return 0;
      }
      case VIDIOC_S_PARM: return 0;
      case VIDIOC_REQBUFS: {
        auto *rb = static_cast<v4l2_requestbuffers *>(arg);
        if (c.busy_stream) return fail(EBUSY);
        // Replaces the old buffers, which ends the validity of pointers mapped to them. A count of
        // 0 frees them and gives up ownership.
        c.buffers.assign(rb->count, std::vector<uint8_t>(size_t{c.bpl} * c.height));
        c.queue.clear();
        c.streaming = false;
        c.owner = rb->count > 0 ? fd : -1;
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (b->index >= c.buffers.size()) return fail(EINVAL);
        b->length = static_cast<uint32_t>(c.buffers[b->index].size());
        // Not a real distance but a token that mmap_f divides by 4096 again: buffer 3 is 12288.
        b->m.offset = b->index * 4096u;
        return 0;
      }
      case VIDIOC_QBUF: c.queue.push_back(static_cast<int>(static_cast<v4l2_buffer *>(arg)->index)); return 0;
      case VIDIOC_STREAMON: c.streaming = true; c.next_frame = std::chrono::steady_clock::now(); return 0;
      case VIDIOC_STREAMOFF: c.streaming = false; c.queue.clear(); return 0;
      case VIDIOC_DQBUF: {
        // Tested before the queue and the pacing, so the loss is reported even with no buffer
        // queued.
        if (c.enodev_after >= 0 && c.frames >= c.enodev_after) return fail(ENODEV);
        if (!c.streaming || c.queue.empty() || !frame_due(c)) return fail(EAGAIN);
        // Counting from the due time keeps the rate steady when a reader is slightly late; the
        // lower bound of now stops a burst of overdue frames after a long pause.
        if (c.paced) c.next_frame = std::max(c.next_frame + frame_period(c), std::chrono::steady_clock::now());
        auto *b = static_cast<v4l2_buffer *>(arg);
        const int index = c.queue.front();
        c.queue.erase(c.queue.begin());
        const int n = c.frames++;
        std::vector<uint8_t> &buf = c.buffers[static_cast<size_t>(index)];
        // Runs with the lock held, so a test's fill must not call add or unplug, which would
        // deadlock.
        if (c.fill)
          c.fill(buf.data(), buf.size(), c.bpl, n);
        else
          fake_fill(buf.data(), buf.size(), c.bpl, n);
        b->index = static_cast<uint32_t>(index);
        b->bytesused = static_cast<uint32_t>(buf.size()) - (c.short_frames.count(n) ? 1 : 0);
        b->flags = c.error_frames.count(n) ? V4L2_BUF_FLAG_ERROR : 0;
        f().last_frame = n;
        f().dequeued_at = std::chrono::steady_clock::now();
        return 0;
      }
      default: return fail(ENOTTY);
    }
  }
  static void *mmap_f(size_t length, int fd, long offset) {
    std::lock_guard<std::mutex> g(f().lock);
    auto it = f().fds.find(fd);
    if (it == f().fds.end() || it->second < 0) return nullptr;
    fake_camera &c = f().cams[static_cast<size_t>(it->second)];
    const size_t index = static_cast<size_t>(offset) / 4096;
    if (index >= c.buffers.size() || c.buffers[index].size() != length) return nullptr;
    return c.buffers[index].data();
  }
  static int munmap_f(void *, size_t) { return 0; }
  static std::chrono::steady_clock::duration frame_period(const fake_camera &c) {
    for (const fake_mode &m : c.modes)
      if (m.fourcc == c.fourcc && m.width == c.width && m.height == c.height && m.fps)
        return std::chrono::microseconds(1000000 / m.fps);
    // Reached when a forced size matches no mode, or the mode's fps is 0.
    return std::chrono::microseconds(1000000 / 30);
  }
  static bool frame_due(const fake_camera &c) { return !c.paced || std::chrono::steady_clock::now() >= c.next_frame; }
  // A poll sleeps up to 2 ms; for a paced camera until its next frame,
  // within the poll's time-out.
  static std::chrono::steady_clock::duration poll_wait(int fd, int timeout_ms) {
    std::chrono::steady_clock::duration wait = std::chrono::milliseconds(timeout_ms < 2 ? timeout_ms : 2);
    std::lock_guard<std::mutex> g(f().lock);
    auto it = f().fds.find(fd);
    if (it == f().fds.end() || it->second < 0) return wait;
    const fake_camera &c = f().cams[static_cast<size_t>(it->second)];
    if (!c.paced || !c.streaming) return wait;
    using duration = std::chrono::steady_clock::duration;
    // An overdue frame gives a negative difference, raised to zero.
    wait = std::max<duration>(c.next_frame - std::chrono::steady_clock::now(), duration::zero());
    return timeout_ms < 0 ? wait : std::min<duration>(wait, std::chrono::milliseconds(timeout_ms));
  }
  static int poll_f(pollfd *fds, nfds_t, int timeout_ms) {
    // poll_wait has released the lock by the time the sleep starts, so other threads can go on;
    // the handle is therefore looked up afresh afterwards.
    std::this_thread::sleep_for(poll_wait(fds[0].fd, timeout_ms));
    std::lock_guard<std::mutex> g(f().lock);
    auto it = f().fds.find(fds[0].fd);
    fds[0].revents = 0;
    if (it == f().fds.end() || it->second < 0) {
      fds[0].revents = POLLNVAL;
      return 1;
    }
    const fake_camera &c = f().cams[static_cast<size_t>(it->second)];
    if (c.pollerr_after >= 0 && c.frames >= c.pollerr_after) {
      fds[0].revents = POLLERR;
      return 1;
    }
    // A camera set to fail with ENODEV polls readable even without a frame, so that the reader
    // goes on to DQBUF and meets the error there.
    if (c.streaming && ((!c.queue.empty() && frame_due(c)) || c.enodev_after >= 0)) fds[0].revents = POLLIN;
    return fds[0].revents != 0 ? 1 : 0;
  }
  static bool usb_f(const char *node, const char *attribute, char *out, size_t size) {
    std::lock_guard<std::mutex> g(f().lock);
    for (const auto &c : f().cams)
      if (c.node == node && c.vid >= 0) {
        // Four hex digits and a newline, as sysfs gives them: 0x1234 becomes "1234". Any attribute
        // but idVendor yields the product number.
        snprintf(out, size, "%04x\n", std::string(attribute) == "idVendor" ? c.vid : c.pid);
        return true;
      }
    return false;
  }
};
