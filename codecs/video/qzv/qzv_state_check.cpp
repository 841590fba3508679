// The state's own consistency rules, checked around every operation when
// asked for: a violation is a fault of this code and ends the process.

#include "base/qzc/debug/debug.h"
#include "codecs/video/qzv/qzv_state.h"

namespace {

// The five digits are the flags in argument order: picture 7 with is_ltrf and sends_ltrf set
// prints as "{ 7 01010 }". Passing ltrf_flag as false forces the second digit to 0.
void append_frame(strbuf *text, const qzv_frame_t *f, bool ltrf_flag) {
  strbuf_appendf(text, "  { %lld %d%d%d%d%d }", static_cast<long long>(f->number), f->is_idr, ltrf_flag ? f->is_ltrf : 0,
                 f->refers_ltrf, f->sends_ltrf, f->refers_strf);
}

void append_list(strbuf *text, const dlist *list) {
  for (auto *f = static_cast<const qzv_frame_t *>(dlist_head(list)); f;
       f = static_cast<const qzv_frame_t *>(dlist_next_i(f)))
    append_frame(text, f, true);
}

// Must not return, because the checks after a failed one build on the rule it tested. The state is
// logged before the assertion ends the process, as nothing can be read from it afterwards.
[[noreturn]] void check_failed(qzv_state_t *s, const char *rule) {
  QZ_ERROR(DEBUG_VIDEO, "QZV: failed check: %s", rule);
  char buffer[8192];
  strbuf text;
  strbuf_init(&text, buffer, sizeof buffer);
  qzv_dump_state_locked(s, &text);
  QZ_ERROR(DEBUG_VIDEO, "QZV: state: %s", buffer);
  debug_assert_failed(__FILE__, __LINE__, "qzv_check_consistency", "0", "%s", rule);
}

}  // namespace

void qzv_dump_state_locked(qzv_state_t *s, strbuf *text) {
  strbuf_appendf(text, "\nQZV:  ACK %lld  NACK %lld\n", static_cast<long long>(s->max_ack),
                 static_cast<long long>(s->max_nack));
  strbuf_appendf(text, "  IDR %d  OSL %d  ORL %d  ORS %d  GLI %d\n", s->idr_ok, s->osl, s->orl, s->ors, s->good_ltrf);
  strbuf_append(text, "  Unsent:");
  append_list(text, &s->unsent);
  strbuf_append(text, "\n  Sent:  ");
  append_list(text, &s->inflight);
  strbuf_append(text, "\n  Acked: ");
  append_list(text, &s->acked);
  strbuf_append(text, "\n  LTRF:  ");
  for (const qzv_frame_t *slot : s->ltrf) {
    if (slot) append_frame(text, slot, true);
    else strbuf_append(text, "  { empty }");
  }
  // Not a list of its own: this row walks the acked list again and leaves out the long-term
  // references.
  strbuf_append(text, "\n  STRF:  ");
  for (auto *f = static_cast<const qzv_frame_t *>(dlist_head(&s->acked)); f;
       f = static_cast<const qzv_frame_t *>(dlist_next_i(f)))
    if (!f->is_ltrf) append_frame(text, f, false);
}

