// The registry against back ends registered by the test: lookup by name and
// kind, parameter lists, io_open's text, device-list generations, prefixes.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "codecs/io/io.h"
#include "tests/support/log_capture.h"

namespace {

// Every call a recording back end received, as "name=value" or "name".
std::vector<std::string> calls;
// The answer rec_set gives. Tests change it to see what the registry does when a back end refuses
// a parameter.
error_code set_result = ERROR_SUCCESS;

// The private pointer goes to the shared vector, so there is nothing per instance to free and
// rec_nothing can serve as destroy. The warning is the line the prefix test waits for: it is
// logged while the registry is still inside its create call.
error_code rec_create(io_t *io) {
  io->priv = &calls;
  QZ_WARN(DEBUG_IO, "recorder created");
  return ERROR_SUCCESS;
}
error_code rec_nothing(io_t *) { return ERROR_SUCCESS; }
// A null value is recorded as the bare name, which lets a test tell the item "b" from one with an
// empty value, "b=".
error_code rec_set(io_t *, const char *name, const char *value) {
  calls.push_back(value ? std::string(name) + "=" + value : std::string(name));
  return set_result;
}
error_code rec_input(io_t *, image_t *, qz_time *) { return ERROR_SUCCESS; }
error_code rec_output(io_t *, image_t *) { return ERROR_SUCCESS; }
error_code rec_audio(io_t *, io_audio_frame_t *) { return ERROR_SUCCESS; }

// What rec_list hands out. SetUp does not reset this or list_result, so a test that changes the
// result has to put it back.
device_list_t next_list;
error_code list_result = ERROR_SUCCESS;
error_code rec_list(io_t *, int, device_list_t *list) {
  *list = next_list;
  list->generation = 999;  // the registry's count wins
  return list_result;
}

// Fills the common slots but none for a kind. The caller adds input_image, output_image or the
// audio slots, and that choice decides which types the back end can be created for.
io_ops_t recorder(const char *name) {
  io_ops_t o{};
  o.nice_name = "recorder";
  o.name = name;
  o.io_create = rec_create;
  o.io_open = rec_nothing;
  o.io_close = rec_nothing;
  o.io_destroy = rec_nothing;
  o.io_set_parameter = rec_set;
  return o;
}

// New entries go at the end of the table, so the last index is the new one. This holds only while
// the table has room; a refused registration would return the index of an older entry.
int index_of_new(const io_ops_t &o) {
  io_register(&o);
  return io_num - 1;
}

// Clears the recorder between tests but leaves the table alone. Back ends stay registered for the
// rest of the run, which is why the tests use different names.
struct Registry : ::testing::Test {
  void SetUp() override {
    calls.clear();
    set_result = ERROR_SUCCESS;
  }
};

TEST_F(Registry, PicksTheFirstBackEndOfTheNameThatServesTheKind) {
  io_ops_t first = recorder("dup_test");
  first.input_image = rec_input;
  io_ops_t second = recorder("dup_test");
  second.output_image = rec_output;
  const int a = index_of_new(first);
  // Opened after the first registration, so the warning can only come from the second. The
  // duplicate is still added, as the cases below rely on its index.
  log_capture log(DEBUG_LEVEL_WARNING);
  const int b = index_of_new(second);
  EXPECT_TRUE(log.has("Registering io: already got an io with this name: dup_test."));
  io_ops_t duplex_pair = recorder("duplex_test");
  duplex_pair.input_audio = rec_audio;
  duplex_pair.output_audio = rec_audio;
  // Only the input half is filled: enough for IO_TYPE_AUDIO_IN, but a duplex io needs both audio
  // slots.
  io_ops_t half = recorder("half_test");
  half.input_audio = rec_audio;
  index_of_new(duplex_pair);
  index_of_new(half);

  // The name dup_test leads to either entry depending on the type: a has only input_image and b
  // only output_image, so IMAGE_OUT has to skip a although it comes first. The bad types are tried
  // with testcard, a name that exists, so the refusal comes from the type and not from the lookup.
  const struct {
    uint32_t type;
    const char *name;
    error_code result;
    int backend;  // -1: not checked
  } cases[] = {
      {IO_TYPE_IMAGE_OUT, "dup_test", ERROR_SUCCESS, b},
      {IO_TYPE_IMAGE_IN, "dup_test", ERROR_SUCCESS, a},
      {IO_TYPE_LUMP_IN, "dup_test", ERROR_NOT_SUPPORTED, -1},
      {0, "testcard", ERROR_INVALID_ARGUMENT, -1},
      {8, "testcard", ERROR_INVALID_ARGUMENT, -1},
      {IO_TYPE_IMAGE_IN, "no_such_backend", ERROR_NOT_SUPPORTED, -1},
      {IO_TYPE_IMAGE_OUT, "testcard", ERROR_NOT_SUPPORTED, -1},
      {IO_TYPE_IMAGE_IN, "testcard", ERROR_SUCCESS, -1},
      {IO_TYPE_AUDIO_DUPLEX, "duplex_test", ERROR_SUCCESS, -1},
      {IO_TYPE_AUDIO_DUPLEX, "half_test", ERROR_NOT_SUPPORTED, -1},
      {IO_TYPE_AUDIO_IN, "half_test", ERROR_SUCCESS, -1},
  };
  for (const auto &c : cases) {
    io_t io{};
    EXPECT_EQ(io_create(&io, c.type, c.name), c.result) << c.name << " type " << c.type;
    if (c.result != ERROR_SUCCESS) continue;
    if (c.backend >= 0) {
      EXPECT_EQ(static_cast<int>(io.backend), c.backend) << c.name;
    }
    EXPECT_EQ(io.type, c.type);
    io_close(&io);
  }
}

TEST_F(Registry, EmptySlotsGiveThreeAndNameTheSlot) {
  io_ops_t bare{};
  bare.name = "bare_test";
  bare.input_image = rec_input;
  index_of_new(bare);
  io_t io{};
  log_capture log(DEBUG_LEVEL_ERROR);
  EXPECT_EQ(io_create(&io, IO_TYPE_IMAGE_IN, "bare_test"), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(log.count("has null io_create."), 1);
  // The failed create above still leaves io tied to the back end, so these calls reach its empty
  // slots. They all run while the array is being built, before the first check. The two attach
  // calls give the same result but are not expected to name a slot.
  const struct {
    error_code result;
    const char *slot;  // null: no line
  } cases[] = {
      {io_new_open(&io), "io_open"},
      {io_set_parameter(&io, "a", "b"), "io_set_parameter"},
      {io_set_parameter_pointer(&io, "a", nullptr), "io_set_parameter_pointer"},
      {output_image(&io, nullptr), "output_image"},
      {input_lump(&io, nullptr), "input_lump"},
      {io_set_device(&io, 0, nullptr), "io_set_device"},
      {input_attach_image_callback(&io, nullptr, nullptr), nullptr},
      {io_attach_audio_callback(&io, nullptr, nullptr, nullptr, nullptr), nullptr},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.result, ERROR_NOT_SUPPORTED);
    if (c.slot) {
      EXPECT_EQ(log.count(std::string("has null ") + c.slot + "."), 1) << c.slot;
    }
  }
  // One line from io_create and one from each of the six named slots; an extra line from the
  // attach calls would make it more.
  EXPECT_EQ(log.count("has null"), 7);
  // Made after the count so that this call cannot disturb it. A back end that cannot list devices
  // must leave the caller's generation as it was.
  device_list_t list{};
  list.generation = 5;
  EXPECT_EQ(io_list_devices(&io, 0, &list), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(list.generation, 5u);
}

TEST_F(Registry, ParameterListsApplyItemsInOrderUntilASyntaxError) {
  io_ops_t o = recorder("list_test");
  o.input_image = rec_input;
  index_of_new(o);
  io_t io{};
  ASSERT_EQ(io_create(&io, IO_TYPE_IMAGE_IN, "list_test"), ERROR_SUCCESS);
  // Names and values of 63 characters or fewer are accepted, so these two lie on either side of
  // the limit.
  const std::string n63(63, 'n'), n64(64, 'n');
  // Items before a bad one stay applied; nothing is rolled back. In "a=1:" the trailing colon
  // opens an empty item, so a=1 reaches the back end and the call then fails. An item that is too
  // long gives a different code from one that is badly formed, and an empty string is a valid list
  // of no items.
  const struct {
    std::string text;
    error_code result;
    std::vector<std::string> applied;
  } cases[] = {
      {"a=1:b:c=2", ERROR_SUCCESS, {"a=1", "b", "c=2"}},
      {"a=1:", ERROR_SYNTAX, {"a=1"}},
      {"a=1::b", ERROR_SYNTAX, {"a=1"}},
      {"=1", ERROR_SYNTAX, {}},
      {"a=", ERROR_SYNTAX, {}},
      {"a=b=c", ERROR_SYNTAX, {}},
      {"x=1:a=b=c", ERROR_SYNTAX, {"x=1"}},
      {n63 + "=v", ERROR_SUCCESS, {n63 + "=v"}},
      {n64 + "=v", ERROR_INVALID_ARGUMENT, {}},
      {"a=" + n64, ERROR_INVALID_ARGUMENT, {}},
      {"", ERROR_SUCCESS, {}},
      {"flag", ERROR_SUCCESS, {"flag"}},
  };
  log_capture log(DEBUG_LEVEL_INFO);
  for (const auto &c : cases) {
    calls.clear();
    EXPECT_EQ(io_set_parameters_from_string(&io, c.text.c_str()), c.result) << c.text;
    EXPECT_EQ(calls, c.applied) << c.text;
  }
  EXPECT_TRUE(log.has("Ill-formed parameter string 'a=b=c'."));
  EXPECT_TRUE(log.has("Parameter name too long in string '" + n64 + "=v'."));
  // A back end refusing an item does not stop the list.
  set_result = ERROR_INVALID_ARGUMENT;
  calls.clear();
  // The refusals are not passed on either: the list as a whole returns success.
  EXPECT_EQ(io_set_parameters_from_string(&io, "a=1:b=2"), ERROR_SUCCESS);
  EXPECT_EQ(calls.size(), 2u);
  io_close(&io);
}

TEST_F(Registry, OpenTakesAFileNameOrAList) {
  io_ops_t o = recorder("open_test");
  o.input_image = rec_input;
  index_of_new(o);
  // Text without an equals sign becomes the filename parameter, and other text is read as a list.
  // The last two rows show the difference: a refused bare name makes io_open fail, while the same
  // refusal inside a list does not. Empty and null text set nothing and still open.
  const struct {
    const char *text;
    error_code set;
    error_code result;
    std::vector<std::string> applied;
  } cases[] = {
      {"clip.bmp", ERROR_SUCCESS, ERROR_SUCCESS, {"filename=clip.bmp"}},
      {"filename=clip.bmp", ERROR_SUCCESS, ERROR_SUCCESS, {"filename=clip.bmp"}},
      {"", ERROR_SUCCESS, ERROR_SUCCESS, {}},
      {nullptr, ERROR_SUCCESS, ERROR_SUCCESS, {}},
      {"clip.bmp", ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT, {"filename=clip.bmp"}},
      {"filename=clip.bmp", ERROR_INVALID_ARGUMENT, ERROR_SUCCESS, {"filename=clip.bmp"}},
  };
  for (const auto &c : cases) {
    io_t io{};
    ASSERT_EQ(io_create(&io, IO_TYPE_IMAGE_IN, "open_test"), ERROR_SUCCESS);
    calls.clear();
    // Set after the create and the clear, so only the calls made by io_open are judged.
    set_result = c.set;
    EXPECT_EQ(io_open(&io, c.text), c.result) << (c.text ? c.text : "(none)");
    EXPECT_EQ(calls, c.applied);
    io_close(&io);
  }
}

TEST_F(Registry, DeviceListGenerationCountsChanges) {
  io_ops_t o = recorder("devices_test");
  o.input_image = rec_input;
  o.io_list_devices = rec_list;
  index_of_new(o);
  io_t io{};
  ASSERT_EQ(io_create(&io, IO_TYPE_IMAGE_IN, "devices_test"), ERROR_SUCCESS);
  device_list_t base{};
  base.generation = 7;
  base.count = 2;
  strcpy(base.devices[0].name, "cam a");
  strcpy(base.devices[1].name, "cam b");
  base.preferred_device = 1;
  // Bytes past count do not count as a change.
  device_list_t beyond = base;
  strcpy(beyond.devices[5].name, "stale");
  device_list_t preferred = base;
  preferred.preferred_device = 0;
  device_list_t renamed = base;
  strcpy(renamed.devices[1].model, "new model");
  device_list_t fewer = base;
  fewer.count = 1;
  // A successful call keeps the caller's generation, 7, when the new list equals the old one, and
  // gives 8 when the preferred device, the count or an entry below the count differs. When the
  // back end fails, its list is passed through untouched, so the 999 from rec_list shows.
  const struct {
    const char *what;
    const device_list_t &next;
    error_code result;
    uint32_t generation;
  } cases[] = {
      {"same", base, ERROR_SUCCESS, 7},       {"beyond count", beyond, ERROR_SUCCESS, 7},
      {"preferred", preferred, ERROR_SUCCESS, 8}, {"renamed", renamed, ERROR_SUCCESS, 8},
      {"fewer", fewer, ERROR_SUCCESS, 8},     {"failed", renamed, ERROR_IO, 999},
  };
  for (const auto &c : cases) {
    // A fresh copy each round, so each case is compared with base and not with the result of the
    // case before. The back end overwrites this list, so the registry has to remember the old
    // contents first.
    device_list_t list = base;
    next_list = c.next;
    list_result = c.result;
    EXPECT_EQ(io_list_devices(&io, 0, &list), c.result) << c.what;
    EXPECT_EQ(list.generation, c.generation) << c.what;
  }
  // SetUp does not reset this, and the last case left it at ERROR_IO.
  list_result = ERROR_SUCCESS;
  io_close(&io);
}

// Log lines with the thread's prefix at the time of the call.
struct prefix_capture {
  // The callback gets this object's address, so a capture must stay where it was built until its
  // destructor has run.
  prefix_capture() {
    output = debug_output_open_external("prefixes", callback, this);
    debug_set_all(output, DEBUG_LEVEL_WARNING);
  }
  // Closes the output while lock and lines still exist, because the callback uses both.
  ~prefix_capture() { debug_output_close(output); }
  static void callback(void *data, int32_t, const char *prefix, int64_t, int32_t, const char *,
                       int32_t, int32_t, const char *, int, const char *, const char *message) {
    auto *self = static_cast<prefix_capture *>(data);
    std::lock_guard<std::mutex> g(self->lock);
    // Prefix and message are joined by a bar, so one comparison checks both and shows where the
    // prefix ends.
    self->lines.push_back(std::string(prefix ? prefix : "") + "|" + message);
  }
  std::mutex lock;
  std::vector<std::string> lines;
  debug_output *output;
};

TEST_F(Registry, BackEndLinesCarryTheInstancePrefix) {
  io_ops_t o = recorder("prefix_test");
  o.input_image = rec_input;
  index_of_new(o);
  debug_set_thread_num(3);  // prefixes are kept per numbered thread
  prefix_capture cap;
  // Starts from a known empty prefix and then adds an outer one, so the test can see that the
  // instance prefix is added to it and does not replace it.
  debug_prefix_set("");
  debug_prefix_push("outer");
  char before[DEBUG_PREFIX_SIZE];
  debug_prefix_get(before, sizeof before);
  io_t io{};
  ASSERT_EQ(io_create_with_debug_prefix(&io, IO_TYPE_IMAGE_IN, "prefix_test", "cam0"), ERROR_SUCCESS);
  char after[DEBUG_PREFIX_SIZE];
  debug_prefix_get(after, sizeof after);
  // The instance prefix applies only during the call; the thread gets its own prefix back.
  EXPECT_STREQ(before, after);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0], std::string(before) + "cam0: |recorder created");
  io_close(&io);
  debug_prefix_pop();
  // A prefix of more than 127 characters is cut, not overrun.
  const std::string long_prefix(300, 'p');
  ASSERT_EQ(io_create_with_debug_prefix(&io, IO_TYPE_IMAGE_IN, "prefix_test", long_prefix.c_str()),
            ERROR_SUCCESS);
  EXPECT_EQ(strlen(io.debug_prefix), 127u);
  io_close(&io);
  debug_set_thread_num(-1);
}

