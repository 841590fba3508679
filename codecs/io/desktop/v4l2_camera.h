#pragma once
// Pieces of the V4L2 camera back end shared by its listing and capture
// files.

#include <linux/videodev2.h>

#include "codecs/io/device/camera.h"

// One camera found while walking the device nodes.
struct v4l2_found_t {
  camera_device_t camera;
  char node[64];
  uint32_t pixelformat;  // of the chosen mode
};

// Walks the device nodes; `each` gets every usable camera and ends the
// walk by returning false. Returns the number of capture devices seen.
typedef bool (*v4l2_each_camera)(const v4l2_found_t *found, void *user);
int v4l2_walk_cameras(int kbps, v4l2_each_camera each, void *user);
// The capabilities of the one node whose bus info is `id`; false if none.
bool v4l2_find_camera(int kbps, const char *id, v4l2_found_t *out);
// Fills a device list with the usable cameras (at most 16).
void v4l2_list_cameras(int kbps, device_list_t *out);
// A capture of this process opened (or closed) the node: while held, the
// listing counts it usable where the driver would call it busy.
void v4l2_hold_node(const char *node, bool hold);
