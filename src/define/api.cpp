/*
 * Writes and reads the control service's answer envelope, the version-check answer and the
 * device-list answer as JSON objects, one key per field. Each to_json writes the same keys its
 * from_json reads. Reading goes through ObjectReader, so a missing key keeps the field's value and
 * a key also matches when only its ASCII case differs.
 */
#include "define/api.h"

namespace zenmar::define {

void to_json(Json& j, const BaseResp& v) {
  j = Json::object();
  j["code"] = write_json(v.Code);
  j["errno"] = write_json(v.Errno);
  j["msg"] = write_json(v.Msg);
  j["rid"] = write_json(v.Rid);
}

void from_json(const Json& j, BaseResp& v) {
  ObjectReader r(j, "define.BaseResp");
  r.field("code", v.Code);
  r.field("errno", v.Errno);
  r.field("msg", v.Msg);
  r.field("rid", v.Rid);
}

void to_json(Json& j, const APICheckUpdateResponse& v) {
  j = Json::object();
  j["type"] = write_json(v.Type);
  j["url"] = write_json(v.URL);
}

void from_json(const Json& j, APICheckUpdateResponse& v) {
  ObjectReader r(j, "define.APICheckUpdateResponse");
  r.field("type", v.Type);
  r.field("url", v.URL);
}

void to_json(Json& j, const APICodeResponse& v) {
  j = Json::object();
  j["code"] = write_json(v.Code);
  // An empty Peers list is written as null, per the vector rule in define/json.h.
  j["peers"] = write_json(v.Peers);
}

void from_json(const Json& j, APICodeResponse& v) {
  ObjectReader r(j, "define.APICodeResponse");
  r.field("code", v.Code);
  r.field("peers", v.Peers);
}

}  // namespace zenmar::define
