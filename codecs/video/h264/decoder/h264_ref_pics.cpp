#include "codecs/video/h264/decoder/h264_ref_pics.h"

#include <cstdio>
#include <cstring>

#include "base/image/image_pool.h"
#include "codecs/video/h264/decoder/h264_decoder.h"

#define REF_WARN(refs, ...)                                                               \
  do {                                                                                    \
    if ((refs)->limiter)                                                                  \
      QZ_LOG_RATELIMIT((refs)->limiter, DEBUG_VIDEO, DEBUG_LEVEL_WARNING, __VA_ARGS__);   \
    else                                                                                  \
      QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_WARNING, __VA_ARGS__);                              \
  } while (0)

namespace {

h264_ref_pic_t *as_ref(void *item) { return static_cast<h264_ref_pic_t *>(item); }
h264_ref_pic_t *next_of(const h264_ref_pic_t *e) { return as_ref(dlist_next_i(e)); }
h264_ref_pic_t *head_of(const dlist *l) { return as_ref(dlist_head(l)); }
h264_ref_pic_t *tail_of(const dlist *l) { return as_ref(dlist_tail(l)); }

int32_t total(const h264_ref_pics_t *refs) {
  return static_cast<int32_t>(dlist_size(&refs->short_term) + dlist_size(&refs->long_term));
}

int32_t window(const h264_ref_pics_t *refs) {
  return refs->max_num_ref_frames > 1 ? refs->max_num_ref_frames : 1;
}

int32_t wrap(int64_t value, int32_t m) { return static_cast<int32_t>(((value % m) + m) % m); }

h264_ref_pic_t *new_entry(h264_ref_pics_t *refs, image_t *image, int32_t frame_num,
                          int64_t counter, uint8_t error) {
  os_cond_obtain(&refs->free_cond);
  void *item;
  while (!(item = freelist_alloc_i(&refs->free))) os_cond_wait(&refs->free_cond);
  os_cond_release(&refs->free_cond);
  h264_ref_pic_t *e = as_ref(item);
  memset(static_cast<void *>(e), 0, sizeof *e);
  e->image = image;
  if (image) image_pool_inc_ref(image);
  e->short_term = 1;
  e->frame_num = frame_num;
  e->pic_num = frame_num;
  e->frame_counter = counter;
  e->error = error;
  return e;
}

void give_back(h264_ref_pics_t *refs, h264_ref_pic_t *e) {
  if (e->image) image_pool_dec_ref(e->image);
  e->image = nullptr;
  e->process_refcount = 0;
  os_cond_obtain(&refs->free_cond);
  freelist_free_i(&refs->free, e);
  os_cond_signal(&refs->free_cond);
  os_cond_release(&refs->free_cond);
}

void retire(h264_ref_pics_t *refs, dlist *kill, h264_ref_pic_t *e) {
  // Workers drop their counts under this lock while the parser marks.
  os_lock_obtain(&refs->refcount_lock);
  const bool in_use = e->process_refcount != 0;
  os_lock_release(&refs->refcount_lock);
  if (in_use) {
    dlist_push_front_i(kill, e);
  } else {
    give_back(refs, e);
  }
}

void drop_short(h264_ref_pics_t *refs, dlist *kill, h264_ref_pic_t *e) {
  dlist_remove_i(&refs->short_term, e);
  h264_remove_short_term_ref_pic(refs, kill, e);
}

void drop_long(h264_ref_pics_t *refs, dlist *kill, h264_ref_pic_t *e) {
  dlist_remove_i(&refs->long_term, e);
  h264_remove_long_term_ref_pic(refs, kill, e);
}

h264_ref_pic_t *oldest_long(const h264_ref_pics_t *refs) {
  h264_ref_pic_t *best = nullptr;
  for (h264_ref_pic_t *e = head_of(&refs->long_term); e; e = next_of(e))
    if (!best || e->frame_counter < best->frame_counter) best = e;
  return best;
}

h264_ref_pic_t *newest_long(const h264_ref_pics_t *refs) {
  h264_ref_pic_t *best = nullptr;
  for (h264_ref_pic_t *e = head_of(&refs->long_term); e; e = next_of(e))
    if (!best || e->frame_counter > best->frame_counter) best = e;
  return best;
}

h264_ref_pic_t *find_long_idx(const h264_ref_pics_t *refs, int32_t idx) {
  for (h264_ref_pic_t *e = head_of(&refs->long_term); e; e = next_of(e))
    if (e->long_term_frame_idx == idx) return e;
  return nullptr;
}

h264_ref_pic_t *find_short_pic_num(const h264_ref_pics_t *refs, int32_t pic_num) {
  for (h264_ref_pic_t *e = head_of(&refs->short_term); e; e = next_of(e))
    if (e->pic_num == pic_num) return e;
  return nullptr;
}

void cleanup_old(h264_ref_pics_t *refs, dlist *kill, int32_t frame_num, int64_t counter) {
  int32_t m = refs->max_frame_num;
  for (h264_ref_pic_t *e = tail_of(&refs->short_term);
       e && wrap(int64_t{frame_num} - e->frame_num, m) >= m - 1; e = tail_of(&refs->short_term)) {
    QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_TRACE,
           "Dropping ref pic due to frame_num gap with frame num %d, our frame num is %d, pic_num "
           "is %d, counters are %lli %lli",
           e->frame_num, frame_num, e->pic_num, static_cast<long long>(e->frame_counter),
           static_cast<long long>(counter));
    drop_short(refs, kill, e);
  }
}

