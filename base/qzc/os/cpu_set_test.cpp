/*
 * Checks the CPU set on fixed masks, and the processor queries against what the kernel reports for
 * the machine the tests run on. The set tests build their sets through a holder that pairs init
 * with destroy, and read or write the mask directly where that is shorter than going through the
 * calls. The processor tests have no fixed expectations: they need Linux with a readable
 * /proc/cpuinfo, and the feature comparison is built for x86 only.
 */
#include "base/qzc/os/cpu_set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {
// The numbers must lie in 0 to 63, as a wider shift is undefined.
uint64_t mask_of(std::initializer_list<int> cpus) {
  uint64_t m = 0;
  for (int c : cpus) m |= uint64_t{1} << c;
  return m;
}

struct cpu_set_holder {
  cpu_set_holder() { qz_cpu_set_init(&s); }
  // The delegated constructor runs first. Its init clears the mask, so m has to be stored
  // afterwards.
  explicit cpu_set_holder(uint64_t m) : cpu_set_holder() { s.mask = m; }
  ~cpu_set_holder() { qz_cpu_set_destroy(&s); }
  qz_cpu_set s;
};

// length is what the call is told, not the size of buf, so it must not exceed 256. On an error the
// code is returned as text and buf, which may be unterminated, is not read.
std::string describe(uint64_t mask, size_t length = 256) {
  cpu_set_holder h(mask);
  char buf[256];
  error_code e = qz_cpu_set_describe(&h.s, buf, length);
  return e == ERROR_SUCCESS ? std::string(buf) : "error " + std::to_string(e);
}

// The feature flags from the kernel's view of the same CPUID bits.
std::set<std::string> cpuinfo_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> out;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test. Only the first such line is used, which belongs to
    // the first processor listed.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) out.insert(w);
    break;
  }
  return out;
}

}  // namespace

TEST(CpuSet, ParseList) {
  const struct {
    const char *text;
    error_code result;
    uint64_t mask;
  } cases[] = {
      {"0-3,5", ERROR_SUCCESS, mask_of({0, 1, 2, 3, 5})},
      {"7\n", ERROR_SUCCESS, mask_of({7})},
      {"0,1\n", ERROR_SUCCESS, mask_of({0, 1})},
      {" 4", ERROR_SUCCESS, mask_of({4})},
      {"60-62", ERROR_SUCCESS, mask_of({60, 61, 62})},
      {"1,,2", ERROR_SUCCESS, mask_of({0, 1, 2})},  // an empty item is CPU 0
      {"3-1", ERROR_INVALID_ARGUMENT, 0},
      {"1--2", ERROR_INVALID_ARGUMENT, 0},
      {"-2", ERROR_INVALID_ARGUMENT, 0},
      {"a", ERROR_INVALID_ARGUMENT, 0},
      {"63", ERROR_INVALID_ARGUMENT, 0},
      {"0-63", ERROR_INVALID_ARGUMENT, 0},
      {"99999999999999999999", ERROR_INVALID_ARGUMENT, 0},
      {"0, 1", ERROR_INVALID_ARGUMENT, 0},
      {"0 1", ERROR_INVALID_ARGUMENT, 0},
      {"0 ,1", ERROR_INVALID_ARGUMENT, 0},
  };
  for (const auto &c : cases) {
    // Starting from a full set shows that a good list replaces the old content and a bad one
    // leaves the set empty.
    cpu_set_holder h(~uint64_t{0});
    EXPECT_EQ(qz_cpu_set_parselist(c.text, strlen(c.text), &h.s), c.result) << c.text;
    EXPECT_EQ(h.s.mask, c.mask) << c.text;
  }
  cpu_set_holder h;
  // With length 1 only the "1" is seen, although the text goes on.
  EXPECT_EQ(qz_cpu_set_parselist("1,2", 1, &h.s), ERROR_SUCCESS);  // the length bounds the text
  EXPECT_EQ(h.s.mask, mask_of({1}));
  EXPECT_EQ(qz_cpu_set_parselist("1", 1, nullptr), ERROR_INVALID_ARGUMENT);
}