// Walks all four lists once, testing each record by itself, and then compares the totals. The
// caller must hold the lock and have finished moving records, since one that is between two lists
// counts as lost.
void qzv_check_consistency(qzv_state_t *s) {
  char rule[160];
  // too_long is a printf format that takes one size_t, while corrupted is plain text printed
  // through %s; new rows must keep to that.
  struct named {
    dlist *list;
    int state;
    const char *too_long;
    const char *corrupted;
  } lists[] = {
      {&s->unsent, QZV_FRAME_UNSENT, "Unsent frame list is too long (%zu).", "Unsent frame list is corrupted."},
      {&s->inflight, QZV_FRAME_INFLIGHT, "Sent frame list is too long (%zu).", "Sent frame list is corrupted."},
      {&s->acked, QZV_FRAME_ACKED, "Acked frame list is too long (%zu).", "Acked frame list is corrupted."},
      {&s->free_list, QZV_FRAME_FREE, "Free frame list is too long (%zu).", "Free frame list is corrupted."},
  };
  size_t total = 0, in_use = 0;
  int idrs = 0, ltrfs = 0, sends = 0;
  for (auto &l : lists) {
    if (l.list->count > static_cast<uint64_t>(s->frame_count)) {
      snprintf(rule, sizeof rule, l.too_long, static_cast<size_t>(l.list->count));
      check_failed(s, rule);
    }
    // Asserts directly instead of going through check_failed, whose state dump would follow the
    // links just found to be broken.
    if (!dlist_is_valid(l.list)) debug_assert_failed(__FILE__, __LINE__, "qzv_check_consistency", "0", "%s", l.corrupted);
    for (auto *f = static_cast<qzv_frame_t *>(dlist_head(l.list)); f; f = static_cast<qzv_frame_t *>(dlist_next_i(f))) {
      total++;
      // The total runs on across all four lists, so a record that is reachable twice pushes it
      // over the pool size.
      if (total > static_cast<size_t>(s->frame_count)) check_failed(s, "Found more frames than allowed (circular reference?).");
      if (f->state != l.state) check_failed(s, "Invalid state to be in list.");
      // Free records keep no rules beyond their number; their other fields may be stale and are
      // not looked at.
      if (l.state == QZV_FRAME_FREE) {
        if (f->number != -1) check_failed(s, "In-use frame found in free list.");
        continue;
      }
      in_use++;
      // The cast back to 16 bits makes the span survive wraparound: 65530 to 5 gives 11. A
      // reversed pair such as 10 to 5 gives 65531 and fails. Unsent records are tested too, so
      // their fields must already hold a plausible pair.
      uint16_t diff = static_cast<uint16_t>(f->last_seq - f->first_seq);
      if (diff > 1000) {
        snprintf(rule, sizeof rule, "Invalid RTP sequence numbers, start %u end %u diff %u.", f->first_seq, f->last_seq,
                 diff);
        check_failed(s, rule);
      }
      if (f->is_idr) {
        idrs++;
        if (!f->is_ltrf || f->ltrf_idx != 0) check_failed(s, "IDR frame must be LTRF 0.");
        if (f->number != 0) check_failed(s, "IDR frame must be frame 0.");
        if (f->ref != -1) check_failed(s, "IDR frame must not have a reference frame.");
      } else {
        // Together with the IDR branch this makes number 0 and is_idr equivalent for every record
        // in use.
        if (f->number == 0) check_failed(s, "Non-IDR frame must not be frame 0.");
        if (f->ref < 0) check_failed(s, "Non-IDR frame must have a reference frame.");
        if (f->ref >= f->number) check_failed(s, "Non-IDR frame reference must have lower frame counter.");
      }
      if (f->is_ltrf) {
        ltrfs++;
        // Has to come before the slot lookup below, which uses ltrf_idx to index a two-entry
        // array.
        if (f->ltrf_idx != 0 && f->ltrf_idx != 1) check_failed(s, "LTRF must have valid ltrf_idx.");
        if (s->ltrf[f->ltrf_idx] != f) check_failed(s, "LTRF found but does not match global reference.");
      }
      sends += f->sends_ltrf;
    }
  }
  // Counted over unsent, inflight and acked together, so an old IDR picture must have left all
  // three lists before a new one enters.
  if (idrs > 1) check_failed(s, "At most one IDR frame may be present at any time.");
  if (ltrfs > 2) check_failed(s, "At most two LTRFs may be present at any time.");
  if (sends > 1) check_failed(s, "At most one LTRF send may be present at any time.");
  if (in_use > static_cast<size_t>(s->frame_count)) check_failed(s, "Found more frames than allowed (circular reference?).");
  // Catches a record that was unlinked but never put back: with a pool of 20, finding 19 fails
  // here.
  if (total != static_cast<size_t>(s->frame_count)) check_failed(s, "Lists do not add up: lost some frames somewhere.");
}