image_t *most_recent_image(const h264_ref_pics_t *refs) {
  for (h264_ref_pic_t *e = head_of(&refs->short_term); e; e = next_of(e))
    if (e->image) return e->image;
  for (h264_ref_pic_t *e = head_of(&refs->long_term); e; e = next_of(e))
    if (e->image) return e->image;
  return nullptr;
}

// One gap frame for frame_num f, as the sliding window takes it.
void insert_gap_frame(h264_ref_pics_t *refs, dlist *kill, int32_t f) {
  h264_ref_pic_t *e = new_entry(refs, most_recent_image(refs), f, H264_GAP_FRAME_COUNTER, 1);
  e->pic_num = -100;
  dlist_push_front_i(&refs->short_term, e);
  if (total(refs) > window(refs)) {
    h264_ref_pic_t *old = tail_of(&refs->short_term);
    QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_TRACE, "Removing short-term ref pic in skip case; counter %lli",
           static_cast<long long>(old->frame_counter));
    drop_short(refs, kill, old);
  }
  cleanup_old(refs, kill, f, H264_GAP_FRAME_COUNTER);
}

bool only_gap_frames(const dlist *l) {
  for (h264_ref_pic_t *e = head_of(l); e; e = next_of(e))
    if (e->frame_counter != H264_GAP_FRAME_COUNTER) return false;
  return true;
}

bool pic_num_greater(const void *a, const void *b) {
  return static_cast<const h264_ref_pic_t *>(a)->pic_num >
         static_cast<const h264_ref_pic_t *>(b)->pic_num;
}

bool long_term_num_less(const void *a, const void *b) {
  return static_cast<const h264_ref_pic_t *>(a)->long_term_frame_idx <
         static_cast<const h264_ref_pic_t *>(b)->long_term_frame_idx;
}

void add_short_term(h264_ref_pics_t *refs, h264_ref_pic_t *e) {
  dlist_push_front_i(&refs->short_term, e);
}

// Slots from `from` to the end of the active list keep everything but `match`.
int32_t compact(h264_ref_pic_t **list, int32_t from, int32_t last,
                bool (*match)(const h264_ref_pic_t *, int32_t), int32_t value) {
  int32_t n = from;
  for (int32_t c = from; c <= last; c++)
    if (!list[c] || !match(list[c], value)) list[n++] = list[c];
  return n;
}

void shift_up(h264_ref_pic_t **list, int32_t from, int32_t last) {
  for (int32_t c = last + 1; c > from; c--) list[c] = list[c - 1];
}

}  // namespace

