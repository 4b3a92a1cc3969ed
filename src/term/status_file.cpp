/*
 * Builds the JSON document for status.json from a ViewModel and writes it so a reader sees the
 * previous or the new file whole. StatusJSON is a pure function of the model; WriteStatusFile
 * dumps it, then creates a unique temporary file in the target directory, sets its mode, writes it
 * out, closes it and renames it over status.json, in that order. Any failure after the temporary
 * exists removes it before returning the error.
 */
#include "term/status_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "define/time.h"
#include "mac/hardware_addr.h"

namespace zenmar::term {
namespace {

define::Json rtt_ms(const MemberView& m) {
  // Null covers Offline, a missing rtt and a negative one; otherwise fractional milliseconds, so
  // 1500us gives 1.5.
  if (m.path == Path::Offline || !m.rtt || m.rtt->count() < 0) return nullptr;
  return std::chrono::duration<double, std::milli>(*m.rtt).count();
}

Status write_all(int fd, const std::string& data) {
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop resumes at off; EINTR retries without
  // losing progress.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::from_errno(errno, "write status file"));
    }
    off += static_cast<size_t>(n);
  }
  return base::ok();
}

}  // namespace

define::Json StatusJSON(const ViewModel& vm) {
  define::Json j;
  j["version"] = vm.version;
  j["time"] = define::Time::from_sys(vm.pass_time).rfc3339();
  j["started"] = vm.started;
  j["account"] = vm.account;
  j["balance"] = vm.balance;
  j["quota"] = vm.flow_quota;
  j["device"] = {{"id", vm.device_id},
                 {"name", vm.device_name},
                 {"mac", mac::FromPeerID(vm.device_id).String()},
                 {"ipv4", vm.ipv4},
                 {"ipv6", vm.ipv6},
                 {"public_key", vm.public_key}};
  j["subnet"] = vm.subnet ? define::Json{{"name", vm.subnet->name}, {"cidr", vm.subnet->cidr}} : define::Json(nullptr);

  // Sorting pointers leaves the model untouched, and stable_sort keeps members with equal ids in
  // their input order.
  std::vector<const MemberView*> sorted;
  for (const auto& m : vm.members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id < b->id; });
  define::Json members = define::Json::array();
  for (const MemberView* m : sorted) {
    members.push_back({{"id", m->id},
                       {"name", m->name},
                       {"mac", mac::FromPeerID(m->id).String()},
                       {"address", m->ipv4},
                       {"path", PathName(m->path)},
                       {"rtt_ms", rtt_ms(*m)},
                       {"rx", m->rx_bytes},
                       {"tx", m->tx_bytes},
                       {"relay_node_id", m->relay_node_id}});
  }
  j["members"] = std::move(members);
  return j;
}

Status WriteStatusFile(const std::string& dir, const ViewModel& vm) {
  // Names the user may not control fully (a name with invalid UTF-8) must
  // not make the dump throw: replace bad bytes.
  std::string data = StatusJSON(vm).dump(2, ' ', false, define::Json::error_handler_t::replace) + "\n";

  // Same directory as the target so the rename stays within one file system; mkstemp replaces the
  // XXXXXX in place, so tmpl then holds the real name that unlink needs.
  std::string tmpl = (dir.empty() ? std::string(".") : dir) + "/." + kStatusFileName + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return tl::unexpected(Error::from_errno(errno, "create status file"));
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return tl::unexpected(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(Error::from_errno(errno, "chmod status file"));
  if (auto st = write_all(fd, data); !st) return fail(st.error());
  // No fsync: the rename already keeps readers from half a file, and a sync
  // every second would wear a router's flash for a figure that is rewritten
  // a second later anyway.
  if (::close(fd) != 0) {
    // errno is saved before unlink, which may overwrite it; fd is not closed again after a failed
    // close.
    int e = errno;
    ::unlink(tmpl.c_str());
    return tl::unexpected(Error::from_errno(e, "close status file"));
  }
  std::string path = (dir.empty() ? std::string(".") : dir) + "/" + kStatusFileName;
  // rename replaces an existing status.json in one step.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return tl::unexpected(Error::from_errno(e, "rename status file"));
  }
  return base::ok();
}

}  // namespace zenmar::term
