#include <cstring>

#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/controller_device_state.h"
#include "phone/common/desktop/room_system.h"
#include "phone/common/model/model.h"

// The device class of the phone record is the attached type the API shows;
// the layouts are the ones last sent to the device.
void controller_device_get_attached(controller_device_attached *out) {
  memset(out, 0, sizeof *out);
  const model_phone_t *phone = model_get_phone();
  const controller_device_record *r = controller_device_get_record();
  out->type = phone->attached_device;
  if (out->type == 0) return;
  out->version = r->firmware;
  out->revision = r->revision;
  out->screens = r->screens;
  for (uint32_t i = 0; i < DEVICE_MAX_SCREENS; i++) {
    const device_layout *l = &r->sent.layouts[i];
    out->layouts[i] = {l->main.kind, l->inset[0].kind, l->inset[1].kind, l->inset[0].x, l->inset[0].y};
  }
  out->active_camera = r->active_camera;
  for (uint32_t i = 0; i < DEVICE_CAMERA_SLOTS && i < CONTROLLER_CAMERAS; i++) {
    out->cameras[i].state = r->cameras[i].status;
    // The device's names need not be terminated.
    size_t n = strnlen(r->cameras[i].name, sizeof r->cameras[i].name);
    memcpy(out->cameras[i].name, r->cameras[i].name, n);
  }
  out->pc_input_state = phone->adjunct_pc_status;
  out->standby = r->standby;
  out->tv_standby = r->tv_standby;
}

bool controller_device_rs_supports_multiple_cameras() {
  return room_system_get_model() == 36 || model_get_phone()->attached_device == 6;
}

void controller_device_get_resolution(uint32_t stream, controller_device_resolution *out) {
  *out = {};
  if (stream >= DEVICE_STATS_RECORDS) return;
  const controller_device_stats *s = &controller_device_get_record()->stats[stream];
  *out = {s->width, s->height, s->framerate};
}
