// Measures the ELD low-delay synthesis window from the installed libavcodec
// decoder and writes both windows as C++ source. A frame whose only
// spectral line k holds the value 1, followed by silent frames, decodes to
// that line's cosine kernel times the window over four frames; dividing
// the kernels of several lines out in least squares leaves the window.
// The analysis is derived as the synthesis' exact inverse; its weights
// must come out as the synthesis window reversed in time (the form of the
// ELD analysis), and analysis followed by synthesis must give noise back
// before anything is written.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/audio/aac/aac_bits.h"
#include "codecs/audio/aac/aac_eld_filterbank.h"
#include "codecs/audio/aac/aac_tables.h"

namespace {

// Lines spread over the spectrum so that at every sample some kernel is
// far from zero.
constexpr uint32_t LINES[] = {37, 101, 166, 217, 290, 333, 389, 421};
constexpr uint32_t SILENT_FRAMES = 5;

const uint16_t *bands_of(uint32_t m) { return m == 480 ? aac_bands_480_48k : aac_bands_512_48k; }

// One ELD access unit; `line` holds 1 when below m, else the frame is
// silent. Global gain 100 makes the quantised 1 dequantise to exactly 1.
// An ELD channel stream has no element tag, no window fields and no pulse
// or gain control flags.
size_t write_unit(uint32_t m, uint32_t line, uint8_t *out, size_t capacity) {
  aac_bit_writer w{out, capacity, 0, false};
  w.put(100, 8);  // global_gain
  uint32_t band = 0;
  const uint16_t *bands = bands_of(m);
  if (line < m)
    while (bands[band + 1] <= line) band++;
  const uint32_t max_sfb = line < m ? band + 1 : 0;
  w.put(max_sfb, 6);
  if (max_sfb > 0) {
    // Section data: the bands below in the zero book, the line's band in
    // book 1 (signed quadruples).
    auto section = [&w](uint32_t book, uint32_t length) {
      w.put(book, 4);
      for (; length >= 31; length -= 31) w.put(31, 5);
      w.put(length, 5);
    };
    if (band > 0) section(0, band);
    section(1, 1);
    w.put(aac_scalefactor_code[60], aac_scalefactor_bits[60]);
  }
  w.put(0, 1);  // tns_data_present
  if (max_sfb > 0) {
    const aac_spectral_book &book = aac_spectral_books[1];
    for (uint32_t i = bands[band]; i < bands[band + 1]; i += 4) {
      uint32_t index = 0;
      for (uint32_t j = 0; j < 4; j++) index = index * 3 + (i + j == line ? 2 : 1);
      w.put(book.code[index], book.bits[index]);
    }
  }
  w.align();
  return w.overrun ? 0 : w.bytes();
}

// libavcodec's output, in 16-bit sample units, for the frame holding
// `line` followed by silence; empty when it refused.
std::vector<double> decode_line(uint32_t m, uint32_t line) {
  std::vector<double> out;
  const AVCodec *aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (aac == nullptr) return out;
  AVCodecContext *context = avcodec_alloc_context3(aac);
  uint8_t asc[8];
  aac_bit_writer w{asc, sizeof asc, 0, false};
  w.put(31, 5);
  w.put(39 - 32, 6);  // ER AAC ELD
  w.put(3, 4);        // 48000 Hz
  w.put(1, 4);        // mono
  w.put(m == 480 ? 1 : 0, 1);
  w.put(0, 3);  // resilience flags
  w.put(0, 1);  // no low-delay SBR
  w.put(0, 4);  // ELDEXT_TERM
  w.put(0, 2);  // epConfig
  w.align();
  context->extradata = static_cast<uint8_t *>(av_mallocz(w.bytes() + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(context->extradata, asc, w.bytes());
  context->extradata_size = static_cast<int>(w.bytes());
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  bool failed = avcodec_open2(context, aac, nullptr) < 0;
  for (uint32_t f = 0; !failed && f <= SILENT_FRAMES; f++) {
    uint8_t unit[256 + AV_INPUT_BUFFER_PADDING_SIZE] = {};
    const size_t size = write_unit(m, f == 0 ? line : m, unit, 256);
    packet->data = unit;
    packet->size = static_cast<int>(size);
    if (size == 0 || avcodec_send_packet(context, packet) < 0) failed = true;
    while (!failed && avcodec_receive_frame(context, frame) == 0) {
      const float *x = reinterpret_cast<const float *>(frame->extended_data[0]);
      for (int i = 0; i < frame->nb_samples; i++) out.push_back(32768.0 * x[i]);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  if (failed) out.clear();
  return out;
}

// The synthesis window of frame length m; empty when the decoder's output
// does not have the expected form.
std::vector<float> measure(uint32_t m, const aac_eld_fold_t &fold) {
  std::vector<std::vector<double>> outputs;
  for (uint32_t line : LINES) {
    outputs.push_back(decode_line(m, line));
    if (outputs.back().size() != (SILENT_FRAMES + 1) * m) {
      fprintf(stderr, "libavcodec decoded %zu samples of ELD %u\n", outputs.back().size(), m);
      return {};
    }
  }
  std::vector<float> window(4 * m);
  double largest = 0, worst = 0, weakest = 1e9;
  for (uint32_t t = 0; t < 4 * m; t++) {
    double num = 0, den = 0;
    for (size_t l = 0; l < outputs.size(); l++) {
      const double b = fold.sign[t] * cos(M_PI / m * (fold.index[t] + 0.5) * (LINES[l] + 0.5));
      num += outputs[l][t] * b;
      den += b * b;
    }
    window[t] = static_cast<float>(num / den);
    if (den < weakest) weakest = den;
    for (size_t l = 0; l < outputs.size(); l++) {
      const double b = fold.sign[t] * cos(M_PI / m * (fold.index[t] + 0.5) * (LINES[l] + 0.5));
      worst = fmax(worst, fabs(outputs[l][t] - window[t] * b));
      largest = fmax(largest, fabs(outputs[l][t]));
    }
  }
  // Nothing may follow the four frames the window spans.
  for (const auto &o : outputs)
    for (size_t t = 4 * m; t < o.size(); t++) worst = fmax(worst, fabs(o[t]));
  if (!(worst <= 1e-5 * largest)) {
    fprintf(stderr, "ELD %u: the output is no window times the kernels: misfit %g of %g (weakest kernel energy %g)\n",
            m, worst, largest, weakest);
    return {};
  }
  return window;
}

// The analysis that inverts the synthesis of `window`. Output sample tau
// of a frame sums four taps, window(tau + qM) times a DCT-IV output of the
// frame q earlier; the taps reach two DCT-IV outputs, and two samples
// share each such pair, so the synthesis is M/2 two-by-two matrices of
// polynomials in the frame delay. Each one's determinant is a single term
// (the window is built so), which makes its inverse the adjugate divided
// by it, again four taps a sample: the analysis weights. Those of the
// matrices whose determinant comes earlier are delayed to the latest one,
// which puts the span of 4M input samples half a frame off the decoder's
// frames. Empty when the synthesis has no such inverse.
struct eld_analysis {
  std::vector<float> weight;
  std::vector<uint16_t> index;
  uint32_t delay = 0;  // samples from the encoder's input to the decoder's output
};

struct eld_block {
  uint32_t rows[2];
  uint32_t column[2];
  double adjugate[2][2][4];  // [column][row][q]
  double det;
  uint32_t det_delay;
};

eld_analysis invert(uint32_t m, const aac_eld_fold_t &fold, const std::vector<float> &window) {
  // The two DCT-IV outputs each output sample reaches (through even and
  // odd q), and the other sample reaching the same two.
  std::vector<eld_block> blocks;
  std::vector<bool> taken(m, false);
  double largest_stray = 0;
  for (uint32_t r1 = 0; r1 < m; r1++) {
    if (taken[r1]) continue;
    int64_t r2 = -1;
    for (uint32_t other = r1 + 1; other < m && r2 < 0; other++)
      if ((fold.index[other] == fold.index[r1] && fold.index[other + m] == fold.index[r1 + m]) ||
          (fold.index[other] == fold.index[r1 + m] && fold.index[other + m] == fold.index[r1]))
        r2 = other;
    if (r2 < 0) return {};
    taken[r1] = taken[static_cast<size_t>(r2)] = true;
    eld_block b{{r1, static_cast<uint32_t>(r2)}, {fold.index[r1], fold.index[r1 + m]}, {}, 0, 0};
    double p[2][2][4] = {};  // [row][column][q]
    for (uint32_t row = 0; row < 2; row++)
      for (uint32_t q = 0; q < 4; q++) {
        const uint32_t t = b.rows[row] + q * m;
        p[row][fold.index[t] == b.column[0] ? 0 : 1][q] += window[t] * fold.sign[t];
      }
    double det[7] = {};
    for (uint32_t x = 0; x < 4; x++)
      for (uint32_t y = 0; y < 4; y++) det[x + y] += p[0][0][x] * p[1][1][y] - p[0][1][x] * p[1][0][y];
    uint32_t d = 0;
    for (uint32_t e = 1; e < 7; e++)
      if (fabs(det[e]) > fabs(det[d])) d = e;
    for (uint32_t e = 0; e < 7; e++)
      if (e != d) largest_stray = fmax(largest_stray, fabs(det[e] / det[d]));
    b.det = det[d];
    b.det_delay = d;
    for (uint32_t q = 0; q < 4; q++) {
      b.adjugate[0][0][q] = p[1][1][q];
      b.adjugate[0][1][q] = -p[0][1][q];
      b.adjugate[1][0][q] = -p[1][0][q];
      b.adjugate[1][1][q] = p[0][0][q];
    }
    blocks.push_back(b);
  }
  if (!(largest_stray < 1e-4)) {
    fprintf(stderr, "ELD %u: a determinant is not a single term (%g)\n", m, largest_stray);
    return {};
  }
  uint32_t latest = 0;
  for (const auto &b : blocks) latest = b.det_delay > latest ? b.det_delay : latest;
  // Where each tap falls relative to the coded frame's start, on the
  // decoder's grid: sample tau of the frame q' earlier.
  struct tap {
    int64_t at;
    uint32_t column;
    double weight;
  };
  std::vector<tap> taps;
  int64_t first = INT64_MAX, last = INT64_MIN;
  for (const auto &b : blocks)
    for (uint32_t c = 0; c < 2; c++)
      for (uint32_t row = 0; row < 2; row++)
        for (uint32_t q = 0; q < 4; q++) {
          if (b.adjugate[c][row][q] == 0) continue;
          const int64_t at = b.rows[row] - static_cast<int64_t>(q + latest - b.det_delay) * m;
          taps.push_back({at, b.column[c], b.adjugate[c][row][q] / b.det});
          first = at < first ? at : first;
          last = at > last ? at : last;
        }
  if (last - first >= 4 * static_cast<int64_t>(m)) {
    fprintf(stderr, "ELD %u: the analysis spans %lld samples\n", m, static_cast<long long>(last - first + 1));
    return {};
  }
  eld_analysis out;
  out.weight.assign(4 * m, 0);
  out.index.assign(4 * m, 0);
  for (const auto &x : taps) {
    // The span ends with the newest tap.
    const size_t t = static_cast<size_t>(x.at - (last - 4 * static_cast<int64_t>(m) + 1));
    if (out.weight[t] != 0) {
      fprintf(stderr, "ELD %u: span sample %zu feeds two outputs\n", m, t);
      return {};
    }
    out.weight[t] = static_cast<float>(x.weight);
    out.index[t] = static_cast<uint16_t>(x.column);
  }
  // Output sample tau of frame i is input sample tau of frame i - latest on
  // the grid, and the span's newest sample is the encoder's newest.
  out.delay = static_cast<uint32_t>(static_cast<int64_t>(latest * m) + last - m + 1);
  return out;
}

// Scales `analysis` so that it and the synthesis give the input back (the
// DCT-IV pair and the decoder's scale), and the reconstruction in dB on
// noise with the encoder's single-precision analysis; 0 when the output
// does not follow the input at the expected delay.
double calibrate(uint32_t m, const aac_eld_fold_t &fold, const std::vector<float> &synthesis, eld_analysis *analysis) {
  std::vector<float> kernel(m * m);
  std::vector<double> cosines(m * m);
  aac_eld_dct_tables(m, kernel.data(), cosines.data());
  constexpr uint32_t FRAMES = 16;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-10000, 10000);
  std::vector<float> x((FRAMES + 3) * m, 0);  // three silent frames first, for the first span
  for (size_t i = 3 * m; i < x.size(); i++) x[i] = noise(random);
  std::vector<double> y((FRAMES + 3) * m, 0);
  std::vector<float> spectrum(m);
  std::vector<double> wide(m);
  aac_eld_analysis_t bank{m, analysis->weight.data(), analysis->index.data()};
  for (uint32_t f = 0; f < FRAMES; f++) {
    aac_eld_analyse(&bank, x.data() + f * m, kernel.data(), spectrum.data());
    for (uint32_t k = 0; k < m; k++) wide[k] = spectrum[k];
    aac_eld_synthesise(&fold, synthesis.data(), cosines.data(), wide.data(), y.data() + f * m);
  }
  // Frame f's span is x[f m, (f + 4) m), the encoder's input shifted by
  // the three silent frames, and its output begins at y[f m], so output n
  // answers input n + 3m - delay; the check of the delay is
  // that no other shift fits better.
  const size_t first = 4 * m, last = FRAMES * m;
  double best = 0;
  int64_t best_shift = 0;
  for (int64_t shift = -4 * static_cast<int64_t>(m); shift <= 3 * static_cast<int64_t>(m); shift++) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t n = first; n < last; n += 7) {
      const double a = x[static_cast<size_t>(static_cast<int64_t>(n) + shift)];
      xy += a * y[n];
      xx += a * a;
      yy += y[n] * y[n];
    }
    if (xy * xy / (xx * yy) > best) {
      best = xy * xy / (xx * yy);
      best_shift = shift;
    }
  }
  const int64_t shift = 3 * static_cast<int64_t>(m) - analysis->delay;
  if (best_shift != shift) {
    fprintf(stderr, "ELD %u: output follows the input %lld samples late, not %u\n", m,
            static_cast<long long>(3 * static_cast<int64_t>(m) - best_shift), analysis->delay);
    return 0;
  }
  double xy = 0, xx = 0;
  for (size_t n = first; n < last; n++) {
    const double a = x[static_cast<size_t>(static_cast<int64_t>(n) + shift)];
    xy += a * y[n];
    xx += a * a;
  }
  const double gain = xy / xx;
  double error = 0;
  for (size_t n = first; n < last; n++) {
    const double a = x[static_cast<size_t>(static_cast<int64_t>(n) + shift)];
    error += (y[n] / gain - a) * (y[n] / gain - a);
  }
  for (auto &v : analysis->weight) v = static_cast<float>(v / gain);
  return 10 * log10(xx / error);
}

void print_table(FILE *out, const char *name, const std::vector<float> &values) {
  fprintf(out, "const float %s[%zu] = {\n", name, values.size());
  for (size_t i = 0; i < values.size(); i++)
    fprintf(out, "%s%.9g,%s", i % 6 == 0 ? "    " : " ", values[i], i % 6 == 5 || i + 1 == values.size() ? "\n" : "");
  fprintf(out, "};\n");
}

void print_indices(FILE *out, const char *name, const std::vector<uint16_t> &values) {
  fprintf(out, "const uint16_t %s[%zu] = {\n", name, values.size());
  for (size_t i = 0; i < values.size(); i++)
    fprintf(out, "%s%u,%s", i % 12 == 0 ? "    " : " ", values[i], i % 12 == 11 || i + 1 == values.size() ? "\n" : "");
  fprintf(out, "};\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s output.cpp\n", argv[0]);
    return 2;
  }
  FILE *out = fopen(argv[1], "w");
  if (out == nullptr) return 1;
  fprintf(out, "// Made by aac_eld_window_gen from the installed libavcodec decoder.\n");
  fprintf(out, "#include \"codecs/audio/aac/aac_eld_window.h\"\n\n");
  for (uint32_t m : {480u, 512u}) {
    aac_eld_fold_t fold;
    aac_eld_fold_init(&fold, m);
    const std::vector<float> synthesis = measure(m, fold);
    if (synthesis.empty()) return 1;
    eld_analysis analysis = invert(m, fold, synthesis);
    if (analysis.weight.empty()) return 1;
    const double db = calibrate(m, fold, synthesis, &analysis);
    double spread = 0;
    for (uint32_t t = 0; t < 4 * m; t++) {
      const double reversed = m * fabs(synthesis[4 * m - 1 - t]);
      if (reversed > 1e-3) spread = fmax(spread, fabs(fabs(analysis.weight[t]) / reversed - 1));
    }
    if (!(spread < 1e-3)) {
      fprintf(stderr, "ELD %u: the analysis is not the synthesis window reversed (%g)\n", m, spread);
      return 1;
    }
    fprintf(stderr, "ELD %u: reconstruction %.1f dB, delay %u\n", m, db, analysis.delay);
    if (!(db >= 100)) return 1;
    const std::string suffix = std::to_string(m);
    fprintf(out, "const uint32_t aac_eld_delay_%u = %u;\n", m, analysis.delay);
    print_table(out, ("aac_eld_synthesis_" + suffix).c_str(), synthesis);
    print_table(out, ("aac_eld_analysis_" + suffix).c_str(), analysis.weight);
    print_indices(out, ("aac_eld_analysis_index_" + suffix).c_str(), analysis.index);
  }
  return fclose(out) == 0 ? 0 : 1;
}
