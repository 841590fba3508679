#pragma once
// The error of the throwing send: what went wrong, and for an error reply
// the core's dictionary, shared between copies.

#include <exception>
#include <memory>

#include "phone/hollin/desktop/app/ecapi/JsonValue.h"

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
  static EcapiError genericError(JsonObject dict) {
    EcapiError e(Kind::genericError);
    e.dict_ = std::make_shared<const JsonObject>(std::move(dict));
    return e;
  }
  Kind kind() const { return kind_; }
  // The core's reply for genericError; null for the other kinds.
  const std::shared_ptr<const JsonObject> &dict() const { return dict_; }
  const char *what() const noexcept override;

 private:
  Kind kind_;
  std::shared_ptr<const JsonObject> dict_;
};
