#pragma once
// The error of the throwing send: what went wrong, and for an error reply
// the core's reply read in place, shared between copies.

#include <exception>
#include <memory>

#include "phone/hollin/desktop/app/ecapi/JsonView.h"

class EcapiError : public std::exception {
 public:
  enum class Kind {
    genericError,
    noConnection,
    invalidArgument,
    invalidState,
    unknownError,
    unknownResponse,
    noResponse,
    invalidInput,
  };
  explicit EcapiError(Kind kind) : kind_(kind) {}
  static EcapiError genericError(JsonDocument reply) {
    EcapiError e(Kind::genericError);
    e.dict_ = std::make_shared<const JsonDocument>(std::move(reply));
    return e;
  }
  Kind kind() const { return kind_; }
  // The core's reply for genericError; null for the other kinds.
  const std::shared_ptr<const JsonDocument> &dict() const { return dict_; }
  const char *what() const noexcept override;

 private:
  Kind kind_;
  std::shared_ptr<const JsonDocument> dict_;
};
