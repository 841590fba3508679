// Every multiply-add kernel this CPU runs against the portable loop, over
// every factor, odd lengths and offsets, and more sources than one group.

#include "codecs/video/h264/rtp/fec_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "codecs/video/h264/rtp/fec_code.h"

namespace {

using bytes = std::vector<uint8_t>;

class FecKernels : public ::testing::TestWithParam<fec_kernel> {
 protected:
  void SetUp() override {
    if (!fec_kernel_supported(GetParam())) GTEST_SKIP() << "this CPU lacks the kernel's instructions";
    auto code = std::make_unique<fec_code_t>();
    fec_new(code.get(), 1, 1);  // builds the field
  }
};

TEST_P(FecKernels, EveryFactorEqualsThePortableLoop) {
  std::mt19937 rng(7);
  bytes src(1472 + 64);
  for (auto &b : src) b = static_cast<uint8_t>(rng());
  for (int c = 0; c < 256; c++) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{31}, size_t{33}, size_t{63}, size_t{64},
                        size_t{113}, size_t{128}, size_t{200}, size_t{1472}}) {
      const size_t offset = static_cast<size_t>(c) % 7;
      bytes a(size + 8, 0x5C), b = a;
      const uint8_t *s = src.data() + offset;
      const uint8_t factor = static_cast<uint8_t>(c);
      fec_addmul_rows_with(GetParam(), a.data() + 1, &s, &factor, 1, size);
      addmul1_portable(b.data() + 1, s, factor, size);
      ASSERT_EQ(a, b) << "factor " << c << ", size " << size;
    }
  }
}

TEST_P(FecKernels, ManySourcesSumLikeOneAtATime) {
  std::mt19937 rng(11);
  for (int count : {1, 2, 15, 16, 17, 40}) {
    const size_t size = 1000 + static_cast<size_t>(count);
    std::vector<bytes> sources(static_cast<size_t>(count), bytes(size));
    std::vector<const uint8_t *> ptrs;
    bytes coeffs;
    for (auto &s : sources) {
      for (auto &b : s) b = static_cast<uint8_t>(rng());
      ptrs.push_back(s.data());
      // Zero factors are common in decode rows.
      coeffs.push_back(rng() % 4 == 0 ? 0 : static_cast<uint8_t>(rng()));
    }
    bytes a(size), b(size);
    for (size_t i = 0; i < size; i++) a[i] = b[i] = static_cast<uint8_t>(i);
    fec_addmul_rows_with(GetParam(), a.data(), ptrs.data(), coeffs.data(), count, size);
    for (int j = 0; j < count; j++) addmul1_portable(b.data(), ptrs[static_cast<size_t>(j)], coeffs[static_cast<size_t>(j)], size);
    ASSERT_EQ(a, b) << count << " sources";
    // The overwriting form ignores what dst held, also when every factor is 0.
    bytes product(size, 0xA5), sum(size, 0);
    for (int j = 0; j < count; j++) addmul1_portable(sum.data(), ptrs[static_cast<size_t>(j)], coeffs[static_cast<size_t>(j)], size);
    fec_mul_rows_with(GetParam(), product.data(), ptrs.data(), coeffs.data(), count, size);
    ASSERT_EQ(product, sum) << count << " sources";
    const bytes zeros(static_cast<size_t>(count), 0);
    fec_mul_rows_with(GetParam(), product.data(), ptrs.data(), zeros.data(), count, size);
    ASSERT_EQ(product, bytes(size, 0)) << count << " sources";
  }
}

