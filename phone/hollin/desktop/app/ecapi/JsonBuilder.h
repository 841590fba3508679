#pragma once
// The JSON the interface writes (its requests to the core, lists for the
// chat page), built as base/json's tree and written by its writer. Keys keep
// the order they were first set in, and setting a key again replaces its
// value there; integers keep their sign and width, so every id is sent
// exactly; doubles are written as the shortest text that reads back the
// same. A value JSON cannot hold (text that is not UTF-8, a number that is
// not finite, nesting deeper than JSON_MAX_DEPTH) spoils the document: it
// is then not written, and the reason is told.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "phone/hollin/desktop/app/ecapi/JsonView.h"

class JsonArrayWriter;
class JsonBuilder;
struct JsonBuilderState;

// Where an object or array being built lies; valid while its builder lives.
class JsonNodeWriter {
 public:
  JsonView view() const { return JsonView(node_); }

 protected:
  JsonNodeWriter(JsonBuilderState *state, arbitree_node *node) : state_(state), node_(node) {}
  JsonBuilderState *state_;
  arbitree_node *node_;
};

class JsonObjectWriter : public JsonNodeWriter {
 public:
  JsonObjectWriter &set(std::string_view key, std::nullptr_t);
  JsonObjectWriter &set(std::string_view key, bool value);
  JsonObjectWriter &set(std::string_view key, int value) { return set(key, static_cast<long long>(value)); }
  JsonObjectWriter &set(std::string_view key, long value) { return set(key, static_cast<long long>(value)); }
  JsonObjectWriter &set(std::string_view key, long long value);
  JsonObjectWriter &set(std::string_view key, unsigned value) {
    return set(key, static_cast<unsigned long long>(value));
  }
  JsonObjectWriter &set(std::string_view key, unsigned long value) {
    return set(key, static_cast<unsigned long long>(value));
  }
  JsonObjectWriter &set(std::string_view key, unsigned long long value);
  JsonObjectWriter &set(std::string_view key, double value);
  JsonObjectWriter &set(std::string_view key, const char *text) { return set(key, std::string_view(text)); }
  JsonObjectWriter &set(std::string_view key, const std::string &text) { return set(key, std::string_view(text)); }
  JsonObjectWriter &set(std::string_view key, std::string_view text);
  // A copy of a value read from a reply, or of another builder's root.
  JsonObjectWriter &set(std::string_view key, JsonView value);
  JsonObjectWriter &set(std::string_view key, const JsonBuilder &value);
  // The key's value made an empty object or array, to be filled.
  JsonObjectWriter object(std::string_view key);
  JsonArrayWriter array(std::string_view key);
  JsonObjectView members() const { return JsonObjectView(node_); }
  bool empty() const { return members().empty(); }

 protected:
  friend class JsonArrayWriter;
  using JsonNodeWriter::JsonNodeWriter;
  // The member's node, emptied: the existing one when the key is set.
  arbitree_node *member(std::string_view key);
};

class JsonArrayWriter : public JsonNodeWriter {
 public:
  JsonArrayWriter &add(std::nullptr_t);
  JsonArrayWriter &add(bool value);
  JsonArrayWriter &add(int value) { return add(static_cast<long long>(value)); }
  JsonArrayWriter &add(long value) { return add(static_cast<long long>(value)); }
  JsonArrayWriter &add(long long value);
  JsonArrayWriter &add(unsigned value) { return add(static_cast<unsigned long long>(value)); }
  JsonArrayWriter &add(unsigned long value) { return add(static_cast<unsigned long long>(value)); }
  JsonArrayWriter &add(unsigned long long value);
  JsonArrayWriter &add(double value);
  JsonArrayWriter &add(const char *text) { return add(std::string_view(text)); }
  JsonArrayWriter &add(const std::string &text) { return add(std::string_view(text)); }
  JsonArrayWriter &add(std::string_view text);
  JsonArrayWriter &add(JsonView value);
  JsonObjectWriter addObject();
  JsonArrayWriter addArray();
  JsonArrayView elements() const { return JsonArrayView(node_); }

 protected:
  friend class JsonObjectWriter;
  using JsonNodeWriter::JsonNodeWriter;
  arbitree_node *element();
};

// Owns one document; its root an object (JsonBuilder) or an array
// (JsonListBuilder). Copies are deep.
template <class Root>
class BasicJsonBuilder : public Root {
 public:
  BasicJsonBuilder();
  BasicJsonBuilder(const BasicJsonBuilder &other);
  BasicJsonBuilder(BasicJsonBuilder &&other) noexcept = default;
  BasicJsonBuilder &operator=(const BasicJsonBuilder &other);
  BasicJsonBuilder &operator=(BasicJsonBuilder &&other) noexcept = default;
  ~BasicJsonBuilder();

  // The compact text; false with the reason in *error when the document
  // holds a value JSON cannot.
  bool write(std::string *out, std::string *error) const;

 private:
  struct Release {
    void operator()(JsonBuilderState *state) const;
  };
  std::unique_ptr<JsonBuilderState, Release> owned_;
};

class JsonBuilder : public BasicJsonBuilder<JsonObjectWriter> {};
class JsonListBuilder : public BasicJsonBuilder<JsonArrayWriter> {};

// The text of a request body, or nothing after logging why it cannot be
// written ("HTTP", "dataToJson").
std::optional<std::string> dataToJson(const JsonBuilder &request);
std::optional<std::string> dataToJson(const JsonListBuilder &list);

extern template class BasicJsonBuilder<JsonObjectWriter>;
extern template class BasicJsonBuilder<JsonArrayWriter>;
