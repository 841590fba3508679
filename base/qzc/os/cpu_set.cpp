/*
 * Keeps a set of CPU numbers as the bits of one 64-bit word with a lock beside it. Calls check
 * their arguments first and then hold the lock to the end of the scope, so a single call is atomic
 * but a sequence of calls is not. Text in the kernel's list syntax is parsed into a mask before it
 * is stored, and describe turns a mask back into text. Init has to come before any other call,
 * because it sets up the lock the others take.
 */
#include "base/qzc/os/cpu_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/qzc/debug/debug.h"

namespace {
// Releases the lock on every return path, including the early error returns. The set must already
// be known to be non-null.
struct locked {
  explicit locked(qz_cpu_set *s) : set(s) { os_lock_obtain(&set->lock); }
  ~locked() { os_lock_release(&set->lock); }
  qz_cpu_set *set;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// __builtin_ctzll is undefined for 0, hence the separate -1 for an empty mask.
int lowest(uint64_t mask) { return mask ? __builtin_ctzll(mask) : -1; }

// Each pass of the outer loop reads one item as a range start to end and adds its bits: "0-3,5"
// gives 0x0F, then 0x2F. An empty item keeps 0 to 0 and so means CPU 0. The output is written only
// on success.
error_code parse(const char *text, size_t length, uint64_t *out) {
  uint64_t mask = 0;
  size_t i = 0;
  // Covers the whole list, not one item: blanks are skipped until the first digit and afterwards
  // may only end the text. So " 4" passes and "0, 1" does not.
  bool any_digit = false;
  for (;;) {
    int start = 0, end = 0;
    bool in_range = false, item_digit = false;
    for (; i < length && text[i] != '\0' && text[i] != ','; i++) {
      char c = text[i];
      if (is_space(c)) {
        if (!any_digit) continue;
        // Trailing white space (a newline from sysfs) is fine, inner is not.
        size_t j = i;
        while (j < length && text[j] != '\0' && is_space(text[j])) j++;
        if (j < length && text[j] != '\0') return ERROR_INVALID_ARGUMENT;
        i = j;
        break;
      }
      if (c >= '0' && c <= '9') {
        any_digit = item_digit = true;
        int &n = in_range ? end : start;
        n = n * 10 + (c - '0');
        // Clamping after each digit also keeps n from overflowing on very long numbers.
        if (n > QZ_CPU_SET_MAX) n = QZ_CPU_SET_MAX;  // out of range either way
        // A single number is a range of one until a dash appears.
        if (!in_range) end = start;
      } else if (c == '-') {
        if (in_range || !item_digit) return ERROR_INVALID_ARGUMENT;
        in_range = true;
        end = 0;
      } else {
        return ERROR_INVALID_ARGUMENT;
      }
    }
    // Refuses reversed ranges such as 3-1. The highest number a list may name is 62, although
    // qz_cpu_set_set also takes 63.
    if (end < start || end > 62) return ERROR_INVALID_ARGUMENT;
    for (int cpu = start; cpu <= end; cpu++) mask |= uint64_t{1} << cpu;
    if (i < length && text[i] == ',') {
      i++;
      continue;
    }
    break;
  }
  *out = mask;
  return ERROR_SUCCESS;
}
}  // namespace

error_code qz_cpu_set_init(qz_cpu_set *set) {
  if (!set) return ERROR_INVALID_ARGUMENT;
  os_lock_init(&set->lock);
  set->mask = 0;
  return ERROR_SUCCESS;
}

error_code qz_cpu_set_destroy(qz_cpu_set *set) {
  if (!set) return ERROR_INVALID_ARGUMENT;
  os_lock_deinit(&set->lock);
  return ERROR_SUCCESS;
}

error_code qz_cpu_set_copy(qz_cpu_set *dst, qz_cpu_set *src) {
  if (!dst || !src) return ERROR_INVALID_ARGUMENT;
  // Returns before the one lock would be taken twice.
  if (dst == src) return ERROR_SUCCESS;
  locked s(src), d(dst);
  dst->mask = src->mask;
  return ERROR_SUCCESS;
}

error_code qz_cpu_set_set(qz_cpu_set *set, int cpu, bool on) {
  return qz_cpu_set_test_and_set(set, cpu, on, nullptr);
}

error_code qz_cpu_set_get(qz_cpu_set *set, int cpu, bool *on) {
  if (!set || !on || cpu < 0 || cpu >= QZ_CPU_SET_MAX) return ERROR_INVALID_ARGUMENT;
  locked l(set);
  *on = set->mask >> cpu & 1;
  return ERROR_SUCCESS;
}

// The old state is read and the new one written under one lock, so of two callers setting the same
// bit only one sees it off. was_on may be null.
error_code qz_cpu_set_test_and_set(qz_cpu_set *set, int cpu, bool on, bool *was_on) {
  if (!set || cpu < 0 || cpu >= QZ_CPU_SET_MAX) return ERROR_INVALID_ARGUMENT;
  locked l(set);
  uint64_t bit = uint64_t{1} << cpu;
  if (was_on) *was_on = set->mask & bit;
  set->mask = on ? set->mask | bit : set->mask & ~bit;
  return ERROR_SUCCESS;
}

int qz_cpu_set_pop(qz_cpu_set *set) {
  if (!set) return -1;
  locked l(set);
  int cpu = lowest(set->mask);
  if (cpu >= 0) set->mask &= ~(uint64_t{1} << cpu);
  return cpu;
}

int qz_cpu_set_get_nth(qz_cpu_set *set, int n) {
  if (!set || n < 0) return -1;
  locked l(set);
  uint64_t m = set->mask;
  // Each step clears the lowest set bit of a copy. In {4, 9, 63}, n = 1 drops 4 and yields 9; n =
  // 3 empties the copy and yields -1.
  for (; n > 0 && m; n--) m &= m - 1;
  return lowest(m);
}

int qz_cpu_set_allocate_n(qz_cpu_set *dst, qz_cpu_set *src, int n) {
  if (!dst || !src || dst == src) return n - 1;
  locked d(dst), s(src);
  // Checked before the loop, so a request is met in full or changes nothing.
  if (n < 0 || __builtin_popcountll(src->mask) < n) return n - 1;
  for (int i = 0; i < n; i++) {
    // Isolates the lowest set bit: 10010 in binary gives 00010.
    uint64_t bit = src->mask & -src->mask;
    src->mask &= ~bit;
    dst->mask |= bit;
  }
  return n;
}

bool qz_cpu_set_is_empty(qz_cpu_set *set) {
  if (!set) return true;
  locked l(set);
  return set->mask == 0;
}

int qz_cpu_set_size(qz_cpu_set *set) {
  if (!set) return 0;
  locked l(set);
  return __builtin_popcountll(set->mask);
}

error_code qz_cpu_set_get_tilera_dataplane_cpus(qz_cpu_set *set) { return qz_cpu_set_get_online_cpus(set); }

error_code qz_cpu_set_get_online_cpus(qz_cpu_set *set) {
  if (!set) return ERROR_INVALID_ARGUMENT;
  locked l(set);
  // Fills in all 64 numbers whatever the machine has; qz_cpu_set_get_linux_online_cpus asks the
  // kernel instead.
  set->mask = ~uint64_t{0};
  return ERROR_SUCCESS;
}

error_code qz_cpu_set_get_linux_online_cpus(qz_cpu_set *set) {
  if (!set) return ERROR_INVALID_ARGUMENT;
  int fd = open("/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ERROR_UNKNOWN;
  char text[128];
  ssize_t n = read(fd, text, sizeof text);
  close(fd);
  if (n <= 0) return ERROR_UNKNOWN;
  // The text has no terminator, so its length goes along. A failed open or read leaves the set as
  // it was, but a failed parse empties it.
  return qz_cpu_set_parselist(text, static_cast<size_t>(n), set);
}

error_code qz_cpu_set_parselist(const char *text, size_t length, qz_cpu_set *set) {
  if (!set || (!text && length)) return ERROR_INVALID_ARGUMENT;
  locked l(set);
  // Cleared first, so a bad list leaves an empty set and not the old one.
  set->mask = 0;
  uint64_t mask;
  error_code e = parse(text, length, &mask);
  if (e == ERROR_SUCCESS) set->mask = mask;
  return e;
}

error_code qz_cpu_set_describe(qz_cpu_set *set, char *buffer, size_t length) {
  if (!set || !buffer) return ERROR_INVALID_ARGUMENT;
  if (length < 3) return ERROR_OUT_OF_MEMORY;
  locked l(set);
  size_t used = 0;
  buffer[used++] = '(';
  for (uint64_t m = set->mask; m; m &= m - 1) {
    char number[4];
    int digits = snprintf(number, sizeof number, "%d", __builtin_ctzll(m));
    // Counts the digits, the space after them and the closing characters: {2} is refused with 4
    // bytes and fits in 5. After this error the buffer holds a partial text without a terminator
    // and must not be read as a string.
    if (used + static_cast<size_t>(digits) + 2 >= length) return ERROR_OUT_OF_MEMORY;
    for (int i = 0; i < digits; i++) buffer[used++] = number[i];
    buffer[used++] = ' ';
  }
  // Steps back over the last space, which the closing bracket then replaces.
  if (set->mask) used--;
  buffer[used++] = ')';
  buffer[used] = '\0';
  return ERROR_SUCCESS;
}

error_code qz_cpu_set_my_cpu(int cpu) {
  // Threads are not pinned: slots are spread over all 64 numbers whatever
  // the machine has.
  QZ_TRACE(DEBUG_BASE, "Thread moving to %d as noop.", cpu);
  return ERROR_SUCCESS;
}

int qz_cpu_get_my_cpu() { return -1; }
