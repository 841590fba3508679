/*
 * These tests drive the tree through its public calls and mostly judge the result by the JSON text
 * it writes, so the codec in json.h is exercised along with it. Most cases use a fixture that owns
 * one growing tree, fills it by parsing or by add calls, changes it and prints it again. Tests
 * that need a second tree create and destroy it themselves. The arena, wide text, paths,
 * conversions, sorting, hashing and ready-made JSON text each have their own test, several of them
 * driven by tables of input and expected result.
 */
#include "base/json/arbitree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"

namespace {

// Gives each test a fresh tree with a small first block of 256 bytes. Node pointers taken in a
// test are valid until TearDown releases the arena.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(arbitree_init_dynamic(&tree_, 256), ERROR_SUCCESS); }
  void TearDown() override { arbitree_destroy(&tree_); }
  arbitree_node *root() { return arbitree_get_root(&tree_); }
  // May be called again on the same tree, which gives the root a new value. A failed assertion
  // here leaves only this helper, and the test that called it goes on.
  void parse(const char *json) { ASSERT_EQ(arbitree_from_json(&tree_, json), ERROR_SUCCESS) << json; }
  // Prints `n`, or the root when none is given. Text that does not fit the 4096 bytes fails the
  // expectation instead of passing unnoticed.
  std::string json(const arbitree_node *n = nullptr, int options = 0) {
    char buf[4096];
    EXPECT_EQ(arbitree_to_json_opts(n ? n : root(), buf, sizeof buf, options), ERROR_SUCCESS);
    return buf;
  }
  arbitree tree_;
};

