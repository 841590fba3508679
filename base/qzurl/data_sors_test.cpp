#include "base/qzurl/data_sors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

std::string slurp(const std::string &file) {
  std::ifstream f(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(DataSors, MemorySinkTakesWhatFitsThenRefuses) {
  char buf[10];
  data_sors s;
  ASSERT_EQ(data_sors_create_memory(&s, buf, sizeof(buf)), ERROR_SUCCESS);
  size_t n = 99;
  EXPECT_EQ(data_sors_write(&s, "abcdefghijklmno", 15, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(data_sors_write(&s, "x", 1, &n), ERROR_END_OF_FILE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");
  // The same record reads back from its own position.
  s.position = 3;
  char out[4];
  EXPECT_EQ(data_sors_read(&s, out, 4, &n), ERROR_SUCCESS);
  EXPECT_EQ(std::string(out, n), "defg");
  EXPECT_EQ(data_sors_destroy(&s), ERROR_SUCCESS);
}

TEST(DataSors, MissingFunctionsAnswerNotSupported) {
  data_sors s{};
  size_t n;
  EXPECT_EQ(data_sors_read(&s, nullptr, 0, &n), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(data_sors_write(&s, "", 0, &n), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(data_sors_destroy(&s), ERROR_SUCCESS);
}

TEST(DataSors, FileRegionsReadWriteAndRefuse) {
  temp_dir tmp;
  std::string file = tmp.path + "/f.bin";
  data_sors s;
  ASSERT_EQ(data_sors_create_file(&s, file.c_str(), DATA_SORS_FILE_WRITE), ERROR_SUCCESS);
  size_t n;
  EXPECT_EQ(data_sors_write(&s, "0123456789", 10, &n), ERROR_SUCCESS);
  EXPECT_EQ(s.size, -1);
  data_sors_destroy(&s);
  data_sors_destroy(&s);  // a second destroy must not close twice
  ASSERT_EQ(data_sors_create_file(&s, file.c_str(), DATA_SORS_FILE_WRITE | DATA_SORS_FILE_APPEND), ERROR_SUCCESS);
  EXPECT_EQ(data_sors_write(&s, "ab", 2, &n), ERROR_SUCCESS);
  data_sors_destroy(&s);
  EXPECT_EQ(slurp(file), "0123456789ab");

  struct {
    int64_t offset, length;
    std::string want;
  } cases[] = {{0, 0, "0123456789ab"}, {4, 3, "456"}, {-2, 2, "ab"}, {10, 5, "ab"}};
  for (const auto &c : cases) {
    ASSERT_EQ(data_sors_create_file_region(&s, file.c_str(), DATA_SORS_FILE_READ, c.offset, c.length),
              ERROR_SUCCESS);
    std::string got;
    char buf[5];
    error_code e;
    while ((e = data_sors_read(&s, buf, sizeof(buf), &n)) == ERROR_SUCCESS) got.append(buf, n);
    EXPECT_EQ(e, ERROR_END_OF_FILE);
    EXPECT_EQ(got, c.want) << c.offset << "," << c.length;
    data_sors_destroy(&s);
  }

  EXPECT_EQ(data_sors_create_file_region(&s, file.c_str(), DATA_SORS_FILE_WRITE, 100, 0), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(data_sors_create_file(&s, file.c_str(), DATA_SORS_FILE_READ | DATA_SORS_FILE_WRITE),
            ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(data_sors_create_file(&s, (tmp.path + "/missing").c_str(), DATA_SORS_FILE_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(data_sors_create_file(&s, "\xff\xfe", DATA_SORS_FILE_READ), ERROR_INVALID_ARGUMENT);
}

TEST(DataSors, OpenStreamStaysOpen) {
  temp_dir tmp;
  std::string file = tmp.path + "/s.txt";
  FILE *f = fopen(file.c_str(), "wb");
  ASSERT_TRUE(f);
  data_sors s;
  ASSERT_EQ(data_sors_create_file2(&s, f, DATA_SORS_FILE_WRITE), ERROR_SUCCESS);
  size_t n;
  EXPECT_EQ(data_sors_write(&s, "hello", 5, &n), ERROR_SUCCESS);
  EXPECT_EQ(data_sors_destroy(&s), ERROR_SUCCESS);
  EXPECT_EQ(fputs(" world", f), 1);
  fclose(f);
  EXPECT_EQ(slurp(file), "hello world");
}

}  // namespace
