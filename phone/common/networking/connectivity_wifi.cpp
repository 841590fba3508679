// A Wi-Fi link's standard from its data rate and channel: the legacy rates
// by band, then the rates an 802.11n or 802.11ac link can run at, computed
// from the OFDM parameters (data subcarriers, bits per subcarrier, coding
// rate, spatial streams and symbol time) rather than listed.
#include <cstdint>
#include <cstdlib>

#include "phone/common/networking/connectivity.h"

namespace {

struct modulation {
  int bits, rate_num, rate_den;
};
// Modulation and coding schemes 0 to 9.
constexpr modulation MCS[] = {{1, 1, 2}, {2, 1, 2}, {2, 3, 4}, {4, 1, 2}, {4, 3, 4},
                              {6, 2, 3}, {6, 3, 4}, {6, 5, 6}, {8, 3, 4}, {8, 5, 6}};
// Data subcarriers of 20, 40, 80 and 160 MHz channels.
constexpr int SUBCARRIERS[] = {52, 108, 234, 468};

bool in(const int64_t *list, size_t n, int64_t value) {
  for (size_t i = 0; i < n; i++)
    if (list[i] == value) return true;
  return false;
}

// Whether some scheme up to max_mcs, channel width up to max_width and
// stream count up to max_streams, with either guard interval, runs at the
// rate (within 0.1 Mbit/s: tables round to one decimal).
bool high_throughput_rate(int64_t rate, int max_mcs, int max_width, int max_streams) {
  for (int w = 0; w < max_width; w++)
    for (int m = 0; m <= max_mcs; m++)
      for (int s = 1; s <= max_streams; s++) {
        int64_t coded = int64_t{SUBCARRIERS[w]} * MCS[m].bits * MCS[m].rate_num * s;
        // 4 us symbols with the long guard interval, 3.6 us with the short.
        int64_t long_gi = coded * 250000 / MCS[m].rate_den, short_gi = coded * 10000000 / (36 * MCS[m].rate_den);
        if (llabs(rate - long_gi) < 100000 || llabs(rate - short_gi) < 100000) return true;
      }
  return false;
}

}  // namespace

int connectivity_map_wifi_from_rates(int64_t rate, int64_t frequency) {
  int64_t mhz = frequency / 1000000;
  bool band5 = frequency == 0 || (mhz >= 4910 && mhz <= 5875);
  bool band24 = mhz >= 2400 && mhz <= 2500;
  int64_t mbps = rate / 1000000;
  bool whole = rate % 1000000 == 0;
  static const int64_t a_rates[] = {6, 9, 12, 18, 24, 36, 48, 54};
  static const int64_t b_rates[] = {1, 2, 5, 6, 11};
  static const int64_t g_rates[] = {9, 12, 18, 24, 36, 48, 54};
  if (band5 && whole && in(a_rates, 8, mbps)) return CONNECTIVITY_SUBTYPE_80211A;
  // 5.5 Mbit/s counts as 5.
  if (band24 && (whole || rate == 5500000) && in(b_rates, 5, mbps)) return CONNECTIVITY_SUBTYPE_80211B;
  if (band24 && whole && in(g_rates, 7, mbps)) return CONNECTIVITY_SUBTYPE_80211G;
  if (high_throughput_rate(rate, 7, 2, 4)) return CONNECTIVITY_SUBTYPE_80211N;
  if (high_throughput_rate(rate, 9, 4, 8)) return CONNECTIVITY_SUBTYPE_80211AC;
  return CONNECTIVITY_SUBTYPE_UNKNOWN;
}