// Each count of sources up to a group has its own unrolled loop: every count,
// both forms, over lengths either side of the two- and one-block steps, with
// each source at its own misalignment.
TEST_P(FecKernels, EveryCountOfAGroupEqualsThePortableLoop) {
  std::mt19937 rng(13);
  constexpr int kMost = 17;
  std::vector<bytes> sources(kMost, bytes(1472 + 16));
  for (auto &s : sources)
    for (auto &b : s) b = static_cast<uint8_t>(rng());
  for (int count = 1; count <= kMost; count++) {
    std::vector<const uint8_t *> ptrs;
    bytes coeffs;
    for (int j = 0; j < count; j++) {
      ptrs.push_back(sources[static_cast<size_t>(j)].data() + j % 5);
      coeffs.push_back(static_cast<uint8_t>(1 + rng() % 255));
    }
    for (size_t size : {size_t{63}, size_t{64}, size_t{65}, size_t{127}, size_t{128}, size_t{129}, size_t{191},
                        size_t{192}, size_t{256}, size_t{320}, size_t{1407}, size_t{1472}}) {
      bytes want(size + 2);
      for (size_t i = 0; i < want.size(); i++) want[i] = static_cast<uint8_t>(i * 7);
      bytes added = want, written(size + 2, 0x3C);
      for (int j = 0; j < count; j++)
        addmul1_portable(want.data() + 1, ptrs[static_cast<size_t>(j)], coeffs[static_cast<size_t>(j)], size);
      fec_addmul_rows_with(GetParam(), added.data() + 1, ptrs.data(), coeffs.data(), count, size);
      ASSERT_EQ(added, want) << count << " sources, size " << size;
      bytes sum(size + 2, 0x3C);
      std::fill(sum.begin() + 1, sum.end() - 1, 0);
      for (int j = 0; j < count; j++)
        addmul1_portable(sum.data() + 1, ptrs[static_cast<size_t>(j)], coeffs[static_cast<size_t>(j)], size);
      fec_mul_rows_with(GetParam(), written.data() + 1, ptrs.data(), coeffs.data(), count, size);
      ASSERT_EQ(written, sum) << count << " sources, size " << size;
    }
  }
}

// Rows computed together, across the pass's four rows and its group of
// sources, over lengths either side of both vector steps, each source and
// row at its own misalignment, equal the rows one at a time.
TEST_P(FecKernels, RowsTogetherEqualRowsOneAtATime) {
  std::mt19937 rng(17);
  std::vector<bytes> sources(40, bytes(1472 + 8));
  for (auto &s : sources)
    for (auto &b : s) b = static_cast<uint8_t>(rng());
  for (int count : {1, 3, 8, 16, 17, 40}) {
    std::vector<const uint8_t *> ptrs;
    for (int j = 0; j < count; j++) ptrs.push_back(sources[static_cast<size_t>(j)].data() + j % 3);
    for (int rows : {1, 2, 3, 4, 5, 9}) {
      bytes coeffs;
      for (int i = 0; i < rows * count; i++) coeffs.push_back(rng() % 8 == 0 ? 0 : static_cast<uint8_t>(rng()));
      for (size_t size : {size_t{0}, size_t{15}, size_t{16}, size_t{47}, size_t{48}, size_t{63}, size_t{1472}}) {
        std::vector<bytes> got(static_cast<size_t>(rows), bytes(size + 4, 0x77)), want = got;
        std::vector<uint8_t *> outs;
        for (int r = 0; r < rows; r++) {
          outs.push_back(got[static_cast<size_t>(r)].data() + 1 + r % 3);
          bytes &w = want[static_cast<size_t>(r)];
          std::fill(w.begin() + 1 + r % 3, w.begin() + 1 + r % 3 + static_cast<std::ptrdiff_t>(size), 0);
          for (int j = 0; j < count; j++)
            addmul1_portable(w.data() + 1 + r % 3, ptrs[static_cast<size_t>(j)],
                             coeffs[static_cast<size_t>(r * count + j)], size);
        }
        fec_mul_rows_together_with(GetParam(), outs.data(), rows, ptrs.data(), coeffs.data(), count, size);
        ASSERT_EQ(got, want) << rows << " rows of " << count << " sources, size " << size;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FecKernels,
                         ::testing::Values(FEC_KERNEL_PORTABLE, FEC_KERNEL_SSSE3, FEC_KERNEL_AVX2, FEC_KERNEL_GFNI),
                         [](const ::testing::TestParamInfo<fec_kernel> &i) {
                           return std::string(i.param == FEC_KERNEL_GFNI    ? "Gfni"
                                              : i.param == FEC_KERNEL_AVX2  ? "Avx2"
                                              : i.param == FEC_KERNEL_SSSE3 ? "Ssse3"
                                                                            : "Portable");
                         });

}  // namespace
