#pragma once
// Occurrences of scheduled conferences in im.db: one row per occurrence,
// keyed by the conference uid and the occurrence start, holding its summary
// and its detail as JSON.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/arbitree.h"
#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "phone/datastore/datastore_op.h"
#include "phone/schema/conference/phone_conference.h"

namespace qz::phone::datastore {

constexpr size_t INITIAL_BUFFER_SIZE = 16384;

struct conference_dto {
  qz::phone::conference::ListElement summary;
  std::optional<qz::phone::conference::ConferenceDetail> detail;
  bool operator==(const conference_dto &) const = default;
};

// The record as compact JSON in a new small_alloc text the caller frees.
template <typename R>
error_code jsonifiable_to_json(const R &record, char **json) {
  *json = nullptr;
  arbitree tree;
  error_code err = arbitree_init_dynamic(&tree, INITIAL_BUFFER_SIZE);
  if (err != ERROR_SUCCESS) return err;
  err = record.toJson(arbitree_get_root(&tree));
  if (err == ERROR_SUCCESS) err = arbitree_to_json_dynamic(arbitree_get_root(&tree), json, INITIAL_BUFFER_SIZE, 0);
  if (err != ERROR_SUCCESS) {
    small_free(*json);
    *json = nullptr;
  }
  arbitree_destroy(&tree);
  return err;
}

template <typename R>
error_code jsonifiable_from_json(const char *json, R &record) {
  arbitree tree;
  error_code err = arbitree_init_dynamic(&tree, INITIAL_BUFFER_SIZE);
  if (err != ERROR_SUCCESS) return err;
  err = arbitree_from_json(&tree, json);
  if (err == ERROR_SUCCESS) err = record.fromJson(arbitree_get_root(&tree));
  arbitree_destroy(&tree);
  return err;
}

class store_occurrence : public datastore_op {
 public:
  store_occurrence(const std::pair<std::string, int64_t> &key, const conference_dto &dto)
      : uid(key.first), start(key.second), dto(dto) {}
  std::string name() const override;
  error_code exec(datastore *connection) override;

  std::string uid;
  int64_t start;
  conference_dto dto;
};

class load_occurrences : public datastore_op {
 public:
  using completion_function = std::function<void(error_code, std::vector<conference_dto> &)>;
  explicit load_occurrences(completion_function completion) : completion(std::move(completion)) {}
  std::string name() const override { return "load_occurrences"; }
  void finish(error_code code) override { completion(code, occurrences); }
  error_code exec(datastore *connection) override;

  std::vector<conference_dto> occurrences;
  completion_function completion;
};

}  // namespace qz::phone::datastore