void h264_init_ref_pics(h264_ref_pics_t *refs, void *memory, size_t size, debug_ratelimit *limiter) {
  freelist_init_i(&refs->free, memory, sizeof(h264_ref_pic_t), 8, size);
  os_cond_init(&refs->free_cond);
  dlist_init(&refs->short_term);
  dlist_init(&refs->long_term);
  os_lock_init(&refs->refcount_lock);
  refs->max_num_ref_frames = 0;
  refs->max_frame_num = 16;
  memset(static_cast<void *>(&refs->placeholder), 0, sizeof refs->placeholder);
  refs->placeholder.frame_num = -1;
  refs->placeholder.long_term_frame_idx = -1;
  refs->placeholder.pic_num = -1;
  refs->placeholder.error = 1;
  refs->limiter = limiter;
}

void h264_destroy_ref_pics(h264_ref_pics_t *refs) {
  dlist kill;
  dlist_init(&kill);
  h264_clear_ref_pics(refs, &kill);
  if (!dlist_empty(&kill)) {
    QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_WARNING,
           "Not all reference pictures could be cleaned up in h264_destroy_ref_pics. Some "
           "references are still held via ref_image->process_refcount.");
    for (h264_ref_pic_t *e = head_of(&kill); e; e = next_of(e)) {
      QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_WARNING, "ref image %p refcnt %d", static_cast<void *>(e),
             e->process_refcount);
      if (e->image) image_pool_dec_ref(e->image);
      e->image = nullptr;
    }
  }
  os_cond_destroy(&refs->free_cond);
  os_lock_deinit(&refs->refcount_lock);
}

void h264_clear_ref_pics(h264_ref_pics_t *refs, dlist *kill) {
  while (!dlist_empty(&refs->short_term)) drop_short(refs, kill, head_of(&refs->short_term));
  while (!dlist_empty(&refs->long_term)) drop_long(refs, kill, head_of(&refs->long_term));
}

void h264_remove_short_term_ref_pic(h264_ref_pics_t *refs, dlist *kill, h264_ref_pic_t *entry) {
  retire(refs, kill, entry);
}

void h264_remove_long_term_ref_pic(h264_ref_pics_t *refs, dlist *kill, h264_ref_pic_t *entry) {
  retire(refs, kill, entry);
}

void h264_free_ref_pic_list(h264_ref_pics_t *refs, dlist *kill) {
  while (!dlist_empty(kill)) give_back(refs, as_ref(dlist_pop_front(kill)));
}

void h264_number_ref_pics(h264_ref_pics_t *refs, dlist *kill, int width, int height,
                          int32_t frame_num, int32_t gap_start, int32_t gap_end, int32_t *gap_frames,
                          bool *resolution_change) {
  int32_t m = refs->max_frame_num;
  int32_t filled = 0;
  if (resolution_change) *resolution_change = false;
  if (gap_start != gap_end) {
    int32_t f = wrap(int64_t{gap_start} + 1, m);
    int32_t g = wrap(gap_end, m);
    int64_t steady_size = -1;
    while (f != g) {
      insert_gap_frame(refs, kill, f);
      filled++;
      f = wrap(int64_t{f} + 1, m);
      // Once only gap frames are left and their number holds, every further
      // gap frame only shifts the list by one: renumber it to where the
      // remaining frames would leave it instead of inserting them.
      int64_t size = static_cast<int64_t>(dlist_size(&refs->short_term));
      if (f != g && size == steady_size && only_gap_frames(&refs->short_term)) {
        filled += wrap(int64_t{g} - f, m);
        int32_t n = 1;
        for (h264_ref_pic_t *e = head_of(&refs->short_term); e; e = next_of(e))
          e->frame_num = wrap(int64_t{g} - n++, m);
        break;
      }
      steady_size = size;
    }
    h264_ref_pic_t *newest = head_of(&refs->short_term);
    if (width && height && newest && newest->image &&
        (newest->image->width != width || newest->image->height != height)) {
      QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_INFO,
             "Found resolution change on frame skip (current %dx%d, found %dx%d): removing all "
             "reference images.",
             width, height, newest->image->width, newest->image->height);
      h264_clear_ref_pics(refs, kill);
      if (resolution_change) *resolution_change = true;
    }
  }
  if (gap_frames) *gap_frames = filled;
  for (h264_ref_pic_t *e = head_of(&refs->short_term); e; e = next_of(e))
    e->pic_num = e->frame_num > frame_num ? e->frame_num - m : e->frame_num;
  dlist_insertion_sort(&refs->short_term, pic_num_greater);
  dlist_insertion_sort(&refs->long_term, long_term_num_less);
}