TEST(TreeArena, InitialisationAndExhaustion) {
  arbitree t;
  // A null buffer is an error only with size zero; with a real size, as further down, the tree
  // takes a buffer of its own.
  EXPECT_EQ(arbitree_init(&t, nullptr, 0), ERROR_INVALID_ARGUMENT);
  alignas(8) uint8_t small[16];
  EXPECT_EQ(arbitree_init(&t, small, sizeof small), ERROR_OUT_OF_MEMORY);

  // Room for exactly three nodes and one 8-byte text: the root, member "a", its copied name
  // rounded up to 8 bytes, and the second member. Nothing is then left for the name "bb" or for a
  // fourth node.
  alignas(8) uint8_t buf[sizeof(arbitree_node) * 3 + 8];
  ASSERT_EQ(arbitree_init(&t, buf, sizeof buf), ERROR_SUCCESS);
  arbitree_node *root = arbitree_get_root(&t);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(arbitree_get_type(root), ARBITREE_NULL);
  arbitree_make_object(root);
  arbitree_node *m;
  EXPECT_EQ(arbitree_add_to_object_tag_copied(root, &m, "a"), ERROR_SUCCESS);
  // The next member fits but its copied name does not: it stays, nameless.
  EXPECT_EQ(arbitree_add_to_object_tag_copied(root, &m, "bb"), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(arbitree_get_tag(m), nullptr);
  EXPECT_EQ(arbitree_add_null_to_object(root, "c"), ERROR_OUT_OF_MEMORY);
  arbitree_destroy(&t);
  // A destroyed tree reports no root, so using it by mistake shows up as null.
  EXPECT_EQ(arbitree_get_root(&t), nullptr);

  ASSERT_EQ(arbitree_init(&t, nullptr, 4096), ERROR_SUCCESS);  // owned buffer
  EXPECT_EQ(t.kind, ARBITREE_ARENA_OWNED);
  arbitree_destroy(&t);
}

// Wide text reads as the runtime's printf writes it with "%ls": NULL prints
// as "(null)", the result is cut at 255 bytes (even inside a character),
// text beyond the printf's 2048-byte wide buffer prints as its marker, and a
// character beyond Unicode as U+FFFD (its text then counts 4 bytes a
// character against that buffer).
TEST_F(Tree, WideStrings) {
  std::string e_acute;
  // Two bytes each, 400 in all. The cut at 255 keeps 127 whole characters (254 bytes) and the
  // first byte of the next.
  for (int i = 0; i < 200; i++) e_acute += "\xC3\xA9";
  // At 4 bytes a character, 511 characters take 2044 bytes and still fit the 2048-byte buffer with
  // a terminator; 512 fill it completely and give the marker.
  std::u32string beyond511 = U"\U0010FFFF" + std::u32string(510, U'a'), beyond512 = beyond511 + U'a';
  // Written as a number because a literal cannot name a character above U+10FFFF; the first
  // character above was only a placeholder.
  beyond511[0] = beyond512[0] = 0x110000;
  // A lone surrogate cannot be written as an escape in a literal either. It is expected to come
  // out as its plain three-byte encoding.
  const std::u32string surrogate(1, 0xD800);
  struct Case {
    const char32_t *text;
    std::string stored;
    error_code result;
  };
  const std::u32string w255(255, U'w'), w256(256, U'w'), w3000(3000, U'w'), e200(200, U'\u00E9');
  // The marker cases expect success because the marker itself is short. In the 511 case U+FFFD
  // takes 3 bytes, which leaves 252 of the 255 for the letters that follow.
  const Case cases[] = {
      {nullptr, "(null)", ERROR_SUCCESS},
      {U"", "", ERROR_SUCCESS},
      {U"a\u20AC\U0001F600", "a\xE2\x82\xAC\xF0\x9F\x98\x80", ERROR_SUCCESS},
      {w255.c_str(), std::string(255, 'w'), ERROR_SUCCESS},
      {w256.c_str(), std::string(255, 'w'), ERROR_TRUNCATED},
      {e200.c_str(), e_acute.substr(0, 255), ERROR_TRUNCATED},
      {w3000.c_str(), "mbsbuffer_exceeded", ERROR_SUCCESS},
      {beyond511.c_str(), "\xEF\xBF\xBD" + std::string(252, 'a'), ERROR_TRUNCATED},
      {beyond512.c_str(), "mbsbuffer_exceeded", ERROR_SUCCESS},
      {surrogate.c_str(), "\xED\xA0\x80", ERROR_SUCCESS},
  };
  for (const Case &c : cases) {
    const auto *text = reinterpret_cast<const qz_wchar *>(c.text);
    // Empties the object for each case. Lookup returns the first member of a name, so without this
    // every round would read the "w" of the first.
    arbitree_make_object(root());
    arbitree_node *array, *n;
    ASSERT_EQ(arbitree_add_array_to_object(root(), &array, "a"), ERROR_SUCCESS);
    // A cut text is reported as ERROR_TRUNCATED but still added, which is why the lookups below
    // must succeed for every case.
    EXPECT_EQ(arbitree_add_string_to_objectw(root(), "w", text), c.result) << c.stored;
    EXPECT_EQ(arbitree_add_string_to_arrayw(array, text), c.result) << c.stored;
    ASSERT_EQ(arbitree_find_in_object_with_type(root(), &n, "w", ARBITREE_STRING), ERROR_SUCCESS);
    EXPECT_EQ(arbitree_get_string(n), c.stored);
    ASSERT_EQ(arbitree_index_in_array(array, &n, 0), ERROR_SUCCESS);
    EXPECT_EQ(arbitree_get_string(n), c.stored);
  }
}

// Random texts of every width, around the cut and the buffer's end, read
// the same through the wide and the formatted forms.
TEST_F(Tree, WideStringsMatchTheFormattedForm) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(7);
  // The first four are the largest characters that take one, two, three and four bytes in UTF-8;
  // the last reaches past Unicode.
  const qz_wchar widths[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF, 0xFFFFFFFF};
  for (int round = 0; round < 400; round++) {
    // Up to 700 characters, so lengths fall on both sides of the 255-byte cut and of the
    // 512-character limit for characters beyond Unicode.
    std::vector<qz_wchar> text(std::uniform_int_distribution<size_t>(0, 700)(random));
    qz_wchar top = widths[round % 5];
    // Starts at 1 because a zero would end the text early.
    for (qz_wchar &c : text) c = std::uniform_int_distribution<qz_wchar>(1, top)(random);
    text.push_back(0);
    arbitree_make_object(root());
    arbitree_node *wide, *formatted;
    error_code got = arbitree_add_string_to_objectw(root(), "w", text.data());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    // The formatted form serves as the reference here. The format warning is switched off around
    // it because the argument is a qz_wchar pointer, not the wchar_t pointer that %ls names.
    error_code want = arbitree_add_string_to_objectf(root(), "f", "%ls", text.data());
#pragma GCC diagnostic pop
    EXPECT_EQ(got, want) << round;
    ASSERT_EQ(arbitree_find_in_object(root(), &wide, "w"), ERROR_SUCCESS);
    ASSERT_EQ(arbitree_find_in_object(root(), &formatted, "f"), ERROR_SUCCESS);
    EXPECT_EQ(std::string(arbitree_get_string(wide)), arbitree_get_string(formatted)) << round;
  }
}

