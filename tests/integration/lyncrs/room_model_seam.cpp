// The room-system link of a room system, for the core built for tests: the
// model it reports comes from QZ_TEST_ROOM_MODEL (none when unset), so a
// test can run the core as a room system's would run.
#include <cstdlib>

extern "C" int __wrap__Z21room_system_get_modelv() {
  static const int model = [] {
    const char *text = std::getenv("QZ_TEST_ROOM_MODEL");
    return text ? std::atoi(text) : 0;
  }();
  return model;
}