void h264_initialise_ref_pic_lists(h264_ref_pics_t *refs, int slice_type,
                                   h264_slice_header_t *slice) {
  h264_ref_pic_t **list = slice->ref_pic_list0;
  for (int i = 0; i < 17; i++) list[i] = nullptr;
  if (slice_type == 0 || slice_type == 3) {
    int n = 0;
    for (h264_ref_pic_t *e = head_of(&refs->short_term); e && n < 16; e = next_of(e)) list[n++] = e;
    for (h264_ref_pic_t *e = head_of(&refs->long_term); e && n < 16; e = next_of(e)) list[n++] = e;
  } else if (slice_type == 2) {
    h264_ref_pic_t *e = head_of(&refs->short_term);
    if (!e) e = newest_long(refs);
    for (int i = 0; i < 16; i++) list[i] = e;
  }
}

int32_t h264_handle_ref_pic_reorder_short_term(int32_t curr_pic_num, int32_t max_pic_num,
                                               h264_ref_pics_t *refs, uint32_t idc,
                                               uint32_t abs_diff_pic_num_minus1,
                                               int32_t num_ref_idx_l0_active_minus1,
                                               h264_ref_pic_t **list, int32_t *pic_num_pred,
                                               int32_t *ref_idx) {
  int64_t diff = int64_t{abs_diff_pic_num_minus1} + 1;
  int32_t no_wrap = wrap(*pic_num_pred + (idc == 0 ? -diff : diff), max_pic_num);
  *pic_num_pred = no_wrap;
  int32_t pic_num = no_wrap > curr_pic_num ? no_wrap - max_pic_num : no_wrap;
  int32_t last = num_ref_idx_l0_active_minus1;
  shift_up(list, *ref_idx, last);
  h264_ref_pic_t *e = find_short_pic_num(refs, pic_num);
  if (!e && !dlist_empty(&refs->short_term)) {
    e = head_of(&refs->short_term);
    e->error = 1;
    REF_WARN(refs,
             "Re-ordered short term frame against an invalid picture number. Marking ref picture "
             "as bad. picNumL0 %d frame_counter %lli",
             pic_num, static_cast<long long>(e->frame_counter));
  }
  if (!e) e = &refs->placeholder;
  if (*ref_idx == 0 && e->error)
    REF_WARN(refs, "Re-ordered short term against an error frame! picNumL0 %d frame_counter %lli",
             pic_num, static_cast<long long>(e->frame_counter));
  list[(*ref_idx)++] = e;
  compact(
      list, *ref_idx, last + 1,
      [](const h264_ref_pic_t *x, int32_t v) { return x->short_term && x->pic_num == v; }, pic_num);
  return *ref_idx;
}

int32_t h264_handle_ref_pic_reorder_long_term(int32_t long_term_pic_num, h264_ref_pics_t *refs,
                                              int32_t num_ref_idx_l0_active_minus1,
                                              h264_ref_pic_t **list, int32_t *ref_idx) {
  int32_t last = num_ref_idx_l0_active_minus1;
  shift_up(list, *ref_idx, last);
  h264_ref_pic_t *e = find_long_idx(refs, long_term_pic_num);
  if (!e) {
    e = newest_long(refs);
    if (!e) e = head_of(&refs->short_term);
    if (e) {
      e->error = 1;
      REF_WARN(refs,
               "Re-ordered long term frame against an invalid picture number. Marking ref picture "
               "as bad. long_term_pic_num %d frame_counter %lli",
               long_term_pic_num, static_cast<long long>(e->frame_counter));
    }
  }
  if (!e) e = &refs->placeholder;
  if (*ref_idx == 0 && e->error)
    REF_WARN(refs,
             "Re-ordered long term against an error frame! long_term_pic_num %d frame_counter %lli",
             long_term_pic_num, static_cast<long long>(e->frame_counter));
  list[(*ref_idx)++] = e;
  compact(
      list, *ref_idx, last + 1,
      [](const h264_ref_pic_t *x, int32_t v) {
        return !x->short_term && x->long_term_frame_idx == v;
      },
      long_term_pic_num);
  return *ref_idx;
}