TEST_F(Registry, ATableOfOneHundredAndTwentyEightRefusesMore) {
  // Cutting the count back at the end drops the fillers. Without that the table would stay full
  // and later registrations would be refused.
  const int saved = io_num;
  io_ops_t o = recorder("filler_test");
  while (io_num < IO_MAX_BACKENDS) io_register(&o);
  log_capture log(DEBUG_LEVEL_ERROR);
  // A name of its own, so the error line can be tied to the refused entry and not to a filler.
  io_ops_t extra = recorder("one_too_many");
  EXPECT_EQ(io_register(&extra), ERROR_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(io_num, IO_MAX_BACKENDS);
  EXPECT_TRUE(log.has("one_too_many"));
  io_num = saved;
}

TEST_F(Registry, PrintListsEveryBackEndWithItsKinds) {
  log_capture log(DEBUG_LEVEL_ERROR);
  EXPECT_EQ(io_print_registered(), io_num);
  EXPECT_TRUE(log.has("registered IOs:"));
  // Without this flag the loop would pass when the listing has no testcard line at all.
  bool found = false;
  for (const auto &l : log.take())
    if (l.find("testcard") != std::string::npos) {
      EXPECT_NE(l.find("(                Test Card) IMAGE_IN "), std::string::npos) << l;
      found = true;
    }
  EXPECT_TRUE(found);
}

TEST_F(Registry, StartUpRegistersTheTenBackEnds) {
  const char *names[] = {"testcard", "sink", "yuv", "bitmap", "yuv4mpeg",
                         "error",    "mjpeg", "md5", "h264",   "qzv"};
  for (const char *n : names) {
    int hits = 0;
    // The null test comes first because strcmp needs a real string. A count of 0 means the
    // start-up registration did not run, and 2 means it ran twice; the back ends added by other
    // tests use other names and do not change it.
    for (int i = 0; i < io_num; i++) hits += io_list[i].name && strcmp(io_list[i].name, n) == 0;
    EXPECT_EQ(hits, 1) << n;
  }
}

}  // namespace
