/*
 * Checks the tree by its in-order walk, its balance and its parent links. The items embed their
 * node as the first member, so a node pointer from the iterator can be cast straight back to an
 * item. The removal tests run a std::multiset beside the tree and compare the two key sequences
 * after the operations, which shows lost, doubled or misplaced nodes. Items must outlive their use
 * in the tree, as it links them in place and copies nothing.
 */
#include "base/qzc/ds/aa_tree.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace {
struct item {
  aa_node node;
  uint64_t key;
  int id;
};
constexpr int KEY_OFFSET = offsetof(item, key);

aa_node *const nil = &sentinel;

// The limit ends the walk if broken links form a loop, so the test fails instead of hanging.
std::vector<uint64_t> walk(const aa_tree &t, size_t limit = 100000) {
  std::vector<uint64_t> out;
  for (void *p = aa_tree_iter_begin(&t); p && out.size() < limit; p = aa_tree_iter_next(p))
    out.push_back(static_cast<item *>(p)->key);
  return out;
}

// The AA shape: left children one level down, right children at most level,
// no two horizontal right links in a row, leaves at level 1. Returns the
// number of nodes.
size_t check_shape(const aa_node *t) {
  if (t == nil) return 0;
  EXPECT_EQ(t->link[0]->level, t->level - 1);
  EXPECT_TRUE(t->link[1]->level == t->level || t->link[1]->level == t->level - 1);
  // Reading two links deep works at the edge as well, because the nil node links to itself and has
  // level 0.
  EXPECT_LT(t->link[1]->link[1]->level, t->level);
  if (t->link[0] == nil && t->link[1] == nil) {
    EXPECT_EQ(t->level, 1);
  }
  return 1 + check_shape(t->link[0]) + check_shape(t->link[1]);
}
}  // namespace

TEST(AaTree, EqualKeysWalkNewestFirst) {
  // The braces leave null links in the nodes; insertion sets the links, parent and level itself.
  item it[4] = {{{}, 5, 0}, {{}, 3, 1}, {{}, 8, 2}, {{}, 3, 3}};
  aa_tree t;
  aa_tree_init_i(&t, KEY_OFFSET, aa_tree_compare_pointers);
  EXPECT_TRUE(aa_tree_empty(&t));
  uint64_t k = 3;
  EXPECT_EQ(aa_tree_find(&t, &k), nullptr);
  EXPECT_EQ(aa_tree_iter_begin(&t), nullptr);
  for (auto &i : it) aa_tree_insert_i(&t, &i);
  std::vector<int> ids;
  for (void *p = aa_tree_iter_begin(&t); p; p = aa_tree_iter_next(p)) ids.push_back(static_cast<item *>(p)->id);
  // In key order this is 3, 3, 5, 8, with id 3 before id 1 because it was inserted later.
  EXPECT_EQ(ids, (std::vector<int>{3, 1, 0, 2}));
  k = 8;
  EXPECT_EQ(aa_tree_find(&t, &k), &it[2]);
  k = 4;
  EXPECT_EQ(aa_tree_find(&t, &k), nullptr);
  aa_tree_remove(&t, &k);  // absent: unchanged
  EXPECT_EQ(walk(t), (std::vector<uint64_t>{3, 3, 5, 8}));
}

TEST(AaTree, RemovingTheOnlyNodeEmptiesTheTree) {
  item a{{}, 1, 0};
  aa_tree t;
  aa_tree_init_i(&t, KEY_OFFSET, aa_tree_compare_pointers);
  aa_tree_insert_i(&t, &a);
  EXPECT_EQ(aa_tree_remove(&t, &a.key), nil);
  EXPECT_TRUE(aa_tree_empty(&t));
}