void h264_finalise_ref_pic_lists(h264_ref_pics_t *refs, h264_slice_header_t *slice) {
  os_lock_obtain(&refs->refcount_lock);
  for (int i = 0; i < 16 && slice->ref_pic_list0[i]; i++) slice->ref_pic_list0[i]->process_refcount++;
  os_lock_release(&refs->refcount_lock);
  slice->ref_lists_built = 1;
}

void h264_mark_as_not_processing(h264_ref_pics_t *refs, h264_slice_header_t *slices, int count) {
  os_lock_obtain(&refs->refcount_lock);
  for (int s = 0; s < count; s++) {
    if (!slices[s].ref_lists_built) continue;
    for (int i = 0; i < 16 && slices[s].ref_pic_list0[i]; i++)
      slices[s].ref_pic_list0[i]->process_refcount--;
    slices[s].ref_lists_built = 0;
  }
  os_lock_release(&refs->refcount_lock);
}

namespace {

void sliding_window(h264_ref_pics_t *refs, dlist *kill) {
  while (total(refs) >= window(refs)) {
    int32_t shorts = static_cast<int32_t>(dlist_size(&refs->short_term));
    int32_t longs = static_cast<int32_t>(dlist_size(&refs->long_term));
    h264_ref_pic_t *old = tail_of(&refs->short_term);
    if (old) {
      QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_TRACE,
             "Sliding window, remove short-term pic %d (%lli), there were %d ref frames (%d+%d)",
             old->pic_num, static_cast<long long>(old->frame_counter), shorts + longs, shorts, longs);
      drop_short(refs, kill, old);
    } else {
      old = oldest_long(refs);
      QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_TRACE,
             "Sliding window, remove long-term pic %d (%lli), there were %d ref frames (%d+%d)",
             old->long_term_frame_idx, static_cast<long long>(old->frame_counter), shorts + longs,
             shorts, longs);
      drop_long(refs, kill, old);
    }
  }
}

// The marking operations of one picture. The picture itself may become
// long-term and be named by later operations: it is then only unlinked, so
// that it is never freed while the operations still hold it.
struct mmco_run {
  h264_ref_pics_t *refs;
  dlist *kill;
  h264_ref_pic_t *current;
  bool became_long = false;  // operation 6 made the picture long-term
  bool listed = false;       // the picture is on the long-term list

  void drop_long_entry(h264_ref_pic_t *e) {
    if (e != current) {
      drop_long(refs, kill, e);
      return;
    }
    dlist_remove_i(&refs->long_term, e);
    listed = false;
  }
  void unlist_current() {
    if (listed) drop_long_entry(current);
  }
};

void run_mmcos(mmco_run *run, h264_ref_marking_t *marking, int32_t *frame_num) {
  h264_ref_pics_t *refs = run->refs;
  bool reset = false;
  for (int32_t i = 0; i < marking->mmco_count; i++) {
    const h264_mmco_t &op = marking->mmco[i];
    int32_t pic_num_x = *frame_num - (op.arg1 + 1);
    h264_ref_pic_t *e;
    switch (op.op) {
      case 0:
        i = marking->mmco_count;
        break;
      case 1:
        if ((e = find_short_pic_num(refs, pic_num_x))) drop_short(refs, run->kill, e);
        break;
      case 2:
        if ((e = find_long_idx(refs, op.arg1))) run->drop_long_entry(e);
        break;
      case 3:
        if ((e = find_long_idx(refs, op.arg2))) run->drop_long_entry(e);
        if ((e = find_short_pic_num(refs, pic_num_x))) {
          dlist_remove_i(&refs->short_term, e);
          e->short_term = 0;
          e->long_term_frame_idx = op.arg2;
          dlist_push_back_i(&refs->long_term, e);
          QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_TRACE,
                 "Moving short to long: picNum %d long_term_pic_num %d frame_counter %lli error %d",
                 pic_num_x, op.arg2, static_cast<long long>(e->frame_counter), e->error);
        }
        break;
      case 4:
        for (h264_ref_pic_t *x = head_of(&refs->long_term); x;) {
          h264_ref_pic_t *next = next_of(x);
          if (op.arg1 == 0 || x->long_term_frame_idx >= op.arg1) run->drop_long_entry(x);
          x = next;
        }
        break;
      case 5:
        run->unlist_current();
        h264_clear_ref_pics(refs, run->kill);
        reset = true;
        break;
      case 6:
        run->unlist_current();
        if ((e = find_long_idx(refs, op.arg2))) run->drop_long_entry(e);
        run->current->short_term = 0;
        run->current->long_term_frame_idx = op.arg2;
        dlist_push_front_i(&refs->long_term, run->current);
        run->became_long = true;
        run->listed = true;
        break;
      default:  // the slice-header reader refuses other operations
        break;
    }
  }
  if (reset) *frame_num = 0;
  marking->mmco_count = 0;
}

}  // namespace

