/*
 * Exercises the singly and doubly linked lists on small items, comparing traversal order with
 * expected numbers. Edits are checked for head, tail and count, whole-list moves for the emptied
 * source, cycle detection with links bent by hand, and both sorts against std::stable_sort. The
 * items belong to each test and must outlive the use of its lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/qzc/ds/dlist.h"
#include "base/qzc/ds/slist.h"

namespace {
// The link must stay first: the lists return void pointers that are cast straight to the item.
struct sitem {
  slist_node link;
  int key;
};
// seq identifies an item by its creation order, which tells items with equal keys apart.
struct ditem {
  dlist_node link;
  int key;
  int seq;
};

std::vector<int> keys(const slist &l) {
  std::vector<int> out;
  for (void *p = slist_head(&l); p; p = slist_next_i(p)) out.push_back(static_cast<sitem *>(p)->key);
  return out;
}
std::vector<int> seqs(const dlist &l) {
  std::vector<int> out;
  for (void *p = dlist_head(&l); p; p = dlist_next_i(p)) out.push_back(static_cast<ditem *>(p)->seq);
  return out;
}
// Compares keys alone; including seq would hide a sort that reorders ties.
bool by_key(const void *a, const void *b) {
  return static_cast<const ditem *>(a)->key < static_cast<const ditem *>(b)->key;
}
}  // namespace

TEST(Slist, PushPopInsertRemoveKeepHeadTailCount) {
  sitem it[6];
  for (int i = 0; i < 6; i++) it[i].key = i;
  slist l;
  slist_init(&l);
  EXPECT_EQ(slist_pop_front(&l), nullptr);
  EXPECT_EQ(slist_pop_back(&l), nullptr);
  EXPECT_EQ(slist_size(&l), 0u);

  slist_push_back_i(&l, &it[1]);
  slist_push_front_i(&l, &it[0]);
  slist_push_back_i(&l, &it[3]);
  slist_insert_after_i(&l, &it[1], &it[2]);
  slist_insert_after_i(&l, &it[3], &it[4]);  // after the tail: becomes the tail
  slist_insert_before_i(&l, &it[0], &it[5]);  // before the head: becomes the head
  EXPECT_EQ(keys(l), (std::vector<int>{5, 0, 1, 2, 3, 4}));
  EXPECT_EQ(slist_tail(&l), &it[4]);
  EXPECT_EQ(slist_size(&l), 6u);
  EXPECT_EQ(slist_count_items(&l), 6u);

  EXPECT_EQ(slist_pop_back(&l), &it[4]);
  EXPECT_EQ(slist_tail(&l), &it[3]);
  // The removed item was the tail, so the tail must fall back to it[2]; asking again finds nothing
  // after it.
  EXPECT_EQ(slist_remove_after_i(&l, &it[2]), &it[3]);
  EXPECT_EQ(slist_tail(&l), &it[2]);
  EXPECT_EQ(slist_remove_after_i(&l, &it[2]), nullptr);
  EXPECT_EQ(it[3].link.next, nullptr);

  slist_remove_i(&l, &it[4]);  // not on the list: unchanged
  EXPECT_EQ(keys(l), (std::vector<int>{5, 0, 1, 2}));
  slist_insert_before_i(&l, &it[4], &it[3]);  // before an absent item: unchanged
  EXPECT_EQ(slist_size(&l), 4u);
  // Removing the tail by pointer must hand the tail to its predecessor.
  slist_remove_i(&l, &it[2]);
  EXPECT_EQ(slist_tail(&l), &it[1]);
  EXPECT_TRUE(slist_contains(&l, &it[0]));
  EXPECT_FALSE(slist_contains(&l, &it[2]));
  EXPECT_EQ(slist_pop_front(&l), &it[5]);
  EXPECT_EQ(keys(l), (std::vector<int>{0, 1}));
  slist_clear(&l);
  EXPECT_TRUE(slist_empty(&l));
  EXPECT_EQ(slist_tail(&l), nullptr);
}

TEST(Slist, MovingWholeLists) {
  sitem it[5];
  for (int i = 0; i < 5; i++) it[i].key = i;
  slist a, b;
  slist_init(&a);
  slist_init(&b);
  slist_push_back_i(&b, &it[0]);
  slist_push_back_i(&b, &it[1]);
  slist_push_front_list(&a, &b);  // into an empty list: the tail follows
  EXPECT_TRUE(slist_empty(&b));
  // Appends at a's tail, so a wrong tail left by the move would show up in the keys.
  slist_push_back_i(&a, &it[2]);
  EXPECT_EQ(keys(a), (std::vector<int>{0, 1, 2}));

  slist_push_back_list(&a, &b);  // empty other: nothing happens
  EXPECT_EQ(slist_size(&a), 3u);
  // b can be filled again straight after the move emptied it.
  slist_push_back_i(&b, &it[3]);
  slist_push_back_i(&b, &it[4]);
  slist_push_back_list(&a, &b);
  EXPECT_EQ(keys(a), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(slist_size(&a), 5u);
  EXPECT_EQ(slist_tail(&a), &it[4]);
}

TEST(Lists, CycleTest) {
  sitem s[4];
  ditem d[4];
  // {items, index the last one links back to, or -1}
  const struct {
    int n;
    int back;
    bool loop;
  } cases[] = {{0, -1, false}, {1, -1, false}, {1, 0, true}, {2, -1, false},
               {2, 0, true},   {3, 1, true},   {4, 3, true}, {4, -1, false}};
  for (const auto &c : cases) {
    slist sl{};
    dlist dl{};
    for (int i = 0; i < c.n; i++) {
      slist_push_back_i(&sl, &s[i]);
      dlist_push_back_i(&dl, &d[i]);
    }
    // Bends only the last item's next, after the pushes; the doubly linked header and prev links
    // keep their straight-list values.
    if (c.back >= 0) {
      s[c.n - 1].link.next = &s[c.back].link;
      d[c.n - 1].link.next = &d[c.back].link;
    }
    EXPECT_EQ(slist_is_loop(&sl), c.loop) << c.n << " " << c.back;
    EXPECT_EQ(dlist_is_loop(&dl), c.loop) << c.n << " " << c.back;
    // A looped dlist fails because the node reached again has a prev other than the last one
    // walked: with {3, 1}, item 2 leads to item 1, whose prev is item 0. The one-item loop fails
    // on its non-null next.
    EXPECT_EQ(dlist_is_valid(&dl), !c.loop) << c.n << " " << c.back;
  }
}

TEST(Dlist, OperationsKeepTheListValid) {
  ditem it[6];
  for (int i = 0; i < 6; i++) it[i].seq = i;
  dlist l;
  dlist_init(&l);
  EXPECT_TRUE(dlist_is_valid(&l));
  dlist_remove_i(&l, &it[0]);  // empty list: nothing happens
  EXPECT_EQ(dlist_pop_back(&l), nullptr);

  dlist_push_back_i(&l, &it[2]);
  dlist_remove_i(&l, &it[2]);  // the only item
  EXPECT_EQ(dlist_head(&l), nullptr);
  EXPECT_EQ(dlist_tail(&l), nullptr);
  EXPECT_EQ(dlist_size(&l), 0u);
  EXPECT_EQ(it[2].link.next, nullptr);
  EXPECT_EQ(it[2].link.prev, nullptr);

  dlist_push_back_i(&l, &it[2]);
  dlist_push_front_i(&l, &it[0]);
  dlist_insert_after_i(&l, &it[0], &it[1]);
  dlist_insert_before_i(&l, &it[0], &it[5]);
  dlist_insert_after_i(&l, &it[2], &it[3]);
  dlist_insert_before_i(&l, &it[3], &it[4]);
  EXPECT_TRUE(dlist_is_valid(&l));
  // Grows as 2; 0 2; 0 1 2; 5 0 1 2; then 3 goes after 2, and 4 before 3.
  EXPECT_EQ(seqs(l), (std::vector<int>{5, 0, 1, 2, 4, 3}));
  EXPECT_EQ(dlist_prev_i(&it[1]), &it[0]);

  EXPECT_EQ(dlist_pop_back(&l), &it[3]);
  EXPECT_EQ(dlist_pop_front(&l), &it[5]);
  EXPECT_EQ(dlist_remove_after_i(&l, &it[1]), &it[2]);
  EXPECT_EQ(dlist_remove_after_i(&l, &it[4]), nullptr);
  dlist_remove_i(&l, &it[4]);
  EXPECT_EQ(seqs(l), (std::vector<int>{0, 1}));
  EXPECT_EQ(dlist_tail(&l), &it[1]);
  EXPECT_TRUE(dlist_is_valid(&l));

  dlist other{};
  dlist_push_back_i(&other, &it[2]);
  dlist_push_back_i(&other, &it[3]);
  dlist_push_front_list(&l, &other);
  // The splice reset other, so this starts a fresh one-item list.
  dlist_push_back_i(&other, &it[4]);
  dlist_push_back_list(&l, &other);
  EXPECT_EQ(seqs(l), (std::vector<int>{2, 3, 0, 1, 4}));
  EXPECT_TRUE(dlist_is_valid(&l));
  EXPECT_TRUE(dlist_is_valid(&other));
  EXPECT_EQ(dlist_count_items(&l), 5u);

  l.count++;  // one more than the items
  EXPECT_FALSE(dlist_is_valid(&l));
  // Now one fewer than the five items: the walk stops when the fifth item exceeds the count of 4.
  l.count -= 2;
  EXPECT_FALSE(dlist_is_valid(&l));
}

// Both sorts must agree with std::stable_sort, including the order of ties.
TEST(Dlist, SortsAreStableLikeStdStableSort) {
  // A fixed seed makes runs repeatable; the generator carries on across both sorts, so each gets
  // its own key sequence.
  std::mt19937 rng(7);
  // Small key ranges force ties: 513 items share at most 4 keys.
  const struct {
    int n;
    int key_range;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {10, 3}, {57, 5}, {200, 1000}, {513, 4}};
  for (auto sort : {dlist_merge_sort, dlist_insertion_sort}) {
    for (const auto &c : cases) {
      // Sized up front, because the list holds addresses that a growing vector would invalidate.
      std::vector<ditem> items(static_cast<size_t>(c.n));
      dlist l{};
      for (int i = 0; i < c.n; i++) {
        items[static_cast<size_t>(i)].key = static_cast<int>(rng() % static_cast<unsigned>(c.key_range));
        items[static_cast<size_t>(i)].seq = i;
        dlist_push_back_i(&l, &items[static_cast<size_t>(i)]);
      }
      // Copied before sorting; only key and seq matter here, as the copied links still point into
      // items.
      std::vector<ditem> oracle = items;
      std::stable_sort(oracle.begin(), oracle.end(), [](const ditem &a, const ditem &b) { return a.key < b.key; });
      std::vector<int> want;
      for (const auto &o : oracle) want.push_back(o.seq);
      sort(&l, by_key);
      EXPECT_TRUE(dlist_is_valid(&l)) << c.n;
      EXPECT_EQ(seqs(l), want) << c.n;
    }
  }
}
