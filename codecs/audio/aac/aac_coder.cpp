// The encoder core. Cost of a band under every codebook is counted from the
// Huffman tables; sections are then chosen by dynamic programming over the
// bands, which never costs more than the per-band estimate the noise-level
// search used.

#include "codecs/audio/aac/aac_coder.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "codecs/audio/aac/aac_bits.h"
#include "codecs/audio/aac/aac_tables.h"

namespace {

constexpr uint32_t BOOKS = 12;
constexpr uint32_t MAX_BANDS = AAC_CODER_MAX_BANDS;
constexpr int32_t MAX_QUANT = 8191;
constexpr uint32_t INFINITE_BITS = 1u << 30;
// Scale factor 100 is a quantiser step of 1; each step of the scale factor
// is 1.5 dB.
constexpr int32_t SF_OFFSET = 100;
// ELD codes a band only when it takes away more distortion than this many
// squared steps a bit: about the slope of the quantiser's distortion-rate
// curve, so the bits of a band that buys less go to a finer step for all.
// The value measured best on speech; ELD's filter bank leaks more of a
// tone into weak bands than LD's sine window does.
constexpr float ELD_BAND_WORTH = 0.4f;
constexpr uint32_t POW43_TABLE = 1024;
// The worth of a bit in squared steps of the frame's scale factor when a
// band's own scale factor is chosen. Above one line's distortion-rate
// slope (2 ln 2 / 12), as the bits a band takes coarsen the step of all
// the others; the value measured best on speech, a sweep and a tone.
constexpr float SF_BIT_PRICE = 0.5f;
// Bands whose largest value reaches this at the frame's scale factor are
// tried finer, up to MAX_FINER steps of the scale factor.
constexpr int32_t FINER_FROM = 8;
constexpr int32_t MAX_FINER = 40;
constexpr int32_t FINER_STEP = 2;

float dct_480[480 * 480];
float dct_512[512 * 512];
float pow43[POW43_TABLE];  // q^(4/3)
std::once_flag dct_once;

void make_dct(float *table, uint32_t n) {
  for (uint32_t k = 0; k < n; k++)
    for (uint32_t i = 0; i < n; i++)
      table[k * n + i] = static_cast<float>(2.0 * cos(M_PI / n * (i + 0.5) * (k + 0.5)));
}

uint32_t escape_bits(int32_t v) {
  if (v < 16) return 0;
  uint32_t n = 4;
  while ((v >> (n + 1)) != 0) n++;
  return (n - 4 + 1) + n;
}

// Index of a tuple in `book` and its sign bits, for unsigned books.
uint32_t tuple_index(const aac_spectral_book &book, const int32_t *q, uint32_t *sign_bits, uint32_t *escapes) {
  uint32_t index = 0;
  *sign_bits = 0;
  *escapes = 0;
  const int32_t span = book.is_signed ? 2 * book.largest + 1 : book.largest + 1;
  for (uint32_t i = 0; i < book.dimension; i++) {
    int32_t v = q[i];
    if (book.is_signed) {
      index = index * static_cast<uint32_t>(span) + static_cast<uint32_t>(v + book.largest);
    } else {
      int32_t a = v < 0 ? -v : v;
      if (a != 0) (*sign_bits)++;
      if (book.largest == 16 && a >= 16) {
        *escapes += escape_bits(a);
        a = 16;
      }
      index = index * static_cast<uint32_t>(span) + static_cast<uint32_t>(a);
    }
  }
  return index;
}

uint32_t band_bits(const aac_spectral_book &book, const int32_t *q, uint32_t lines) {
  uint32_t bits = 0;
  for (uint32_t i = 0; i < lines; i += book.dimension) {
    uint32_t signs = 0, escapes = 0;
    bits += book.bits[tuple_index(book, q + i, &signs, &escapes)] + signs + escapes;
  }
  return bits;
}

void write_band(aac_bit_writer *w, const aac_spectral_book &book, const int32_t *q, uint32_t lines) {
  for (uint32_t i = 0; i < lines; i += book.dimension) {
    uint32_t signs = 0, escapes = 0;
    const uint32_t index = tuple_index(book, q + i, &signs, &escapes);
    w->put(book.code[index], book.bits[index]);
    if (book.is_signed) continue;
    for (uint32_t j = 0; j < book.dimension; j++)
      if (q[i + j] != 0) w->put(q[i + j] < 0 ? 1 : 0, 1);
    if (book.largest != 16) continue;
    for (uint32_t j = 0; j < book.dimension; j++) {
      const int32_t a = q[i + j] < 0 ? -q[i + j] : q[i + j];
      if (a < 16) continue;
      uint32_t n = 4;
      while ((a >> (n + 1)) != 0) n++;
      for (uint32_t p = 4; p < n; p++) w->put(1, 1);
      w->put(0, 1);
      w->put(static_cast<uint32_t>(a) - (1u << n), n);
    }
  }
}

struct frame_plan {
  uint32_t max_sfb;
  int32_t sf[MAX_BANDS];            // of the coded bands
  uint32_t cost[MAX_BANDS][BOOKS];  // INFINITE_BITS where the book cannot hold the band
  uint32_t best_book[MAX_BANDS];
  uint32_t section_count;
  uint32_t section_book[MAX_BANDS];
  uint32_t section_length[MAX_BANDS];
};

uint32_t section_header_bits(uint32_t length) { return 4 + 5 * (length / 31 + 1); }

uint32_t scalefactor_bits(int32_t difference) { return aac_scalefactor_bits[difference + 60]; }

float step_of(int32_t sf) { return exp2f(0.25f * static_cast<float>(sf - SF_OFFSET)); }

// Quantises the lines of band b at scale factor `sf`; the largest
// magnitude.
int32_t quantise_band(aac_coder_t *c, uint32_t b, int32_t sf) {
  const float scale = exp2f(-0.1875f * static_cast<float>(sf - SF_OFFSET));
  int32_t largest = 0;
  for (uint32_t i = c->bands[b]; i < c->bands[b + 1]; i++) {
    int32_t q = 0;
    if (i < c->top_line) {
      q = static_cast<int32_t>(c->magnitude[i] * scale + 0.4054f);
      if (q > MAX_QUANT) q = MAX_QUANT;
    }
    if (q > largest) largest = q;
    c->quantised[i] = c->spectrum[i] < 0 ? -q : q;
  }
  return largest;
}

// The squared error of band b's lines as the decoder rebuilds them.
float band_distortion(const aac_coder_t *c, uint32_t b, float step) {
  float sum = 0;
  for (uint32_t i = c->bands[b]; i < c->bands[b + 1]; i++) {
    const int32_t q = c->quantised[i] < 0 ? -c->quantised[i] : c->quantised[i];
    const float x = fabsf(c->spectrum[i]);
    const float level = q < static_cast<int32_t>(POW43_TABLE) ? pow43[q] : powf(static_cast<float>(q), 4.0f / 3.0f);
    const float e = x - level * step;
    sum += e * e;
  }
  return sum;
}

// Fills the band's cost under every book that holds `largest`; its
// cheapest book, 0 for a silent band.
uint32_t band_costs(const aac_coder_t *c, uint32_t b, int32_t largest, uint32_t *cost) {
  uint32_t best = 0;
  for (uint32_t k = 0; k < BOOKS; k++) cost[k] = INFINITE_BITS;
  if (largest == 0) {
    cost[0] = 0;
    return 0;
  }
  const uint32_t start = c->bands[b], end = c->bands[b + 1];
  for (uint32_t k = 1; k < BOOKS; k++) {
    if (aac_spectral_books[k].largest < largest && k != 11) continue;
    cost[k] = band_bits(aac_spectral_books[k], c->quantised + start, end - start);
    if (best == 0 || cost[k] < cost[best]) best = k;
  }
  return best;
}

// Quantises the frame at scale factor `sf`, each band `offset` finer, and
// fills the band costs (each with its scale factor's difference); the
// estimate of the frame's payload bits (sections as runs of each band's
// cheapest book).
uint32_t quantise(aac_coder_t *c, int32_t sf, const int32_t *offset, frame_plan *plan) {
  const float step = step_of(sf);
  plan->max_sfb = 0;
  uint32_t estimate = 0;
  uint32_t previous_book = BOOKS;
  int32_t previous_sf = sf;
  for (uint32_t b = 0; b < c->band_count; b++) {
    int32_t band_sf = sf - offset[b];
    if (band_sf < 0) band_sf = 0;
    const int32_t largest = quantise_band(c, b, band_sf);
    uint32_t *cost = plan->cost[b];
    uint32_t best = band_costs(c, b, largest, cost);
    if (best != 0) {
      const uint32_t sf_bits = scalefactor_bits(band_sf - previous_sf);
      for (uint32_t k = 1; k < BOOKS; k++)
        if (cost[k] < INFINITE_BITS) cost[k] += sf_bits;
      // ELD codes a band only when it takes away more distortion than
      // its bits are worth.
      if (c->object_type == 39 && c->band_energy[b] - band_distortion(c, b, step_of(band_sf)) <
                                      ELD_BAND_WORTH * step * step * static_cast<float>(cost[best])) {
        for (uint32_t i = c->bands[b]; i < c->bands[b + 1]; i++) c->quantised[i] = 0;
        best = band_costs(c, b, 0, cost);
      }
    }
    if (best != 0) {
      plan->max_sfb = b + 1;
      plan->sf[b] = band_sf;
      previous_sf = band_sf;
    }
    plan->best_book[b] = best;
    estimate += cost[best];
    if (best != previous_book) estimate += 9;
    previous_book = best;
  }
  return estimate;
}

// How much finer than the frame's scale factor `sf` each band is coded.
// The power-law quantiser's step grows with the value, so at one scale
// factor for all the loud lines of a band carry far more noise than the
// quiet ones (a tone's few lines most of the frame's): a band whose lines
// are large is given the finer scale factor where its distortion and its
// bits, scale factor differences included, weigh least, at the price of
// a bit that the frame's own step sets.
// Whether any band is.
bool choose_offsets(aac_coder_t *c, int32_t sf, int32_t *offset) {
  const float step = step_of(sf);
  const float price = SF_BIT_PRICE * step * step;
  int32_t previous_sf = sf;
  uint32_t cost[BOOKS];
  bool any = false;
  for (uint32_t b = 0; b < c->band_count; b++) {
    offset[b] = 0;
    const int32_t largest = quantise_band(c, b, sf);
    if (largest == 0) continue;
    float best_weight = 0;
    int32_t best_sf = sf;
    if (largest >= FINER_FROM) {
      // The weight falls and then rises with the step: the search stops
      // once two finer steps weighed more.
      for (int32_t finer = 0, worse = 0; finer <= MAX_FINER && sf - finer >= 0 && worse < 2; finer += FINER_STEP) {
        const int32_t band_sf = sf - finer;
        const int32_t q = quantise_band(c, b, band_sf);
        if (q >= MAX_QUANT) break;
        const uint32_t book = band_costs(c, b, q, cost);
        // The difference into the band and the one back out of it.
        const float sf_bits = static_cast<float>(scalefactor_bits(band_sf - previous_sf) +
                                                 scalefactor_bits(sf - band_sf) - scalefactor_bits(sf - previous_sf));
        const float bits = static_cast<float>(cost[book]) + sf_bits;
        const float weight = band_distortion(c, b, step_of(band_sf)) + price * bits;
        if (finer == 0 || weight < best_weight) {
          best_weight = weight;
          best_sf = band_sf;
          worse = 0;
        } else {
          worse++;
        }
      }
    }
    offset[b] = sf - best_sf;
    any = any || offset[b] != 0;
    previous_sf = best_sf;
  }
  return any;
}

// Sections over the first max_sfb bands with the fewest bits.
uint32_t choose_sections(frame_plan *plan) {
  const uint32_t n = plan->max_sfb;
  uint32_t best[MAX_BANDS + 1];
  uint32_t from[MAX_BANDS + 1], book[MAX_BANDS + 1];
  best[0] = 0;
  for (uint32_t j = 1; j <= n; j++) {
    best[j] = INFINITE_BITS;
    for (uint32_t k = 0; k < BOOKS; k++) {
      uint32_t sum = 0;
      for (uint32_t i = j; i-- > 0;) {
        if (plan->cost[i][k] >= INFINITE_BITS) break;
        sum += plan->cost[i][k];
        const uint32_t total = best[i] + sum + section_header_bits(j - i);
        if (total < best[j]) {
          best[j] = total;
          from[j] = i;
          book[j] = k;
        }
      }
    }
  }
  uint32_t count = 0;
  uint32_t reversed_book[MAX_BANDS], reversed_length[MAX_BANDS];
  for (uint32_t j = n; j > 0; j = from[j]) {
    reversed_book[count] = book[j];
    reversed_length[count] = j - from[j];
    count++;
  }
  plan->section_count = count;
  for (uint32_t s = 0; s < count; s++) {
    plan->section_book[s] = reversed_book[count - 1 - s];
    plan->section_length[s] = reversed_length[count - 1 - s];
  }
  return best[n];
}

// The smallest frame scale factor in [low, high] whose frame fits
// `budget`; `high` when none does.
int32_t finest_fitting(aac_coder_t *c, int32_t low, int32_t high, const int32_t *offset, uint32_t budget,
                       frame_plan *plan) {
  while (low < high) {
    const int32_t mid = (low + high) / 2;
    if (quantise(c, mid, offset, plan) <= budget)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

// As finest_fitting over [low, 255], searched from `guess` outwards by
// doubling steps: the answer is seldom far from the last frame's.
int32_t finest_fitting_from(aac_coder_t *c, int32_t low, int32_t guess, const int32_t *offset, uint32_t budget,
                            frame_plan *plan) {
  int32_t high = guess < low ? low : guess > 255 ? 255 : guess;
  if (quantise(c, high, offset, plan) <= budget) {
    for (int32_t reach = 1; high > low; reach *= 2) {
      const int32_t probe = high - reach > low ? high - reach : low;
      if (quantise(c, probe, offset, plan) > budget) {
        low = probe + 1;
        break;
      }
      high = probe;
    }
  } else {
    for (int32_t reach = 1; high < 255; reach *= 2) {
      low = high + 1;
      high = low + reach < 255 ? low + reach : 255;
      if (quantise(c, high, offset, plan) <= budget) break;
    }
  }
  return finest_fitting(c, low, high, offset, budget, plan);
}

void set_magnitudes(aac_coder_t *c) {
  for (uint32_t k = 0; k < c->frame_length; k++) c->magnitude[k] = powf(fabsf(c->spectrum[k]), 0.75f);
  for (uint32_t b = 0; b < c->band_count; b++) {
    float sum = 0;
    for (uint32_t i = c->bands[b]; i < c->bands[b + 1]; i++) sum += c->spectrum[i] * c->spectrum[i];
    c->band_energy[b] = sum;
  }
}

void mdct(aac_coder_t *c, const int16_t *samples) {
  const uint32_t n = c->frame_length, half = n / 2;
  float z[2 * AAC_CODER_MAX_FRAME];
  for (uint32_t i = 0; i < n; i++) {
    z[i] = c->span[i] * c->window[i];
    const float x = samples[i];
    z[n + i] = x * c->window[n + i];
    c->span[i] = x;
  }
  float u[AAC_CODER_MAX_FRAME];
  for (uint32_t i = 0; i < half; i++) {
    u[i] = -z[n + half - 1 - i] - z[n + half + i];
    u[half + i] = z[i] - z[n - 1 - i];
  }
  aac_dct4(c->dct, u, n, c->spectrum);
  set_magnitudes(c);
}

void eld_analysis(aac_coder_t *c, const int16_t *samples) {
  const uint32_t n = c->frame_length;
  for (uint32_t i = 0; i < n; i++) c->span[3 * n + i] = samples[i];
  aac_eld_analyse(&c->eld, c->span, c->dct, c->spectrum);
  memmove(c->span, c->span + n, 3 * n * sizeof c->span[0]);
  set_magnitudes(c);
}

}  // namespace

error_code aac_coder_init(aac_coder_t *c, uint32_t object_type, uint32_t frame_length, uint32_t sample_rate,
                          uint32_t bit_rate, uint32_t bandwidth) {
  if ((frame_length != 480 && frame_length != 512) || sample_rate != 48000 || (object_type != 23 && object_type != 39) ||
      bit_rate == 0)
    return ERROR_INVALID_ARGUMENT;
  std::call_once(dct_once, [] {
    make_dct(dct_480, 480);
    make_dct(dct_512, 512);
    for (uint32_t q = 0; q < POW43_TABLE; q++) pow43[q] = static_cast<float>(pow(q, 4.0 / 3.0));
  });
  memset(c, 0, sizeof *c);
  c->object_type = object_type;
  c->frame_length = frame_length;
  c->sample_rate = sample_rate;
  c->bit_rate = bit_rate;
  c->dct = frame_length == 480 ? dct_480 : dct_512;
  c->bands = frame_length == 480 ? aac_bands_480_48k : aac_bands_512_48k;
  c->band_count = frame_length == 480 ? sizeof aac_bands_480_48k / 2 - 1 : sizeof aac_bands_512_48k / 2 - 1;
  // Unless set, the audio bandwidth grows with the bit rate: a third of it in Hz.
  if (bandwidth == 0) bandwidth = bit_rate / 3;
  uint32_t top = static_cast<uint32_t>(static_cast<uint64_t>(bandwidth) * 2 * frame_length / sample_rate);
  c->top_line = top > frame_length ? frame_length : top;
  for (uint32_t i = 0; i < 2 * frame_length; i++)
    c->window[i] = static_cast<float>(sin(M_PI / (2 * frame_length) * (i + 0.5)));
  if (object_type == 39) aac_eld_analysis_of(frame_length, &c->eld);
  return ERROR_SUCCESS;
}

error_code aac_coder_encode(aac_coder_t *c, const int16_t *samples, uint8_t *output, size_t capacity,
                            size_t *length) {
  const bool eld = c->object_type == 39;
  if (eld)
    eld_analysis(c, samples);
  else
    mdct(c, samples);
  const int32_t target = static_cast<int32_t>(static_cast<uint64_t>(c->bit_rate) * c->frame_length / c->sample_rate);
  // The fixed fields: element tag, global gain, ics_info, and the three
  // tool flags (ELD: global gain, max_sfb and the TNS flag); then the
  // length byte LATM adds and alignment.
  const int32_t fixed = (eld ? 8 + 6 + 1 : 4 + 8 + 11 + 3) + 8 + 7;
  int32_t budget = target + c->reservoir - fixed;
  if (budget < 0) budget = 0;
  frame_plan plan;
  // No line may need more than the largest escape value.
  float loudest = 0;
  for (uint32_t i = 0; i < c->top_line; i++)
    if (c->magnitude[i] > loudest) loudest = c->magnitude[i];
  int32_t low = 0;
  if (loudest > 0) {
    const double needed = SF_OFFSET + (log2(static_cast<double>(loudest)) - log2(MAX_QUANT - 0.5)) / 0.1875;
    low = needed < 0 ? 0 : needed > 255 ? 255 : static_cast<int32_t>(ceil(needed));
  }
  int32_t offset[MAX_BANDS] = {};
  // The finest frame scale factor that fits the budget with one scale
  // factor for all bands; then again with the bands' own offsets, chosen
  // at that step, which only cost bits and so need a coarser frame step.
  int32_t sf = finest_fitting_from(c, low, c->last_sf, offset, static_cast<uint32_t>(budget), &plan);
  const int32_t one_sf = sf;
  if (choose_offsets(c, sf, offset))
    sf = finest_fitting_from(c, sf, sf + 1, offset, static_cast<uint32_t>(budget), &plan);
  uint32_t bits = quantise(c, sf, offset, &plan);
  if (bits > static_cast<uint32_t>(budget)) {
    sf = one_sf;
    memset(offset, 0, sizeof offset);
    bits = quantise(c, sf, offset, &plan);
  }
  if (bits > static_cast<uint32_t>(budget)) {
    plan.max_sfb = 0;
    memset(c->quantised, 0, sizeof c->quantised);
  }
  bits = choose_sections(&plan);
  c->last_sf = one_sf;

  // An ELD channel stream has no element tag, no window fields and no
  // pulse or gain control flags.
  aac_bit_writer w{output, capacity, 0, false};
  if (!eld) w.put(0, 4);  // element_instance_tag
  w.put(static_cast<uint32_t>(sf), 8);
  if (!eld) {
    w.put(0, 1);  // ics_reserved_bit
    w.put(0, 2);  // ONLY_LONG_SEQUENCE
    w.put(0, 1);  // sine window
  }
  w.put(plan.max_sfb, 6);
  if (!eld) w.put(0, 1);  // no long-term prediction
  for (uint32_t s = 0; s < plan.section_count; s++) {
    w.put(plan.section_book[s], 4);
    uint32_t left = plan.section_length[s];
    while (left >= 31) {
      w.put(31, 5);
      left -= 31;
    }
    w.put(left, 5);
  }
  for (uint32_t s = 0, band = 0, previous = static_cast<uint32_t>(sf); s < plan.section_count; s++)
    for (uint32_t i = 0; i < plan.section_length[s]; i++, band++) {
      if (plan.section_book[s] == 0) continue;
      const int32_t difference = plan.sf[band] - static_cast<int32_t>(previous);
      w.put(aac_scalefactor_code[60 + difference], aac_scalefactor_bits[60 + difference]);
      previous = static_cast<uint32_t>(plan.sf[band]);
    }
  if (!eld) w.put(0, 1);  // pulse_data_present
  w.put(0, 1);            // tns_data_present
  if (!eld) w.put(0, 1);  // gain_control_data_present
  for (uint32_t s = 0, band = 0; s < plan.section_count; s++)
    for (uint32_t i = 0; i < plan.section_length[s]; i++, band++)
      if (plan.section_book[s] != 0)
        write_band(&w, aac_spectral_books[plan.section_book[s]], c->quantised + c->bands[band],
                   c->bands[band + 1] - c->bands[band]);
  w.align();
  if (w.overrun) return ERROR_OUT_OF_MEMORY;
  *length = w.bytes();
  (void)bits;
  c->reservoir += target - static_cast<int32_t>(8 * *length + 8);
  if (c->reservoir > 2 * target) c->reservoir = 2 * target;
  if (c->reservoir < -target) c->reservoir = -target;
  return ERROR_SUCCESS;
}