// Builds one object through nearly every kind of add call, checks the whole by its JSON text, then
// reads single members back. The later lookups depend on the members added first.
TEST_F(Tree, BuildAndRead) {
  arbitree_make_object(root());
  static const char referenced[] = "ref";
  arbitree_node *arr, *obj, *n;
  EXPECT_EQ(arbitree_add_string_to_object(root(), "r", referenced), ERROR_SUCCESS);
  EXPECT_EQ(arbitree_add_string_to_object_copied(root(), "c", "copy"), ERROR_SUCCESS);
  // Five bytes with a NUL in the middle: the JSON text below shows only "ab".
  EXPECT_EQ(arbitree_add_string_to_object_length(root(), "l", "ab\0cd", 5), ERROR_SUCCESS);
  EXPECT_EQ(arbitree_add_string_to_objectf(root(), "f", "%d-%s", 7, "x"), ERROR_SUCCESS);
  const qz_wchar wide[] = {'w', 0xE9, 0};
  EXPECT_EQ(arbitree_add_string_to_objectw(root(), "w", wide), ERROR_SUCCESS);
  EXPECT_EQ(arbitree_add_boolean_to_object(root(), "b", 0x100), ERROR_SUCCESS);  // low byte: false
  EXPECT_EQ(arbitree_add_integer_to_object(root(), "i", -5), ERROR_SUCCESS);
  EXPECT_EQ(arbitree_add_floating_to_object(root(), "d", 0.5), ERROR_SUCCESS);
  EXPECT_EQ(arbitree_add_array_to_object(root(), &arr, "a"), ERROR_SUCCESS);
  EXPECT_EQ(arbitree_add_object_to_object(root(), &obj, "o"), ERROR_SUCCESS);
  // The value parameter is a plain 64-bit number, so a string travels as its address; the two
  // flags ask for copies of name and text.
  EXPECT_EQ(arbitree_add_value_to_object(obj, "v", ARBITREE_STRING, (uint64_t)(uintptr_t) "s",
                                         ARBITREE_COPY_TAG | ARBITREE_COPY_STRING),
            ERROR_SUCCESS);
  // A floating type is refused by this call, yet the member has been added by then: it shows as
  // "x":null in the text below.
  EXPECT_EQ(arbitree_add_value_to_object(obj, "x", ARBITREE_FLOATING, 0, 0), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(arbitree_add_integer_to_array(obj, 1), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(arbitree_add_null_to_object(arr, "x"), ERROR_INVALID_ARGUMENT);
  arbitree_add_null_to_array(arr);
  // 300 characters are cut to 255, as the expected text shows; the truncation result itself is
  // checked by the next call of this kind.
  arbitree_add_string_to_arrayf(arr, "%s", std::string(300, 'z').c_str());
  EXPECT_EQ(json(), "{\"r\":\"ref\",\"c\":\"copy\",\"l\":\"ab\",\"f\":\"7-x\",\"w\":\"w\xC3\xA9\",\"b\":false,"
                    "\"i\":-5,\"d\":0.5,\"a\":[null,\"" + std::string(255, 'z') + "\"],\"o\":{\"v\":\"s\",\"x\":null}}");
  // One character over the limit of 255. The cut element is still appended, which makes the array
  // size three below.
  EXPECT_EQ(arbitree_add_string_to_arrayf(arr, "%s", std::string(256, 'z').c_str()), ERROR_TRUNCATED);

  EXPECT_EQ(arbitree_find_in_object(root(), &n, "r"), ERROR_SUCCESS);
  // Compares addresses, not characters, to prove that the text was not copied.
  EXPECT_EQ(arbitree_get_string(n), referenced);  // referenced, not copied
  // The node is handed out in spite of the wrong type, and the next two lines rely on that.
  EXPECT_EQ(arbitree_find_in_object_with_type(root(), &n, "i", ARBITREE_STRING), ERROR_WRONG_TYPE);
  EXPECT_EQ(arbitree_get_integer(n), -5);
  EXPECT_EQ(arbitree_get_string(n), nullptr);  // not a string: no text
  EXPECT_EQ(arbitree_find_in_object(root(), nullptr, "zz"), ERROR_NOT_FOUND);
  EXPECT_EQ(arbitree_find_in_object(arr, nullptr, "zz"), ERROR_INVALID_ARGUMENT);
  uint32_t count;
  EXPECT_EQ(arbitree_array_size(arr, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(arbitree_index_in_array(arr, &n, 3), ERROR_NOT_FOUND);

  arbitree_find_in_object(root(), &n, "c");
  char small[4];
  EXPECT_EQ(arbitree_copy_string(n, small, sizeof small), ERROR_TRUNCATED);
  // Three characters and the NUL fill the 4 bytes.
  EXPECT_STREQ(small, "cop");
  EXPECT_EQ(arbitree_copy_string(n, small, 0), ERROR_TRUNCATED);
  qz_wchar w[8];
  arbitree_find_in_object(root(), &n, "w");
  EXPECT_EQ(arbitree_copy_string32(n, w, 8), ERROR_SUCCESS);
  EXPECT_EQ(w[1], 0xE9u);
  // The text has two characters, so a count of 2 leaves no room for the terminator, and the second
  // character gives way to it.
  EXPECT_EQ(arbitree_copy_string32(n, w, 2), ERROR_TRUNCATED);
  EXPECT_EQ(w[1], 0u);
  char *heap = small_alloc_string_from_arbitree(n);
  EXPECT_STREQ(heap, "w\xC3\xA9");
  small_free(heap);
  EXPECT_STREQ(arbitree_node_type_to_string(ARBITREE_FLOATING), "FLOATING");
  EXPECT_STREQ(arbitree_node_type_to_string(ARBITREE_UNSIGNED), "UNSIGNED");
  // One past ARBITREE_UNSIGNED, the last type.
  EXPECT_STREQ(arbitree_node_type_to_string(9), "UNKNOWN");
}

TEST_F(Tree, IterationDuplicatesAndRemoval) {
  // Both members named "a" are kept in order; lookup returns the first, while iteration visits the
  // two.
  parse("{\"a\":1,\"a\":2,\"b\":[3]}");
  arbitree_node *n;
  ASSERT_EQ(arbitree_find_in_object(root(), &n, "a"), ERROR_SUCCESS);
  EXPECT_EQ(arbitree_get_integer(n), 1);
  arbitree_node *cursor = nullptr;
  std::string seen;
  while (arbitree_iterate_object(root(), &cursor) == ERROR_SUCCESS) seen += arbitree_get_tag(cursor);
  EXPECT_EQ(seen, "aab");
  // The end of the walk resets the cursor, so the same variable could start a new one.
  EXPECT_EQ(cursor, nullptr);
  cursor = nullptr;
  EXPECT_EQ(arbitree_iterate_array(root(), &cursor), ERROR_INVALID_ARGUMENT);
  arbitree_node *b;
  arbitree_find_in_object(root(), &b, "b");
  cursor = n;  // a child of another container
  EXPECT_EQ(arbitree_iterate_array(b, &cursor), ERROR_INVALID_ARGUMENT);

  arbitree_node *three;
  arbitree_index_in_array(b, &three, 0);
  EXPECT_EQ(arbitree_remove_from_parent(three), ERROR_SUCCESS);
  // The first removal cleared the parent link, so the node now looks like a root and is refused.
  EXPECT_EQ(arbitree_remove_from_parent(three), ERROR_INVALID_ARGUMENT);
  // Appending to the array just emptied works only if the removal reset both its first and last
  // links.
  arbitree_add_integer_to_array(b, 4);
  EXPECT_EQ(json(), "{\"a\":1,\"a\":2,\"b\":[4]}");
  arbitree_node *last;
  arbitree_find_in_object(root(), &last, "b");
  // The same check for a tail with siblings: the next member must follow the second "a", not the
  // removed "b".
  arbitree_remove_from_parent(last);
  arbitree_add_null_to_object(root(), "c");
  EXPECT_EQ(json(), "{\"a\":1,\"a\":2,\"c\":null}");

  // Splice a detached node into the first member's place.
  EXPECT_EQ(arbitree_splice(n, three), ERROR_SUCCESS);
  // The spliced node came from an array and had no name; it takes over the name "a" of the node it
  // replaced.
  EXPECT_EQ(json(), "{\"a\":3,\"a\":2,\"c\":null}");
  arbitree_node *wrapped;
  ASSERT_EQ(arbitree_insert_new_root_object(&tree_, &wrapped, "doc"), ERROR_SUCCESS);
  // root() now returns the new object, with the former root inside it as "doc".
  EXPECT_EQ(json(), "{\"doc\":{\"a\":3,\"a\":2,\"c\":null}}");
  arbitree other;
  arbitree_init_dynamic(&other, 128);
  // Nodes cannot move between trees, since their links count from different arenas.
  EXPECT_EQ(arbitree_splice(root(), arbitree_get_root(&other)), ERROR_INVALID_ARGUMENT);
  arbitree_destroy(&other);
}

TEST_F(Tree, FollowPath) {
  parse("{\"a\":[0,{\"b\":true}],\"x_1\":{\"\":5}}");
  // The longest name allowed. It passes the syntax check and fails only because no such member
  // exists; one more character, tried at the end, is a syntax error.
  const std::string name63 = "." + std::string(63, 'q');
  struct {
    // Among the cases, .x_1. ends in a dot and so asks for the member with the empty name, and
    // .a[] reads as index 0. An index too large for 32 bits is "not found", not a syntax error.
    const char *path;
    error_code result;
    const char *found;
  } cases[] = {
      {".a[1].b", ERROR_SUCCESS, "true"},
      {"", ERROR_SUCCESS, nullptr},
      {".a[]", ERROR_SUCCESS, "0"},
      {".a[2]", ERROR_NOT_FOUND, nullptr},
      {".a[99999999999]", ERROR_NOT_FOUND, nullptr},
      {".a.b", ERROR_SYNTAX, nullptr},
      {"[0]", ERROR_SYNTAX, nullptr},
      {".a[1x]", ERROR_SYNTAX, nullptr},
      {".nope", ERROR_NOT_FOUND, nullptr},
      {".x_1.", ERROR_SUCCESS, "5"},
      {".a[0].c", ERROR_NOT_FOUND, nullptr},
      {"/a", ERROR_SYNTAX, nullptr},
      {name63.c_str(), ERROR_NOT_FOUND, nullptr},
  };
  for (const auto &c : cases) {
    arbitree_node *n = nullptr;
    EXPECT_EQ(arbitree_follow_path(root(), &n, c.path), c.result) << c.path;
    // Rows without an expected text check the result code alone; this includes the empty path,
    // which yields the root itself.
    if (c.found) {
      EXPECT_EQ(json(n), c.found) << c.path;
    }
  }
  std::string long_name = "." + std::string(64, 'q');
  EXPECT_EQ(arbitree_follow_path(root(), nullptr, long_name.c_str()), ERROR_SYNTAX);
}

TEST_F(Tree, Conversions) {
  // Each row parses a value, converts the root in place and compares the JSON written afterwards.
  struct {
    const char *json;
    error_code (*convert)(arbitree_node *);
    error_code result;
    const char *after;
  } cases[] = {
      {"\"FALSE\"", arbitree_convert_to_boolean, ERROR_SUCCESS, "false"},
      {"\"False\"", arbitree_convert_to_boolean, ERROR_SUCCESS, "false"},
      {"\"0\"", arbitree_convert_to_boolean, ERROR_SUCCESS, "false"},
      {"\"no\"", arbitree_convert_to_boolean, ERROR_SUCCESS, "true"},
      {"\"\"", arbitree_convert_to_boolean, ERROR_SUCCESS, "true"},
      {"0.0", arbitree_convert_to_boolean, ERROR_SUCCESS, "false"},
      {"null", arbitree_convert_to_boolean, ERROR_SUCCESS, "false"},
      {"[]", arbitree_convert_to_boolean, ERROR_WRONG_TYPE, "[]"},
      {"-2.7", arbitree_convert_to_integer, ERROR_SUCCESS, "-2"},
      {"1e300", arbitree_convert_to_integer, ERROR_SUCCESS, "9223372036854775807"},
      {"\"12abc\"", arbitree_convert_to_integer, ERROR_SUCCESS, "12"},
      {"\"abc\"", arbitree_convert_to_integer, ERROR_SUCCESS, "0"},
      {"true", arbitree_convert_to_integer, ERROR_SUCCESS, "1"},
      {"18446744073709551615", arbitree_convert_to_integer, ERROR_SUCCESS, "9223372036854775807"},
      {"18446744073709551615", arbitree_convert_to_boolean, ERROR_SUCCESS, "true"},
      {"18446744073709551615", arbitree_convert_to_floating, ERROR_SUCCESS, "1.84467e+19"},
      {"18446744073709551615", arbitree_convert_to_string, ERROR_SUCCESS, "\"18446744073709551615\""},
      {"{}", arbitree_convert_to_integer, ERROR_WRONG_TYPE, "{}"},
      {"\"2.5x\"", arbitree_convert_to_floating, ERROR_SUCCESS, "2.5"},
      {"7", arbitree_convert_to_floating, ERROR_SUCCESS, "7"},
      {"null", arbitree_convert_to_string, ERROR_SUCCESS, "\"null\""},
      {"12", arbitree_convert_to_string, ERROR_SUCCESS, "\"12\""},
      {"0.1", arbitree_convert_to_string, ERROR_SUCCESS, "\"0.1\""},
      {"false", arbitree_convert_to_string, ERROR_SUCCESS, "\"false\""},
  };
  for (const auto &c : cases) {
    parse(c.json);
    EXPECT_EQ(c.convert(root()), c.result) << c.json;
    // Checked after failures too: a container that cannot be converted must be left unchanged.
    EXPECT_EQ(json(), c.after) << c.json;
  }
  parse("7");
  arbitree_convert_to_floating(root());
  // Integer 7 and floating 7 print alike, so only the type shows that the conversion took place.
  EXPECT_EQ(arbitree_get_type(root()), ARBITREE_FLOATING);
}

// An unsigned number reads back as it was given, and one that fits an
// integer is an integer, so readers of integers see no new kind.
TEST_F(Tree, UnsignedNumbersAreExact) {
  // The values sit on both sides of the switch from integer to unsigned: INT64_MAX is still an
  // integer, and one more is not.
  for (uint64_t v : {uint64_t{0}, uint64_t{INT64_MAX}, uint64_t{INT64_MAX} + 1, UINT64_MAX - 1, UINT64_MAX}) {
    ASSERT_EQ(arbitree_make_unsigned(root(), v), ERROR_SUCCESS);
    bool large = v > uint64_t{INT64_MAX};
    EXPECT_EQ(arbitree_get_type(root()), large ? ARBITREE_UNSIGNED : ARBITREE_INTEGER) << v;
    EXPECT_EQ(large ? arbitree_get_unsigned(root()) : (uint64_t)arbitree_get_integer(root()), v);
    EXPECT_EQ(json(), std::to_string(v));
    arbitree copy;
    arbitree_init_dynamic(&copy, 256);
    // A round trip through text must come back with the same type and value, as arbitree_equal
    // compares both.
    ASSERT_EQ(arbitree_from_json(&copy, json().c_str()), ERROR_SUCCESS);
    EXPECT_TRUE(arbitree_equal(&copy, &tree_)) << v;
    arbitree_node *array = arbitree_get_root(&copy);
    arbitree_make_array(array);
    // The source is the root of another tree, which the array form accepts because it needs no
    // tag.
    ASSERT_EQ(arbitree_add_node_copy_to_array(array, root()), ERROR_SUCCESS);
    EXPECT_EQ(json(array), "[" + std::to_string(v) + "]");
    arbitree_destroy(&copy);
  }
}

TEST_F(Tree, SortCompareCopy) {
  parse("[\"b\",1,\"a\",null,\"a\"]");
  EXPECT_EQ(arbitree_sort(root(), arbitree_compare_string), ERROR_SUCCESS);
  // Strings come first in order; 1 and null compare as equal and keep the order they had.
  EXPECT_EQ(json(), "[\"a\",\"a\",\"b\",1,null]");
  parse("[3,\"x\",-1,2,3]");
  arbitree_sort(root(), arbitree_compare_integer);
  EXPECT_EQ(json(), "[-1,2,3,3,\"x\"]");
  arbitree_node *n;
  arbitree_index_in_array(root(), &n, 0);
  EXPECT_EQ(arbitree_add_integer_to_array(root(), 9), ERROR_SUCCESS);  // last link rewritten
  EXPECT_EQ(json(), "[-1,2,3,3,\"x\",9]");
  // `n` is still the node of -1, a scalar with no children to sort.
  EXPECT_EQ(arbitree_sort(n, arbitree_compare_integer), ERROR_INVALID_ARGUMENT);
  parse("[18446744073709551615,\"x\",9223372036854775808,-1,9223372036854775807]");
  arbitree_sort(root(), arbitree_compare_integer);
  // The integer INT64_MAX comes before the unsigned 2^63, and the string goes last. A signed
  // comparison of the raw bits would have put the two unsigned numbers among the negatives.
  EXPECT_EQ(json(), "[-1,9223372036854775807,9223372036854775808,18446744073709551615,\"x\"]");

  arbitree src;
  arbitree_init_dynamic(&src, 256);
  ASSERT_EQ(arbitree_from_json(&src, "{\"k\":\"text\",\"o\":{}}"), ERROR_SUCCESS);
  parse("{}");
  arbitree_node *k, *o;
  arbitree_find_in_object(arbitree_get_root(&src), &k, "k");
  arbitree_find_in_object(arbitree_get_root(&src), &o, "o");
  EXPECT_EQ(arbitree_add_node_copy_to_object(root(), k), ERROR_SUCCESS);
  // Containers are refused whether they are empty members, as here, or the root, as on the next
  // line.
  EXPECT_EQ(arbitree_add_node_copy_to_object(root(), o), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(arbitree_add_node_copy_to_object(root(), arbitree_get_root(&src)), ERROR_INVALID_ARGUMENT);
  arbitree_destroy(&src);  // the copies live in this tree
  EXPECT_EQ(json(), "{\"k\":\"text\"}");
}

// A small hash to pass in as the callback. XOR followed by multiplication makes the order of the
// bytes count, and the unsigned arithmetic wraps by definition.
uint32_t fnv(const void *bytes, size_t length) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; i++) h = (h ^ ((const uint8_t *)bytes)[i]) * 16777619u;
  return h;
}

TEST(TreeCompare, EqualityAndHash) {
  // The rows fix what equality means: names are ignored, child order and nesting count, and
  // numbers of different types differ even when their values match.
  struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"{\"a\":1}", "{\"b\":1}", true},   {"[1,2]", "[2,1]", false},       {"[1,[2]]", "[1,[2]]", true},
      {"[1,[2]]", "[1,[2,3]]", false},   {"1", "1.0", false},              {"\"a\"", "\"a\"", true},
      {"[[],{}]", "[[],{}]", true},      {"[[],{}]", "[{},[]]", false},    {"[1e999]", "[1e999]", true},
      {"[[1],2]", "[[1,2]]", false},     {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "18446744073709551614", false},
      {"9223372036854775808", "9223372036854775808.0", false},
  };
  for (const auto &c : cases) {
    arbitree a, b;
    arbitree_init_dynamic(&a, 256);
    arbitree_init_dynamic(&b, 256);
    ASSERT_EQ(arbitree_from_json(&a, c.a), ERROR_SUCCESS);
    ASSERT_EQ(arbitree_from_json(&b, c.b), ERROR_SUCCESS);
    EXPECT_EQ(arbitree_equal(&a, &b), c.equal) << c.a << " " << c.b;
    if (c.equal) {
      // Equal trees must hash alike. Unequal ones are not tested here, since a hash may collide by
      // rule, as the reordered tree below shows.
      EXPECT_EQ(arbitree_hash(arbitree_get_root(&a), fnv), arbitree_hash(arbitree_get_root(&b), fnv));
    }
    arbitree_destroy(&a);
    arbitree_destroy(&b);
  }
  arbitree a, b;
  arbitree_init_dynamic(&a, 256);
  arbitree_init_dynamic(&b, 256);
  arbitree_from_json(&a, "[1,[\"x\",true]]");
  arbitree_from_json(&b, "[[true,\"x\"],1]");  // child order does not change the hash
  EXPECT_EQ(arbitree_hash(arbitree_get_root(&a), fnv), arbitree_hash(arbitree_get_root(&b), fnv));
  arbitree_from_json(&b, "[1,[\"y\",true]]");
  // Only one letter differs, and the change in a nested string must reach the hash of the root.
  EXPECT_NE(arbitree_hash(arbitree_get_root(&a), fnv), arbitree_hash(arbitree_get_root(&b), fnv));
  arbitree_make_floating(arbitree_get_root(&a), NAN);
  arbitree_make_floating(arbitree_get_root(&b), NAN);
  EXPECT_FALSE(arbitree_equal(&a, &b));
  // The same tree on both sides is equal by identity, before the NaN is looked at.
  EXPECT_TRUE(arbitree_equal(&a, &a));
  arbitree_destroy(&a);
  arbitree_destroy(&b);
}

// Pieces written before stand in the document for the values they were
// written from: the same text whole, counted, and cut at every size; and
// they copy, compare and hash by their text.
TEST_F(Tree, JsonTextStandsForTheValueItWasWrittenFrom) {
  // One piece of several JSON kinds, among them an escape and a raw two-byte character, both of
  // which must pass through unaltered.
  const char *pieces[] = {"{\"index\":0,\"name\":\"A\\u0001\xC3\xA9\"}", "[1,2,{}]", "\"x\"", "null", "-17"};
  parse("{\"total\":3,\"results\":[]}");
  arbitree_node *results = nullptr;
  ASSERT_EQ(arbitree_find_in_object(root(), &results, "results"), ERROR_SUCCESS);
  std::string expected = "{\"total\":3,\"results\":[";
  for (const char *p : pieces) {
    arbitree_node *n = nullptr;
    ASSERT_EQ(arbitree_add_to_array(results, &n), ERROR_SUCCESS);
    ASSERT_EQ(arbitree_make_json_text(n, p, strlen(p)), ERROR_SUCCESS);
    EXPECT_EQ(arbitree_get_type(n), ARBITREE_JSON_TEXT);
    EXPECT_EQ(arbitree_get_string(n), nullptr);
    expected += std::string(p) + ",";
  }
  // Each piece added a comma after itself; the last one becomes the closing bracket.
  expected.back() = ']';
  expected += "}";
  EXPECT_EQ(json(), expected);
  EXPECT_EQ(json(nullptr, JSON_CHARACTER_ESCAPES), expected);  // written as it is in both modes
  // Parses the expected text into ordinary nodes, so that writing those can be compared with
  // writing the ready-made pieces.
  arbitree reference;
  arbitree_init_dynamic(&reference, 256);
  ASSERT_EQ(arbitree_from_json(&reference, expected.c_str()), ERROR_SUCCESS);
  char whole[4096];
  ASSERT_EQ(arbitree_to_json(arbitree_get_root(&reference), whole, sizeof whole), ERROR_SUCCESS);
  EXPECT_EQ(json(), whole);
  size_t length = 0;
  ASSERT_EQ(arbitree_get_json_length(root(), &length, 0), ERROR_SUCCESS);
  // The reported length includes the terminating NUL.
  EXPECT_EQ(length, expected.size() + 1);
  // Runs through the sizes that are too small, up to the one that lacks just the NUL. The extra
  // byte 'Z' after the given size reveals a write past the end.
  for (size_t size = 0; size <= expected.size(); size++) {
    std::vector<char> cut(size + 1, 'Z');
    EXPECT_EQ(arbitree_to_json(root(), cut.data(), size), ERROR_TRUNCATED) << size;
    // With size 0 not even a NUL is written, so there is no text to read; the 'Z' check below
    // still applies.
    if (size) {
      EXPECT_EQ(std::string(cut.data()), expected.substr(0, size - 1)) << size;
    }
    EXPECT_EQ(cut[size], 'Z') << size;
  }
  char *block = nullptr;
  size_t used = 0, block_size = 0;
  ASSERT_EQ(arbitree_to_json_block(root(), &block, &used, &block_size, JSON_CHARACTER_ESCAPES), ERROR_SUCCESS);
  // `used` counts the text without a terminator. The block comes from the small allocator and is
  // released by the test.
  EXPECT_EQ(std::string(block, used), expected);
  small_free(block);

  arbitree copy;
  arbitree_init_dynamic(&copy, 256);
  parse("[]");
  arbitree_node *text = nullptr;
  ASSERT_EQ(arbitree_add_to_array(root(), &text), ERROR_SUCCESS);
  ASSERT_EQ(arbitree_make_json_text(text, "[1]", 3), ERROR_SUCCESS);
  arbitree_make_array(arbitree_get_root(&copy));
  ASSERT_EQ(arbitree_add_node_copy_to_array(arbitree_get_root(&copy), text), ERROR_SUCCESS);
  EXPECT_TRUE(arbitree_equal(&tree_, &copy));
  // The copied text [1] appears as a nested array in the output, though the tree holds it as a
  // single node.
  EXPECT_EQ(json(arbitree_get_root(&copy)), "[[1]]");
  EXPECT_STREQ(arbitree_node_type_to_string(ARBITREE_JSON_TEXT), "JSON_TEXT");
  arbitree_node *other = nullptr;
  arbitree_index_in_array(arbitree_get_root(&copy), &other, 0);
  arbitree_make_json_text(other, "[2]", 3);
  // Equality and hash follow the text: changing one digit in the copy must alter both results.
  EXPECT_FALSE(arbitree_equal(&tree_, &copy));
  EXPECT_NE(arbitree_hash(root(), fnv), arbitree_hash(arbitree_get_root(&copy), fnv));
  arbitree_destroy(&copy);
  arbitree_destroy(&reference);
}

}  // namespace
