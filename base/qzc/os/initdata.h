#pragma once
// Start-up registration: a module that offers an option, a conversion, a
// handler table or a plug-in places an entry in the `qz_initdata` section;
// every entry of the executable runs once, by priority, before main.
//
// Registration functions may run before the ordinary static initialisers of
// their own file, so the registries they fill must be constant-initialised
// (plain arrays and scalars, no containers with constructors).

#include <cstdint>

#pragma pack(push, 1)
struct qz_initdata_entry {
  int32_t marker;      // always -1, never read
  void (*function)();  // null entries are skipped
  int32_t priority;    // lower runs earlier
};
#pragma pack(pop)
static_assert(sizeof(qz_initdata_entry) == 16, "registration entries are 16 bytes");

enum : int32_t {
  QZ_INITDATA_PRIORITY_LOCKS = 0,
  QZ_INITDATA_PRIORITY_DEFAULT = 5000,
};

// Runs every entry once; later calls return at once.
void quorvane_init_prio_constructors();

struct qz_initdata_ensure {
  qz_initdata_ensure() { quorvane_init_prio_constructors(); }
};

// QZ_INITDATA_PRIO(function, priority) registers `void function()`.
#define QZ_INITDATA_PRIO(fn, prio)                                                      \
  static void fn();                                                                     \
  __attribute__((section("qz_initdata"), used, aligned(1))) static const qz_initdata_entry \
      fn##_initdata = {-1, &fn, (prio)};                                                \
  [[maybe_unused]] static const qz_initdata_ensure fn##_ensure_prio_init;              \
  static void fn()

// QZ_INITDATA(function) { ... } registers at the default priority 5000.
#define QZ_INITDATA(fn) QZ_INITDATA_PRIO(fn, QZ_INITDATA_PRIORITY_DEFAULT)
