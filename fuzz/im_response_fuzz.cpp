// Any bytes as the value of a response container (5215), read against a
// queue holding requests of every kind under ids 1 to 4. Beyond not
// crashing or leaking: the result is 0, 7 or 13, and a request answered
// holds one response code.
#include "base/qzc/os/alloc.h"
#include "fuzz/fuzz_support.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_evsip_response.h"

// Each rejected input logs a line: to the console that was hundreds of
// megabytes a minute.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  im_cloud_queue *q = im_cloud_queue_create(16, 16);
  if (!q) return 0;
  for (uint32_t id = 1; id <= 4; id++) {
    im_cloud_request *r = im_cloud_request_create(id, id - 1);
    r->message = controller_im_create_group();
    r->callback = [](im_cloud_request *req) {
      FUZZ_CHECK(req->response >= IM_CLOUD_RESPONSE_SUCCESS && req->response <= IM_CLOUD_RESPONSE_RETRY, "response %u",
                 req->response);
    };
    FUZZ_CHECK(im_cloud_request_wait(q, r) == ERROR_SUCCESS, "wait");
  }
  std::vector<uint8_t> copy(data, data + size);  // exactly its size
  bytebuf value;
  bytebuf_init(&value, copy.data(), copy.size(), 0);
  error_code err = im_evsip_parse_response(q, &value);
  FUZZ_CHECK(err == ERROR_SUCCESS || err == ERROR_NOT_FOUND || err == ERROR_SYNTAX || err == ERROR_OUT_OF_MEMORY,
             "code %d", err);
  im_cloud_queue_free(q);
  return 0;
}