h264_ref_pic_t *h264_mark_reference_pictures(h264_ref_pics_t *refs, dlist *kill,
                                             h264_ref_marking_t *marking, int32_t *frame_num,
                                             int64_t frame_counter) {
  h264_ref_pic_t *current;
  if (marking->idr) {
    h264_clear_ref_pics(refs, kill);
    current = new_entry(refs, marking->image, 0, frame_counter, marking->error);
    if (marking->long_term_reference_flag) {
      current->short_term = 0;
      current->long_term_frame_idx = 0;
      dlist_push_front_i(&refs->long_term, current);
    } else {
      add_short_term(refs, current);
    }
  } else if (!marking->adaptive_ref_pic_marking_mode_flag) {
    sliding_window(refs, kill);
    current = new_entry(refs, marking->image, *frame_num, frame_counter, marking->error);
    add_short_term(refs, current);
  } else {
    current = new_entry(refs, marking->image, *frame_num, frame_counter, marking->error);
    mmco_run run{refs, kill, current};
    run_mmcos(&run, marking, frame_num);
    if (!run.became_long) {
      current->frame_num = *frame_num;
      current->pic_num = *frame_num;
      add_short_term(refs, current);
    } else if (!run.listed) {
      give_back(refs, current);  // made long-term, then removed again
      current = nullptr;
    }
  }
  cleanup_old(refs, kill, *frame_num, frame_counter);
  while (total(refs) > window(refs)) {
    int32_t shorts = static_cast<int32_t>(dlist_size(&refs->short_term));
    int32_t longs = static_cast<int32_t>(dlist_size(&refs->long_term));
    QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_DEBUG,
           "Cleaning up reference frames that were managed incorrectly: got %d ref frames (%d "
           "short, %d long) > %d",
           shorts + longs, shorts, longs, window(refs));
    h264_ref_pic_t *old = tail_of(&refs->short_term);
    if (old) {
      drop_short(refs, kill, old);
    } else {
      drop_long(refs, kill, oldest_long(refs));
    }
  }
  return current;
}

void h264_set_image_duplication_flags(h264_ref_pic_t *entry, bool on) {
  memset(entry->edge_flags, on ? 0xFF : 0, sizeof entry->edge_flags);
}

void h264_ref_pics_debug_enumerate(h264_ref_pics_t *refs, const char *prefix) {
  char line[256];
  int n = snprintf(line, sizeof line, "%s: ", prefix);
  auto add = [&](const h264_ref_pic_t *e, char kind, int32_t number) {
    if (n < 0 || n >= static_cast<int>(sizeof line)) return;
    n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " %c[%2d (%2lli)%c(%dx%d)]", kind,
                  number, static_cast<long long>(e->frame_counter), e->error ? 'e' : ' ',
                  e->image ? e->image->width : 0, e->image ? e->image->height : 0);
  };
  for (h264_ref_pic_t *e = head_of(&refs->short_term); e; e = next_of(e)) add(e, 'S', e->pic_num);
  for (h264_ref_pic_t *e = head_of(&refs->long_term); e; e = next_of(e))
    add(e, 'L', e->long_term_frame_idx);
  QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_WARNING, "%s", line);
}
