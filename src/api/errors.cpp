#include "api/errors.h"

#include <string>

namespace zenmar::api {

// Code-less sentinels: their identity is their representation, created once.
const base::Error& ErrRequestFail() {
  static const base::Error err(std::string("request fail"));
  return err;
}

const base::Error& ErrRequestAPIFail() {
  static const base::Error err(std::string("request api fail"));
  return err;
}

const base::Error& ErrResponseContent() {
  static const base::Error err(std::string("response content error"));
  return err;
}

}  // namespace zenmar::api
