// Measured rows. Add processors here: a mapping row for the brand text,
// and a row of either suite with its score.
#include "phone/common/cpurates/cpu_rates_tables.h"

const cpu_name_row cpu_name_rows[] = {
    {"Intel Xeon E5504", "Intel(R) Xeon(R) CPU E5504 @ 2GHz"},
    {"AMD Phenom II X6 1090T", "AMD Phenom(tm) II X6 1090T Processor"},
    {"AMD A8-3850", "AMD A8-3850 APU with Radeon(tm) HD Graphics"},
    {"Intel Core 2 Quad Q9550", "Intel(R) Core(TM)2 Quad CPU Q9550 @ 2.83GHz"},
    {"AMD Athlon 64 3200+", "AMD Athlon(tm) 64 Processor 3200+"},
    // The service's own devices; always the last row.
    {"Quorvane", "Quad-Core Processor (up to 1.4GHz)"},
};
const size_t cpu_name_row_count = sizeof cpu_name_rows / sizeof cpu_name_rows[0];

const cpu_bench_row cpu_newer_rows[] = {
    {"AMD A8-3850", "DT", 4, "2.9 GHz", "", "", 0, 60.6f, false},
    {"Intel Core 2 Quad Q9550", "DT", 4, "2.83 GHz", "", "", 0, 55.5f, false},
    {"AMD Athlon 64 3200+", "DT", 1, "2.0 GHz", "", "", 0, 9.0f, false},
};
const size_t cpu_newer_row_count = sizeof cpu_newer_rows / sizeof cpu_newer_rows[0];

// No measured rows of the older suite or of the own devices yet.
const cpu_bench_row cpu_older_rows[] = {{nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0.0f, false}};
const size_t cpu_older_row_count = 0;
const cpu_own_device_row cpu_own_device_rows[] = {{nullptr, 0, 0, 0, 0.0f, 0.0f}};
const size_t cpu_own_device_row_count = 0;
