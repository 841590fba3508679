#include "codecs/transform/transform.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace {

error_code noop_create(transform_t *) { return ERROR_SUCCESS; }
error_code noop_image(transform_t *, image_t *, qz_time) { return ERROR_SUCCESS; }

TEST(TransformRegistry, LookupByNameNeedsTypeOneAndAnImageOperation) {
  const transform_ops_t no_image{"Without image", "registry_a", noop_create, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr};
  const transform_ops_t with_image{"With image", "registry_a", noop_create, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   noop_image};
  log_capture log(DEBUG_LEVEL_WARNING);
  const int before = transform_registered_count();
  ASSERT_EQ(transform_register(&no_image), ERROR_SUCCESS);
  ASSERT_EQ(transform_register(&with_image), ERROR_SUCCESS);
  EXPECT_EQ(transform_registered_count(), before + 2) << "a duplicate name still counts";
  EXPECT_TRUE(log.has("Registering transform: already got an transform with this name: registry_a."));
  transform_t t{};
  EXPECT_EQ(transform_create(&t, 2, "registry_a"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(transform_create(&t, TRANSFORM_TYPE_IMAGE, "nobody"), ERROR_NOT_SUPPORTED);
  ASSERT_EQ(transform_create_internal(&t, TRANSFORM_TYPE_IMAGE, "registry_a", "Scaler"), ERROR_SUCCESS);
  EXPECT_EQ(t.kind, before + 1) << "the first kind of that name with an image operation";
  EXPECT_STREQ(t.debug_prefix, "Scaler");
  // Missing operations answer 2 and name the instance and kind.
  char buf[4];
  EXPECT_EQ(transform_init(&t), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(transform_set_parameter(&t, "a", "b"), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(transform_get_parameter(&t, "a", buf, sizeof buf), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(transform_attach_image_callback(&t, nullptr, nullptr), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(transform_destroy(&t), ERROR_INVALID_ARGUMENT);
  char address[32];
  snprintf(address, sizeof address, "%p", static_cast<void *>(&t));
  for (const char *op : {"transform_init", "transform_set_parameter", "transform_get_parameter",
                         "transform_attach_image_callback", "transform_destroy"})
    EXPECT_TRUE(log.has(std::string("TRANSFORM ") + address + " (id " + std::to_string(before + 1) + ") has null " +
                        op + "."))
        << op;
  EXPECT_EQ(transform_image(&t, nullptr, 0), ERROR_SUCCESS);
  transform_print_registered();
  EXPECT_TRUE(log.has("registered transforms:"));
}

// In a child process, so that the full table meets no other test.
void fill_the_table_then_one_more() {
  log_capture log(DEBUG_LEVEL_ERROR);
  static char names[TRANSFORM_MAX_KINDS + 1][16];
  int registered = transform_registered_count();
  for (int i = 0; registered < TRANSFORM_MAX_KINDS; i++, registered++) {
    snprintf(names[i], sizeof names[i], "fill_%d", i);
    const transform_ops_t ops{"Filler", names[i], noop_create, nullptr, nullptr, nullptr, nullptr, nullptr, noop_image};
    EXPECT_EQ(transform_register(&ops), ERROR_SUCCESS);
  }
  const transform_ops_t extra{"One too many", "extra", noop_create, nullptr, nullptr, nullptr, nullptr, nullptr,
                              noop_image};
  EXPECT_EQ(transform_register(&extra), ERROR_OUT_OF_MEMORY);
  EXPECT_TRUE(log.has("Registering transform extra: the table of 64 kinds is full."));
  EXPECT_EQ(transform_registered_count(), TRANSFORM_MAX_KINDS);
  transform_t t{};
  EXPECT_EQ(transform_create(&t, TRANSFORM_TYPE_IMAGE, "extra"), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(transform_create(&t, TRANSFORM_TYPE_IMAGE, "fill_0"), ERROR_SUCCESS);
  exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(TransformRegistry, ASixtyFifthKindIsRefusedAndNothingIsOverwritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fill_the_table_then_one_more(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
