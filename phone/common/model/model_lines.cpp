// Shared lines (line appearances) in a fixed pool.
#include "base/qzc/debug/debug.h"
#include "phone/common/model/model_calls.h"

namespace {

// Holds at most MODEL_MAX_SHARED_LINES records; the pointers handed out below are to the pool's
// own records.
model_pool<model_shared_line_t, MODEL_MAX_SHARED_LINES> lines;

}  // namespace

// Returns null when the pool is full. An existing record with the same pair is not looked for
// here, so call model_find_shared_line first where one may exist.
model_shared_line_t *model_new_shared_line(uint32_t line_key, uint32_t appearance) {
  model_shared_line_t *line = lines.take();
  if (!line) {
    QZ_WARN(DEBUG_PHONE, "No free shared lines");
    return nullptr;
  }
  line->line_key = line_key;
  line->appearance = appearance;
  line->value = 1;
  return line;
}

// Both values must match, since one line_key can have several appearances.
model_shared_line_t *model_find_shared_line(uint32_t line_key, uint32_t appearance) {
  return lines.find(
      [&](const model_shared_line_t &l) { return l.line_key == line_key && l.appearance == appearance; });
}

void model_delete_shared_line(uint32_t line_key, uint32_t appearance) {
  lines.remove(model_find_shared_line(line_key, appearance));
}

model_shared_line_t *model_get_first_shared_line() { return lines.first(); }
model_shared_line_t *model_get_next_shared_line(const model_shared_line_t *line) { return lines.next(line); }
uint32_t model_get_shared_line_count() { return lines.count(); }
void model_reset_shared_lines() { lines.reset(); }
