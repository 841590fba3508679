/*
 * Checks the store through its public calls and hooks, and the hash table on its own. The small
 * helpers wrap calls in std::string and record hook traffic, so tests can compare the order of
 * insertions and removals. Fixed scenarios cover eviction, expiry, replacement and held
 * references; a random run then compares the cache with a simple model after each step. The last
 * test forces collisions to pin down which slot is reused.
 */
#include "base/qzloop/cache.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies keys into strings, because the item's memory may be gone after the hook. The object must
// outlive cache_destroy, which still calls on_removed.
struct hooks {
  std::vector<std::string> added, removed;
  static void on_added(cache *, const void *k, size_t kl, const void *, size_t, qz_time, void *u) {
    static_cast<hooks *>(u)->added.emplace_back(static_cast<const char *>(k), kl);
  }
  static void on_removed(cache *, const void *k, size_t kl, const void *, size_t, qz_time, void *u) {
    static_cast<hooks *>(u)->removed.emplace_back(static_cast<const char *>(k), kl);
  }
};

cache *make(uint64_t max, hooks *h) {
  cache_params p{max, hooks::on_added, hooks::on_removed, h};
  cache *c = nullptr;
  EXPECT_EQ(cache_create_ext(&p, &c), ERROR_SUCCESS);
  return c;
}

error_code set(cache *c, const std::string &k, const std::string &v, qz_time expiry = 0) {
  return cache_set(c, k.data(), k.size(), v.data(), v.size(), expiry);
}

// Copies the value before giving the reference back, as the bytes may be freed after that. A hit
// also makes the key the most recently used.
std::string get(cache *c, const std::string &k) {
  cache_item *item = nullptr;
  if (cache_get(c, k.data(), k.size(), &item) != ERROR_SUCCESS) return "<none>";
  cache_bytes v = cache_item_value(item);
  std::string s(static_cast<const char *>(v.data), v.length);
  cache_item_dec_ref(item);
  return s;
}

TEST(Cache, LeastRecentlyUsedIsEvicted) {
  hooks h;
  cache *c = make(2, &h);
  set(c, "a", "1");
  set(c, "b", "2");
  // This read moves a ahead of b, so adding c evicts b.
  EXPECT_EQ(get(c, "a"), "1");
  set(c, "c", "3");
  EXPECT_EQ(h.removed, std::vector<std::string>{"b"});
  EXPECT_EQ(get(c, "b"), "<none>");
  EXPECT_EQ(get(c, "a"), "1");
  EXPECT_EQ(get(c, "c"), "3");
  EXPECT_EQ(h.added, (std::vector<std::string>{"a", "b", "c"}));
  cache_destroy(c);
  // The reads above left c in front of a, and destroy reports from the front of the list.
  EXPECT_EQ(h.removed, (std::vector<std::string>{"b", "c", "a"}));
}

TEST(Cache, ExpiredItemIsRemovedWhenRead) {
  hooks h;
  cache *c = make(4, &h);
  qz_time now = time_internal_clock();
  set(c, "past", "x", now - 1);
  set(c, "future", "y", now + qz_dur_from_secs(3600));
  set(c, "never", "z", 0);
  EXPECT_EQ(get(c, "future"), "y");
  EXPECT_EQ(get(c, "never"), "z");
  // A null out pointer is allowed and takes no reference; the expired item is removed all the
  // same.
  EXPECT_EQ(cache_get(c, "past", 4, nullptr), ERROR_NOT_FOUND);
  EXPECT_EQ(h.removed, std::vector<std::string>{"past"});
  EXPECT_EQ(c->count, 2u);
  cache_destroy(c);
}

TEST(Cache, SameKeyTwiceKeepsOneItem) {
  hooks h;
  cache *c = make(3, &h);
  set(c, "k", "old");
  set(c, "k", "new");
  EXPECT_EQ(c->count, 1u);
  EXPECT_EQ(c->items.count, 1u);
  EXPECT_EQ(get(c, "k"), "new");
  // The replaced entry is reported removed, the new one added.
  EXPECT_EQ(h.removed, std::vector<std::string>{"k"});
  // With a limit of 3, x and y fill the places beside k, and z then pushes out k as the oldest.
  for (const char *k : {"x", "y", "z"}) set(c, k, "v");
  EXPECT_EQ(get(c, "k"), "<none>");
  cache_destroy(c);
}

