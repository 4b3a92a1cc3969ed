/*
 * Maps a Path to its label, strips a URL down to its host, and fills a fresh ViewModel's title
 * fields from the build settings.
 */
#include "term/view_model.h"

#include "settings/build_settings.h"

namespace zenmar::term {

const char* PathName(Path p) {
  switch (p) {
    case Path::P2P: return "P2P";
    case Path::Relay: return "Relay";
    case Path::Offline: return "Offline";
    case Path::None: break;
  }
  return "";
}

std::string HostOf(const std::string& url) {
  std::string s = url;
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (auto p = s.find_first_of("/?#"); p != std::string::npos) s = s.substr(0, p);
  if (auto p = s.rfind('@'); p != std::string::npos) s = s.substr(p + 1);
  // A host starting with '[' keeps any port: "[::1]:443" stays "[::1]:443", while "u@host:8443"
  // becomes "host".
  if (!s.empty() && s.front() != '[') {
    if (auto p = s.find(':'); p != std::string::npos) s = s.substr(0, p);
  }
  return s;
}

ViewModel NewViewModel() {
  ViewModel vm;
  vm.domain = HostOf(settings::kWebsite);
  vm.version = settings::kVersion;
  return vm;
}

}  // namespace zenmar::term
