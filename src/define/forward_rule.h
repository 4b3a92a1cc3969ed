// A request from a relay node to reach a service on this host or its
// network (handled by the service executor). Its text form is its JSON.
#pragma once

#include <cstdint>
#include <string>

#include "define/json.h"
#include "define/options.h"
#include "define/url.h"

namespace zenmar::define {

struct ForwardRule {
  uint64_t From = 0;  // peer id of the requester
  uint64_t To = 0;    // peer id of the member that serves
  URL Src;
  URL Dst;
  define::Options Options;

  std::string String() const;
};

void to_json(Json& j, const ForwardRule& v);
void from_json(const Json& j, ForwardRule& v);

}  // namespace zenmar::define
