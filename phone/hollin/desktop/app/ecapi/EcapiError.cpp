#include "phone/hollin/desktop/app/ecapi/EcapiError.h"

const char *EcapiError::what() const noexcept {
  switch (kind_) {
    case Kind::genericError: return "genericError";
    case Kind::noConnection: return "noConnection";
    case Kind::invalidArgument: return "invalidArgument";
    case Kind::invalidState: return "invalidState";
    case Kind::unknownError: return "unknownError";
    case Kind::unknownResponse: return "unknownResponse";
    case Kind::noResponse: return "noResponse";
    case Kind::invalidInput: return "invalidInput";
  }
  return "EcapiError";
}
