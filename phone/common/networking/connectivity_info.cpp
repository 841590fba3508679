/*
 * Turns connection reports into text and compares them. Type and subtype numbers index the two
 * name tables, and the bounds check in name_of covers negative and too large values. A report
 * counts as valid when its source address is valid, so printing asks that first and skips the type
 * otherwise.
 */
#include <cstdio>

#include "base/qzc/os/qz_printf.h"
#include "phone/common/networking/connectivity.h"

namespace {

const char *const type_names[] = {"unknown", "ethernet", "wifi", "mobile", "bluetooth", "not-avail"};
const char *const subtype_names[] = {
    "unknown",          "2.5G:GPRS",   "2.5G:EDGE",   "3G:WCDMA",          "3.5G:HSDPA",        "3.5G:HSUPA",
    "2.5G:CDMA1x",      "3G:CDMA-EVDO-0", "3.5G:CDMA-EVDO-A", "3.5G:CDMA-EVDO-B", "?G:eHRPD",     "4G:LTE",
    "eth:10Mb/s",       "eth:100Mb/s", "eth:1Gb/s",   "802.11B",           "802.11G",           "802.11N",
    "3.5G:HSPA+",       "802.11A",     "802.11AC",    "not-avail"};

template <size_t N>
const char *name_of(const char *const (&names)[N], int value) {
  // The sign test comes before the cast, since -1 cast to size_t would be huge.
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "UNKNOWN";
}

}  // namespace

const char *connectivity_type_to_str(int type) { return name_of(type_names, type); }
const char *connectivity_subtype_to_str(int subtype) { return name_of(subtype_names, subtype); }

void connectivity_info_to_str(const connectivity_info *report, char *text, size_t size) {
  if (!connectivity_info_valid(report)) {
    snprintf(text, size, "none");
    return;
  }
  qz_sprintf(text, size, "%p{qz_sock_addr:ip} %s %s", &report->source, connectivity_type_to_str(report->type),
             connectivity_subtype_to_str(report->subtype));
}

// Ports take no part, so two reports differing just in port are equal.
bool connectivity_info_equal(const connectivity_info *a, const connectivity_info *b) {
  return qz_sock_addr_equals_addr(&a->source, &b->source) && a->type == b->type && a->subtype == b->subtype;
}

bool connectivity_info_valid(const connectivity_info *report) { return qz_sock_addr_is_valid(&report->source); }
