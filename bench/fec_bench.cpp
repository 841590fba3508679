// The erasure code on a video packet group (8 packets of 1472 bytes):
// parity for 1 to 4 parity packets and the rebuild of 2 lost media packets,
// each beside ISA-L's ec_encode_data doing the same work on one thread.
// Compare the two rows of a size; the goal is parity at m = 4 well under
// 100 us a group. Buffers are made once: no allocation per group.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/video/h264/rtp/fec_code.h"
#include "codecs/video/h264/rtp/fec_kernels.h"

namespace {

constexpr int K = 8;
constexpr size_t SIZE = 1472;

struct group {
  std::vector<std::vector<uint8_t>> media;
  std::vector<const uint8_t *> sources;
  std::vector<std::vector<uint8_t>> parity = std::vector<std::vector<uint8_t>>(4, std::vector<uint8_t>(SIZE));
  group() {
    std::mt19937 rng(1);
    for (int i = 0; i < K; i++) {
      media.emplace_back(SIZE);
      for (auto &b : media.back()) b = static_cast<uint8_t>(rng());
    }
    for (auto &m : media) sources.push_back(m.data());
  }
};

template <class ENCODE>
void parity_own(benchmark::State &state, ENCODE encode) {
  int m = static_cast<int>(state.range(0));
  group g;
  auto code = std::make_unique<fec_code_t>();
  fec_new(code.get(), K, K + m);
  std::vector<uint8_t *> outs;
  for (int j = 0; j < m; j++) outs.push_back(g.parity[static_cast<size_t>(j)].data());
  for (auto _ : state) {
    encode(*code, g.sources.data(), outs.data(), m);
    benchmark::DoNotOptimize(g.parity[0].data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * K * static_cast<int64_t>(SIZE));
}

// The packetiser's way: the group's parity rows in one call.
void BM_ParityOwn(benchmark::State &state) {
  parity_own(state, [](const fec_code_t &code, const uint8_t *const *sources, uint8_t *const *outs, int m) {
    fec_encode_parity(&code, sources, outs, K, m, SIZE);
  });
}

typedef void (*isal_encode_fn)(int len, int k, int rows, unsigned char *gftbls, unsigned char **data,
                               unsigned char **coding);

void parity_isal(benchmark::State &state, isal_encode_fn encode) {
  int m = static_cast<int>(state.range(0));
  group g;
  std::vector<uint8_t> matrix(static_cast<size_t>((K + m) * K)), tables(static_cast<size_t>(32 * K * m));
  gf_gen_rs_matrix(matrix.data(), K + m, K);
  ec_init_tables(K, m, &matrix[K * K], tables.data());
  std::vector<uint8_t *> src, out;
  for (auto &p : g.media) src.push_back(p.data());
  for (int j = 0; j < m; j++) out.push_back(g.parity[static_cast<size_t>(j)].data());
  for (auto _ : state) {
    encode(static_cast<int>(SIZE), K, m, tables.data(), src.data(), out.data());
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * K * static_cast<int64_t>(SIZE));
}

void BM_ParityIsal(benchmark::State &state) { parity_isal(state, ec_encode_data); }

// The same two with the kernel named, so that each vector width is measured
// beside ISA-L's kernel of that width on any CPU (one with the affine byte
// instruction otherwise measures only that).
void BM_ParityOwnKernel(benchmark::State &state, fec_kernel kernel) {
  if (!fec_kernel_supported(kernel)) {
    state.SkipWithError("skipped: this CPU lacks the kernel's instructions");
    return;
  }
  parity_own(state, [kernel](const fec_code_t &code, const uint8_t *const *sources, uint8_t *const *outs, int m) {
    fec_mul_rows_together_with(kernel, outs, m, sources, &code.enc_matrix[K * K], K, SIZE);
  });
}

void BM_ParityIsalKernel(benchmark::State &state, isal_encode_fn encode, fec_kernel width) {
  if (!fec_kernel_supported(width)) {
    state.SkipWithError("skipped: this CPU lacks the kernel's instructions");
    return;
  }
  parity_isal(state, encode);
}

// Media 2 and 5 lost; parity 8 and 9 in their places. The decode matrix
// is built every time on both sides, as a receiver does per group.
void BM_RebuildTwoOwn(benchmark::State &state) {
  group g;
  auto code = std::make_unique<fec_code_t>();
  fec_new(code.get(), K, K + 2);
  for (int j = 0; j < 2; j++) fec_encode(code.get(), g.sources.data(), g.parity[static_cast<size_t>(j)].data(), K + j, SIZE);
  std::vector<std::vector<uint8_t>> held(K, std::vector<uint8_t>(SIZE));
  std::vector<uint8_t> scratch(2 * SIZE);
  const int order[K] = {0, 1, 8, 3, 4, 9, 6, 7};
  std::vector<uint8_t *> ptrs(K);
  int indices[K];
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < K; i++) {
      const auto &from = order[i] < K ? g.media[static_cast<size_t>(order[i])] : g.parity[static_cast<size_t>(order[i] - K)];
      memcpy(held[static_cast<size_t>(i)].data(), from.data(), SIZE);
      ptrs[static_cast<size_t>(i)] = held[static_cast<size_t>(i)].data();
      indices[i] = order[i];
    }
    state.ResumeTiming();
    if (fec_decode(code.get(), ptrs.data(), indices, SIZE, scratch.data()) != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ptrs[2]);
  }
}

