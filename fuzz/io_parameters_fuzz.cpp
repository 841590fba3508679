// Any text to the io parameter-list parser, applied to a back end that
// records what it is given. Beyond not crashing: every name and value handed
// on is non-empty, shorter than 64 characters and free of ':' (and values of
// '='), and a list that parses whole applies one item per ':'-separated part.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/io/io.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<std::string> applied;

error_code rec_create(io_t *) { return ERROR_SUCCESS; }
error_code rec_set(io_t *, const char *name, const char *value) {
  FUZZ_CHECK(*name != '\0' && strlen(name) < 64 && !strpbrk(name, ":="), "name '%s'", name);
  if (value != nullptr)
    FUZZ_CHECK(*value != '\0' && strlen(value) < 64 && !strpbrk(value, ":="), "value '%s'", value);
  applied.push_back(name);
  return ERROR_SUCCESS;
}
error_code rec_input(io_t *, image_t *, qz_time *) { return ERROR_SUCCESS; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  io_ops_t ops{};
  ops.name = "fuzz_recorder";
  ops.io_create = rec_create;
  ops.io_set_parameter = rec_set;
  ops.input_image = rec_input;
  io_register(&ops);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fuzz_text(data, size);
  io_t io{};
  FUZZ_CHECK(io_create(&io, IO_TYPE_IMAGE_IN, "fuzz_recorder") == ERROR_SUCCESS, "create");
  applied.clear();
  const error_code r = io_set_parameters_from_string(&io, text.c_str());
  FUZZ_CHECK(r == ERROR_SUCCESS || r == ERROR_SYNTAX || r == ERROR_INVALID_ARGUMENT, "result %d", r);
  if (r == ERROR_SUCCESS) {
    const size_t parts = text.empty() ? 0 : 1 + static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
    FUZZ_CHECK(applied.size() == parts, "%zu items for %zu parts", applied.size(), parts);
  }
  return 0;
}
