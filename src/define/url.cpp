#include "define/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/format.h"

namespace zenmar::define {
namespace {

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part of the parsed URL; "" when the URL has none.
std::string part(CURLU* u, CURLUPart which, unsigned flags, bool* present = nullptr) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(u, which, &value, flags);
  if (present) *present = rc == CURLUE_OK;
  if (rc != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

Result<URL> URL::parse(std::string_view text) {
  if (text.empty()) return URL();
  Handle u(curl_url(), &curl_url_cleanup);
  if (!u) return base::fail(Error("parse url: out of memory"));
  // Schemes here are our own ("tcp", "remotedesktop", "fastcgi"), some
  // without a host; paths stay as written (the executor cleans them).
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
  std::string copy(text);
  if (copy.find('\0') != std::string::npos) return base::fail(errorf("parse %q: invalid control character in URL", text));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), flags);
  if (rc != CURLUE_OK) return base::fail(errorf("parse %q: %s", text, curl_url_strerror(rc)));
  URL out;
  out.Text = copy;
  out.Scheme = part(u.get(), CURLUPART_SCHEME, 0);
  out.User = part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  out.Password = part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, &out.HasPassword);
  std::string host = part(u.get(), CURLUPART_HOST, 0);
  out.Port = part(u.get(), CURLUPART_PORT, 0);
  out.Hostname = host;
  if (out.Hostname.size() >= 2 && out.Hostname.front() == '[' && out.Hostname.back() == ']')
    out.Hostname = out.Hostname.substr(1, out.Hostname.size() - 2);
  out.Host = out.Port.empty() ? host : host + ":" + out.Port;
  out.Path = part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  // An empty authority path comes back as "/" ; keep what was written.
  if (copy.find("://") != std::string::npos) {
    auto after = copy.substr(copy.find("://") + 3);
    auto slash = after.find_first_of("/?#");
    if (slash == std::string::npos || after[slash] != '/') out.Path.clear();
  }
  out.RawQuery = part(u.get(), CURLUPART_QUERY, 0);
  out.Fragment = part(u.get(), CURLUPART_FRAGMENT, CURLU_URLDECODE);
  return out;
}

Status URL::UnmarshalText(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return base::fail(parsed.error());
  *this = std::move(*parsed);
  return base::ok();
}

void to_json(Json& j, const URL& v) { j = v.Text; }

void from_json(const Json& j, URL& v) {
  if (j.is_null()) return;
  if (!j.is_string()) json_detail::mismatch(j, "define.URL");
  if (auto st = v.UnmarshalText(j.get_ref<const std::string&>()); !st) throw DecodeError(st.error().text());
}

}  // namespace zenmar::define
