// The envelope of every control service answer and the small answers of
// the version check and the device-list step of the login.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "define/json.h"
#include "define/peer.h"

namespace zenmar::define {

// The answer's "data" key is decoded separately by the client, once the
// envelope has been judged.
struct BaseResp {
  int64_t Code = 0;
  int64_t Errno = 0;
  std::string Msg;
  uint64_t Rid = 0;

  bool operator==(const BaseResp&) const = default;
};

struct APICheckUpdateResponse {
  std::string Type;
  std::string URL;

  bool operator==(const APICheckUpdateResponse&) const = default;
};

struct APICodeResponse {
  std::string Code;
  std::vector<Peer> Peers;

  bool operator==(const APICodeResponse&) const = default;
};

void to_json(Json& j, const BaseResp& v);
void from_json(const Json& j, BaseResp& v);
void to_json(Json& j, const APICheckUpdateResponse& v);
void from_json(const Json& j, APICheckUpdateResponse& v);
void to_json(Json& j, const APICodeResponse& v);
void from_json(const Json& j, APICodeResponse& v);

}  // namespace zenmar::define
