#pragma once
// Operations on the message store: each runs on the "datastore" thread
// inside one SQLite transaction (exec) and completes on the submitter's
// loop (finish).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/qzc/debug/error.h"

namespace qz::phone::datastore {

class datastore;

class datastore_op {
 public:
  virtual ~datastore_op() = default;
  // A short text naming the operation, for log lines.
  virtual std::string name() const = 0;
  virtual void finish(error_code) {}
  virtual error_code exec(datastore *connection) = 0;

  void execute(datastore *connection) { result = exec(connection); }

  int64_t id = 0;
  error_code result = ERROR_SUCCESS;
};

using datastore_op_ref = std::shared_ptr<datastore_op>;

// The plain-function interface carries an operation in one of these: one
// shared reference in a heap holder.
struct datastore_op_handle {
  datastore_op_ref op;
};

inline datastore_op_handle *datastore_make_handle(datastore_op_ref op) {
  return new datastore_op_handle{std::move(op)};
}

class datastore_transaction : public datastore_op {
 public:
  std::string name() const override;
  void finish(error_code code) override;
  error_code exec(datastore *connection) override;

  std::vector<datastore_op_ref> children;
};

class datastore_clear : public datastore_op {
 public:
  std::string name() const override { return "clear"; }
  error_code exec(datastore *connection) override;
};

}  // namespace qz::phone::datastore