TEST(CpuSet, Describe) {
  EXPECT_EQ(describe(mask_of({0, 1, 3})), "(0 1 3)");
  EXPECT_EQ(describe(0), "()");
  EXPECT_EQ(describe(0, 3), "()");
  // Three bytes are the minimum, for both brackets and the terminator.
  EXPECT_EQ(describe(0, 2), "error 4");
  EXPECT_EQ(describe(mask_of({2}), 4), "error 4");
  EXPECT_EQ(describe(mask_of({2}), 5), "(2)");
  // After "(12 " four bytes are used; 40 then needs 4 + 2 + 2 = 8, which must be below the length.
  // So 8 is refused and 9 accepted.
  EXPECT_EQ(describe(mask_of({12, 40}), 8), "error 4");
  EXPECT_EQ(describe(mask_of({12, 40}), 9), "(12 40)");
  // Opening bracket, ten one-digit and 54 two-digit numbers each with a space, less the last
  // space, plus the closing bracket: 183 characters.
  EXPECT_EQ(describe(~uint64_t{0}).size(), 1 + 10 * 2 + 54 * 3 - 1 + 1u);
}

TEST(CpuSet, MembershipPopNthAllocate) {
  cpu_set_holder s;
  bool on = true, was = true;
  EXPECT_TRUE(qz_cpu_set_is_empty(&s.s));
  EXPECT_EQ(qz_cpu_set_pop(&s.s), -1);
  EXPECT_EQ(qz_cpu_set_set(&s.s, 64, true), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qz_cpu_set_set(&s.s, -1, true), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qz_cpu_set_get(&s.s, 4, nullptr), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qz_cpu_set_set(nullptr, 1, true), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qz_cpu_set_test_and_set(&s.s, 9, true, &was), ERROR_SUCCESS);
  EXPECT_FALSE(was);
  // Setting a bit that is already on succeeds and reports the earlier state.
  EXPECT_EQ(qz_cpu_set_test_and_set(&s.s, 9, true, &was), ERROR_SUCCESS);
  EXPECT_TRUE(was);
  qz_cpu_set_set(&s.s, 4, true);
  qz_cpu_set_set(&s.s, 63, true);
  EXPECT_EQ(qz_cpu_set_get(&s.s, 63, &on), ERROR_SUCCESS);
  EXPECT_TRUE(on);
  EXPECT_EQ(qz_cpu_set_size(&s.s), 3);
  // The set is now {4, 9, 63} and positions count from 0, so position 1 is 9 and position 3 lies
  // past the end.
  EXPECT_EQ(qz_cpu_set_get_nth(&s.s, 1), 9);
  EXPECT_EQ(qz_cpu_set_get_nth(&s.s, 3), -1);
  EXPECT_EQ(qz_cpu_set_pop(&s.s), 4);
  EXPECT_EQ(qz_cpu_set_pop(&s.s), 9);

  cpu_set_holder src(mask_of({1, 4})), dst;
  // Asking for 3 of 2 CPUs returns n - 1 = 2 as the refusal, not as a number of CPUs moved; both
  // masks must stay unchanged.
  EXPECT_EQ(qz_cpu_set_allocate_n(&dst.s, &src.s, 3), 2);
  EXPECT_EQ(src.s.mask, mask_of({1, 4}));
  EXPECT_EQ(dst.s.mask, 0u);
  src.s.mask = mask_of({1, 4, 9, 12});
  // The three lowest move over, and 12 stays behind in the source.
  EXPECT_EQ(qz_cpu_set_allocate_n(&dst.s, &src.s, 3), 3);
  EXPECT_EQ(dst.s.mask, mask_of({1, 4, 9}));
  EXPECT_EQ(src.s.mask, mask_of({12}));
  EXPECT_EQ(qz_cpu_set_copy(&src.s, &dst.s), ERROR_SUCCESS);
  EXPECT_EQ(src.s.mask, mask_of({1, 4, 9}));
  EXPECT_EQ(qz_cpu_set_get_online_cpus(&src.s), ERROR_SUCCESS);
  EXPECT_EQ(qz_cpu_set_size(&src.s), 64);
}

