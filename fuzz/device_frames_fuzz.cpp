// Any bytes as a frame from the attached video device: byte 0 its type,
// bytes 1-2 the length its header states (little-endian), the rest its
// payload. The frame goes to the HELLO reader, to the report handlers when
// its header passes the length check, and the payload alone, in a buffer of
// exactly its size, to the firmware-answer readers. Beyond not crashing or
// reading outside the frame: a parsed HELLO's serial is terminated, the
// stored PC inputs and active camera stay within their tables, and a retry
// answer is read only from a chunk of 16 to 1515 bytes.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/device/controller_device_internal.h"
#include "phone/common/ploop/ploop.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  // Some reports are posted to the phone loop; each input's are drained after it.
  return ploop_create() == ERROR_SUCCESS ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  uint8_t frame[PCOMMS_FRAME_SIZE] = {0, 0, 1, 0, data[0], 255, data[1], data[2]};
  std::vector<uint8_t> payload(data + 3, data + size);
  payload.shrink_to_fit();
  size_t copied = payload.size() < PCOMMS_FRAME_DATA_SIZE ? payload.size() : PCOMMS_FRAME_DATA_SIZE;
  if (copied) memcpy(frame + PCOMMS_FRAME_HEADER_SIZE, payload.data(), copied);

  if (device_frame_sane(frame)) {
    device_hello hello;
    if (device_hello_parse(device_frame_payload(frame), device_frame_length(frame), &hello))
      FUZZ_CHECK(memchr(hello.serial, 0, sizeof hello.serial) != nullptr, "serial not terminated");
    device_handle_report(frame);
    const controller_device_record *r = controller_device_get_record();
    FUZZ_CHECK(r->pc_input_count <= DEVICE_PC_INPUTS, "%u PC inputs", r->pc_input_count);
    FUZZ_CHECK(r->active_camera < CONTROLLER_CAMERAS, "active camera %u", r->active_camera);
  }

  device_hello hello{};
  device_parse_requirements(reinterpret_cast<const char *>(payload.data()), payload.size(), &hello);
  uint32_t seconds = 0;
  int retry = device_parse_retry(payload.data(), payload.size(), &seconds);
  FUZZ_CHECK(retry == 0 || (payload.size() >= 16 && payload.size() < PCOMMS_FRAME_DATA_SIZE), "retry of %zu bytes",
             payload.size());
  ploop_next();
  return 0;
}
