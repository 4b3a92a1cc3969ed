/*
 * Runs shell commands through popen and manages named network namespaces with the ip command. Each
 * successful Netns constructor adds a namespace and records its name in a process-wide set under a
 * mutex. The destructor deletes the namespace and drops its name, and an exit handler deletes any
 * names still recorded. ip() and exec() act on the namespace from outside, while enter() moves the
 * calling thread into it through its file under /var/run/netns.
 */
#include "netns_fixture.h"

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

namespace zenmar::testing {

namespace {
std::mutex live_mu;
std::set<std::string>* live = nullptr;

void delete_leftovers() {
  std::lock_guard<std::mutex> lock(live_mu);
  if (!live) return;
  for (const auto& n : *live) sh("ip netns del " + n + " 2>/dev/null");
  live->clear();
}
}  // namespace

int sh(const std::string& cmd, std::string* out) {
  // stderr is folded into the output, so *out carries error text too.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::string text;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  int status = ::pclose(p);
  if (out) *out = text;
  // A command killed by a signal yields -1, as a failed popen does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Netns::available(std::string* why) {
  if (::geteuid() != 0) {
    *why = "network namespace tests need root";
    return false;
  }
  std::string out;
  if (sh("ip netns list", &out) != 0) {
    *why = "ip netns is unavailable: " + out;
    return false;
  }
  return true;
}

Netns::Netns() {
  static std::atomic<int> counter{0};
  // The pid plus a per-process counter keeps names unique, e.g. zm-1234-0, then zm-1234-1.
  name_ = "zm-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  std::string out;
  ok_ = sh("ip netns add " + name_, &out) == 0;
  if (!ok_) return;
  {
    std::lock_guard<std::mutex> lock(live_mu);
    if (!live) {
      live = new std::set<std::string>();
      std::atexit(delete_leftovers);
    }
    live->insert(name_);
  }
  sh("ip -n " + name_ + " link set lo up");
}

Netns::~Netns() {
  if (!ok_) return;
  sh("ip netns del " + name_);
  std::lock_guard<std::mutex> lock(live_mu);
  if (live) live->erase(name_);
}

std::string Netns::ip(const std::string& args, int* rc) const {
  std::string out;
  int r = sh("ip -n " + name_ + " " + args, &out);
  if (rc) *rc = r;
  return out;
}

std::string Netns::exec(const std::string& cmd, int* rc) const {
  std::string out;
  // cmd is wrapped in single quotes, so it must contain none of its own.
  int r = sh("ip netns exec " + name_ + " sh -c '" + cmd + "'", &out);
  if (rc) *rc = r;
  return out;
}

void Netns::enter() const {
  int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open namespace " + name_);
  int r = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (r != 0) throw std::runtime_error("setns " + name_);
}

}  // namespace zenmar::testing