TEST(CpuInfo, OnlineCpusMatchTheKernel) {
  cpu_set_holder s;
  ASSERT_EQ(qz_cpu_set_get_linux_online_cpus(&s.s), ERROR_SUCCESS);
  int processors = 0;
  std::ifstream in("/proc/cpuinfo");
  // Adds one for each line that begins with "processor"; the kernel prints one such line per
  // online CPU.
  for (std::string line; std::getline(in, line);) processors += line.rfind("processor", 0) == 0;
  if (processors <= 63) {
    EXPECT_EQ(qz_cpu_set_size(&s.s), processors);
  }
  EXPECT_EQ(cpu_logical_available(), processors);
  EXPECT_GE(cpu_physical_available(), 1);
  // Several logical CPUs may share a core but not the reverse, and the fallback is the logical
  // count itself, so equality is the upper limit.
  EXPECT_LE(cpu_physical_available(), processors);
  EXPECT_GE(cpu_max_frequency_mhz(), 1);
}

#if defined(__x86_64__) || defined(__i386__)
TEST(CpuInfo, FeaturesMatchProcCpuinfo) {
  std::set<std::string> flags = cpuinfo_flags();
  ASSERT_FALSE(flags.empty());
  const struct {
    uint32_t feature;
    const char *flag;
  } cases[] = {
      {CPU_FEATURE_MMX, "mmx"},       {CPU_FEATURE_SSE, "sse"},           {CPU_FEATURE_SSE2, "sse2"},
      {CPU_FEATURE_SSE3, "pni"},      {CPU_FEATURE_SSSE3, "ssse3"},       {CPU_FEATURE_SSE4_1, "sse4_1"},
      {CPU_FEATURE_SSE4_2, "sse4_2"}, {CPU_FEATURE_AVX, "avx"},           {CPU_FEATURE_AES, "aes"},
      {CPU_FEATURE_PCLMULQDQ, "pclmulqdq"}, {CPU_FEATURE_FMA, "fma"},     {CPU_FEATURE_CMPXCHG16B, "cx16"},
      {CPU_FEATURE_CMPXCHG8B, "cx8"}, {CPU_FEATURE_POPCNT, "popcnt"},  {CPU_FEATURE_AVX2, "avx2"},
  };
  // Collects the features that are present so that they can be asked for together, which must
  // succeed just as each did alone.
  uint32_t all_present = 0;
  for (const auto &c : cases) {
    bool present = flags.count(c.flag) > 0;
    EXPECT_EQ(intel_cpu_features_available(c.feature), present) << c.flag;
    if (present) all_present |= c.feature;
  }
  EXPECT_TRUE(intel_cpu_features_available(all_present));
  EXPECT_TRUE(intel_cpu_features_available(0));
  // One absent flag has to make the combined answer false.
  EXPECT_EQ(intel_cpu_features_available(CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3),
            flags.count("sse2") && flags.count("ssse3"));
  // Without the kernel's hypervisor flag the answer must be no. With it the vendor may be any, so
  // nothing is checked.
  if (!flags.count("hypervisor")) {
    EXPECT_FALSE(intel_cpu_is_vmware());
  }
}
#endif

// Sandboxes and hypervisors may rewrite /proc/cpuinfo's model name, so the
// brand text is only checked for shape.
TEST(CpuInfo, ModelNameIsTrimmedTextCutToFit) {
  char name[128];
  ASSERT_TRUE(cpu_model_name(name, sizeof name));
  std::string n(name);
  ASSERT_FALSE(n.empty());
  EXPECT_NE(n.front(), ' ');
  EXPECT_NE(n.back(), ' ');
  // Printable ASCII only, from the space up to the tilde.
  for (char c : n) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << n;
  // Four bytes hold three characters and the terminator, so the short result must equal the start
  // of the full name.
  char tiny[4];
  ASSERT_TRUE(cpu_model_name(tiny, sizeof tiny));
  EXPECT_EQ(std::string(tiny), n.substr(0, 3));
  // A length of 0 leaves no room even for the terminator, so the call fails without writing.
  EXPECT_FALSE(cpu_model_name(tiny, 0));
}