void BM_RebuildTwoIsal(benchmark::State &state) {
  group g;
  constexpr int M = 2;
  std::vector<uint8_t> matrix((K + M) * K), tables(32 * K * M);
  gf_gen_rs_matrix(matrix.data(), K + M, K);
  ec_init_tables(K, M, &matrix[K * K], tables.data());
  std::vector<uint8_t *> src, out;
  for (auto &p : g.media) src.push_back(p.data());
  for (int j = 0; j < M; j++) out.push_back(g.parity[static_cast<size_t>(j)].data());
  ec_encode_data(static_cast<int>(SIZE), K, M, tables.data(), src.data(), out.data());
  const int order[K] = {0, 1, 3, 4, 6, 7, 8, 9};  // survivors
  std::vector<uint8_t> b(K * K), inverse(K * K), decode(M * K), dtables(32 * K * M);
  std::vector<std::vector<uint8_t>> rebuilt(M, std::vector<uint8_t>(SIZE));
  std::vector<uint8_t *> in(K), rec = {rebuilt[0].data(), rebuilt[1].data()};
  for (int i = 0; i < K; i++)
    in[static_cast<size_t>(i)] = order[i] < K ? g.media[static_cast<size_t>(order[i])].data()
                                              : g.parity[static_cast<size_t>(order[i] - K)].data();
  const int lost[M] = {2, 5};
  for (auto _ : state) {
    for (int i = 0; i < K; i++) memcpy(&b[static_cast<size_t>(K * i)], &matrix[static_cast<size_t>(K * order[i])], K);
    if (gf_invert_matrix(b.data(), inverse.data(), K) != 0) state.SkipWithError("singular");
    for (int j = 0; j < M; j++) memcpy(&decode[static_cast<size_t>(K * j)], &inverse[static_cast<size_t>(K * lost[j])], K);
    ec_init_tables(K, M, decode.data(), dtables.data());
    ec_encode_data(static_cast<int>(SIZE), K, M, dtables.data(), in.data(), rec.data());
    benchmark::DoNotOptimize(rec[0]);
  }
}

// The 128-bit rows first: legacy SSE code run after wider vector code ran
// slower on some machines, ISA-L's and ours alike.
BENCHMARK_CAPTURE(BM_ParityOwnKernel, ssse3, FEC_KERNEL_SSSE3)->DenseRange(1, 4);
BENCHMARK_CAPTURE(BM_ParityIsalKernel, sse, ec_encode_data_sse, FEC_KERNEL_SSSE3)->DenseRange(1, 4);
BENCHMARK(BM_ParityOwn)->DenseRange(1, 4);
BENCHMARK(BM_ParityIsal)->DenseRange(1, 4);
BENCHMARK_CAPTURE(BM_ParityOwnKernel, avx2, FEC_KERNEL_AVX2)->DenseRange(1, 4);
BENCHMARK_CAPTURE(BM_ParityIsalKernel, avx2, ec_encode_data_avx2, FEC_KERNEL_AVX2)->DenseRange(1, 4);
BENCHMARK(BM_RebuildTwoOwn);
BENCHMARK(BM_RebuildTwoIsal);

}  // namespace

BENCHMARK_MAIN();
