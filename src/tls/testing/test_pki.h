// Test helper: a certificate authority and a server certificate made at test
// time with the openssl command, in a temporary directory removed afterwards.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/conn.h"

namespace zenmar::tls::testing {

class TestPKI {
 public:
  // The server certificate is valid for localhost, node.test, 127.0.0.1 and ::1.
  TestPKI() {
    char tmpl[] = "/tmp/zenmar-pki-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::ofstream(dir_ + "/ext.cnf") << "subjectAltName=DNS:localhost,DNS:node.test,IP:127.0.0.1,IP:::1\n"
                                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    make_ca("ca");
    make_ca("rogue");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir_ + "/server.key -out " +
        dir_ + "/server.csr -subj /CN=node");
    sign("server", "ca");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir_ + "/rogue-server.key -out " +
        dir_ + "/rogue-server.csr -subj /CN=node");
    sign("rogue-server", "rogue");
  }
  ~TestPKI() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string cert() const { return dir_ + "/server.pem"; }
  std::string key() const { return dir_ + "/server.key"; }
  // A certificate for the same names from an authority nobody trusts.
  std::string rogue_cert() const { return dir_ + "/rogue-server.pem"; }
  std::string rogue_key() const { return dir_ + "/rogue-server.key"; }

 private:
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  void make_ca(const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " + dir_ + "/" + name +
        ".key -out " + dir_ + "/" + name + ".pem -subj /CN=zenmar-test-" + name);
  }
  void sign(const std::string& name, const std::string& ca) {
    run("openssl x509 -req -days 2 -in " + dir_ + "/" + name + ".csr -CA " + dir_ + "/" + ca + ".pem -CAkey " + dir_ +
        "/" + ca + ".key -CAcreateserial -out " + dir_ + "/" + name + ".pem -extfile " + dir_ + "/ext.cnf");
  }
  std::string dir_;
};

// Process-wide descriptors made on first use stay open for good: the wake
// eventfd of the context that context-less reads and writes wait under, the
// deadline timer's. Make them before counting.
inline void WarmUpDescriptors() {
  using namespace std::chrono_literals;
  auto l = base::listen_tcp("127.0.0.1", 0);
  if (!l) return;
  auto c = base::dial_tcp(base::Context::background(), "127.0.0.1", (*l)->port(), 5s);
  if (!c) return;
  auto s = (*l)->accept(base::Context::background().with_timeout(5s));
  (*c)->set_read_deadline(base::Context::Clock::now() + 5ms);
  uint8_t b[1];
  (void)(*c)->read(b);  // waits in poll: creates the wake fd
}

// Open descriptors of this process.
inline int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace zenmar::tls::testing
