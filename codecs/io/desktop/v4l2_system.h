#pragma once
// Every call the camera back end makes to the kernel's video devices goes
// through this table, so that tests can put a fake driver in its place.

#include <poll.h>

#include <cstddef>

struct v4l2_system_t {
  // Device nodes in /dev whose names begin with "video", at most `max`;
  // writes names such as "video0" (each < 64 bytes); returns the count.
  int (*list_nodes)(char (*names)[64], int max);
  int (*open)(const char *path, int flags);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  void *(*mmap)(size_t length, int fd, long offset);
  int (*munmap)(void *address, size_t length);
  int (*poll)(struct pollfd *fds, nfds_t count, int timeout_ms);
  // A file of the USB device behind the node ("idVendor", "idProduct");
  // false when there is none.
  bool (*read_usb_attribute)(const char *node, const char *attribute, char *out, size_t size);
};

// The real kernel calls.
extern const v4l2_system_t v4l2_kernel;
// What the back end calls; tests swap it while no camera io is open.
extern const v4l2_system_t *v4l2_system;