// Removing one of two equal keys whose predecessor has the same key must
// unlink that very node, not another with an equal key.
TEST(AaTree, RemovalWithEqualKeysKeepsTheTreeSound) {
  const std::vector<std::vector<uint64_t>> inserts = {
      {7, 3, 7, 3}, {7, 7, 7, 7}, {5, 5, 1, 5, 9, 5}, {2, 1, 2, 1, 2, 1, 2}};
  for (const auto &keys : inserts) {
    std::vector<item> items(keys.size());
    aa_tree t;
    aa_tree_init_i(&t, KEY_OFFSET, aa_tree_compare_pointers);
    std::multiset<uint64_t> oracle;
    for (size_t i = 0; i < keys.size(); i++) {
      items[i].key = keys[i];
      aa_tree_insert_i(&t, &items[i]);
      oracle.insert(keys[i]);
    }
    for (uint64_t k : keys) {
      aa_tree_remove(&t, &k);
      // Erasing through an iterator drops one copy; erasing by key would drop all the equal ones,
      // while the tree unlinks a single node.
      oracle.erase(oracle.find(k));
      aa_tree_check_consistency(&t);
      check_shape(t.root);
      EXPECT_EQ(walk(t), std::vector<uint64_t>(oracle.begin(), oracle.end()));
    }
    EXPECT_TRUE(aa_tree_empty(&t));
  }
}

TEST(AaTree, RandomInsertsAndRemovesMatchStdMultiset) {
  // The fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
  std::mt19937_64 rng(42);
  // With 600 items, a range of 4 gives long runs of equal keys, while 100000 gives few repeats.
  for (uint64_t range : {4u, 50u, 100000u}) {
    std::vector<item> pool(600);
    std::vector<item *> free_items;
    for (auto &i : pool) free_items.push_back(&i);
    std::vector<item *> in_tree;
    aa_tree t;
    aa_tree_init_i(&t, KEY_OFFSET, aa_tree_compare_pointers);
    std::multiset<uint64_t> oracle;
    for (int step = 0; step < 4000; step++) {
      bool insert = !free_items.empty() && (in_tree.empty() || rng() % 100 < 55);
      if (insert) {
        item *i = free_items.back();
        free_items.pop_back();
        i->key = rng() % range;
        aa_tree_insert_i(&t, i);
        oracle.insert(i->key);
      } else {
        // The key may be absent, in which case neither the tree nor the multiset changes.
        uint64_t k = rng() % range;
        aa_tree_remove(&t, &k);
        auto o = oracle.find(k);
        if (o != oracle.end()) oracle.erase(o);
      }
      if (step % 50 == 0) {
        aa_tree_check_consistency(&t);
        ASSERT_EQ(check_shape(t.root), oracle.size());
      }
      // Nodes no longer reachable go back to the free pool.
      if (!insert) {
        // Removal returns the new root and not the node it unlinked, and with equal keys that
        // could be one of several. Walking the tree finds which items are still in use before
        // their memory is inserted again.
        std::set<item *> reachable;
        for (void *p = aa_tree_iter_begin(&t); p; p = aa_tree_iter_next(p)) reachable.insert(static_cast<item *>(p));
        free_items.clear();
        for (auto &i : pool)
          if (!reachable.count(&i)) free_items.push_back(&i);
      }
      ASSERT_EQ(walk(t), std::vector<uint64_t>(oracle.begin(), oracle.end())) << step;
    }
  }
}

TEST(AaTreeDeathTest, BrokenParentLinkAborts) {
  item a{{}, 1, 0}, b{{}, 2, 1};
  aa_tree t;
  aa_tree_init_i(&t, KEY_OFFSET, aa_tree_compare_pointers);
  aa_tree_insert_i(&t, &a);
  aa_tree_insert_i(&t, &b);
  // One of the two nodes is the root and the other its child, on whichever side balancing put it;
  // the pattern below accepts both sides.
  aa_node *child = t.root->link[0] != nil ? t.root->link[0] : t.root->link[1];
  child->parent = child;
  EXPECT_DEATH(aa_tree_check_consistency(&t), "root->link\\[[01]\\] == nil \\|\\| root->link\\[[01]\\]->parent == root");
}
