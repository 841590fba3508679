#include "tests/initdata/fixture.h"

// Constant-initialised: entries run before this file's dynamic initialisers.
int initdata_fixture_order[8];
int initdata_fixture_count;
bool initdata_fixture_ran_before_main;

namespace {
void record(int id) {
  if (initdata_fixture_count < 8) initdata_fixture_order[initdata_fixture_count++] = id;
}
}  // namespace

QZ_INITDATA_PRIO(fixture_late, 7000) { record(7000); }
QZ_INITDATA_PRIO(fixture_early, 100) { record(100); }
QZ_INITDATA(fixture_default) { record(5000); }
QZ_INITDATA_PRIO(fixture_first, -5) { record(-5); }

// A null entry must be skipped.
__attribute__((section("qz_initdata"), used)) static const qz_initdata_entry fixture_null_initdata = {-1, nullptr, 1};