TEST(Cache, HeldItemOutlivesDeleteAndDeleteOfAbsentKey) {
  hooks h;
  cache *c = make(2, &h);
  set(c, "k", "value");
  cache_item *item = nullptr;
  ASSERT_EQ(cache_get(c, "k", 1, &item), ERROR_SUCCESS);
  // The cache drops its reference here, so the one taken by cache_get is what keeps the value
  // alive for the thread.
  EXPECT_EQ(cache_delete(c, "k", 1), ERROR_SUCCESS);
  std::thread reader([item] {
    cache_bytes v = cache_item_value(item);
    EXPECT_EQ(std::string(static_cast<const char *>(v.data), v.length), "value");
    cache_item_dec_ref(item);
  });
  reader.join();
  // Forgets the removal of k recorded by the first delete, so the check below sees just the second
  // one.
  h.removed.clear();
  EXPECT_EQ(cache_delete(c, "k", 1), ERROR_NOT_FOUND);
  EXPECT_TRUE(h.removed.empty());
  cache_destroy(c);
  EXPECT_EQ(cache_create_ext(nullptr, &c), ERROR_INVALID_ARGUMENT);
}

// A plain LRU model as the oracle for random operations.
TEST(Cache, MatchesLruModelUnderRandomOperations) {
  // A fixed seed makes a failing step repeatable.
  std::mt19937 rng(7);
  // All three limits are below the 40 possible keys, so evictions happen at each size; with 1, any
  // new key displaces the stored one.
  for (uint64_t max : {1u, 3u, 16u}) {
    hooks h;
    cache *c = make(max, &h);
    std::list<std::string> order;  // most recent first
    std::map<std::string, std::string> values;
    // Serves new and known keys alike, since removing an absent key from the list does nothing.
    auto touch = [&](const std::string &k) {
      order.remove(k);
      order.push_front(k);
    };
    for (int step = 0; step < 5000; step++) {
      std::string k = "key" + std::to_string(rng() % 40);
      switch (rng() % 3) {
        case 0: {
          std::string v = std::to_string(step);
          ASSERT_EQ(set(c, k, v), ERROR_SUCCESS);
          // The model evicts only for a new key, matching cache_set, which removes the old entry
          // of a known key before it checks the limit.
          if (!values.count(k) && values.size() == max) {
            values.erase(order.back());
            order.pop_back();
          }
          values[k] = v;
          touch(k);
          break;
        }
        case 1: {
          std::string want = values.count(k) ? values[k] : "<none>";
          ASSERT_EQ(get(c, k), want) << "step " << step;
          if (values.count(k)) touch(k);
          break;
        }
        case 2:
          // The erase updates the model and also gives the expected result: 1 if the key was
          // there, 0 if not.
          ASSERT_EQ(cache_delete(c, k.data(), k.size()), values.erase(k) ? ERROR_SUCCESS : ERROR_NOT_FOUND);
          order.remove(k);
          break;
      }
      ASSERT_EQ(c->count, values.size());
    }
    cache_destroy(c);
  }
}

TEST(CacheHashTable, LinearProbingReusesDeletedSlotsAndIterates) {
  cache_hash_table *t = nullptr;
  // The constant hash makes all keys collide at slot 1 (5 modulo 4), so a, b, c and d land in
  // slots 1, 2, 3 and 0.
  ASSERT_EQ(cache_hash_table_create(cache_hash_table_probe_linear_find, [](const void *, size_t) { return 5u; }, 4, &t),
            ERROR_SUCCESS);
  const char *keys[] = {"a", "b", "c", "d"};
  for (const char *k : keys) ASSERT_EQ(cache_hash_table_set(t, k, 1, k, 1), ERROR_SUCCESS);
  EXPECT_EQ(cache_hash_table_set(t, "e", 1, "e", 1), ERROR_OUT_OF_MEMORY);
  const void *v = nullptr;
  ASSERT_EQ(cache_hash_table_get(t, "c", 1, &v), ERROR_SUCCESS);
  // Compares addresses: the table returns the caller's own pointer, not a copy.
  EXPECT_EQ(v, keys[2]);
  EXPECT_EQ(cache_hash_table_delete(t, "b", 1), ERROR_SUCCESS);
  EXPECT_EQ(cache_hash_table_delete(t, "b", 1), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(cache_hash_table_get(t, "b", 1, &v), ERROR_NOT_FOUND);
  ASSERT_EQ(cache_hash_table_set(t, "e", 1, "e", 1), ERROR_SUCCESS);
  uint64_t i;
  ASSERT_EQ(cache_hash_table_probe_linear_find(t, "e", 1, &i), ERROR_SUCCESS);
  EXPECT_EQ(i, 2u);  // hash 5 starts at slot 1: b's old slot
  int n = 0;
  cache_hash_table_iterator it;
  for (cache_hash_table_iterator_begin(&it, t); cache_hash_table_iterator_update(&it); cache_hash_table_iterator_next(&it)) n++;
  // Slots 0 to 3 now hold d, a, e and c.
  EXPECT_EQ(n, 4);
  cache_hash_table_destroy(t);
}

}  // namespace
