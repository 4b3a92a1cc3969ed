#include "state.h"

#include <sqlite3.h>

#include <openssl/evp.h>

#include "base/format.h"

namespace zenmar::lab {

namespace {

// The control service and the admin commands write the file at the same
// time; a reader waits this long for their short transactions.
constexpr int kBusyTimeoutMs = 10000;

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

}  // namespace

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

Result<std::unique_ptr<State>> State::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // Read-write only because WAL readers need the shared-memory file; the
  // node never writes.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    auto err = errorf("open %s: %s", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return base::fail(err);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  Stmt st;
  int version = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st.s, nullptr) == SQLITE_OK && sqlite3_step(st.s) == SQLITE_ROW) {
    version = sqlite3_column_int(st.s, 0);
  }
  if (version != 1) {
    sqlite3_close(db);
    return base::fail(errorf("%s: unknown state version %d (run `lab init` first)", path, version));
  }
  return std::unique_ptr<State>(new State(db));
}

State::~State() { sqlite3_close(db_); }

Result<std::optional<Device>> State::TokenDevice(std::string_view token) {
  if (token.empty()) return std::optional<Device>();
  const std::string hash = Sha256Hex(token);
  std::lock_guard lock(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT d.id, d.subnet_id, d.name FROM tokens t JOIN devices d ON d.id = t.device_id "
                         "WHERE t.hash = ?",
                         -1, &st.s, nullptr) != SQLITE_OK) {
    return base::fail(errorf("token query: %s", sqlite3_errmsg(db_)));
  }
  sqlite3_bind_text(st.s, 1, hash.c_str(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return std::optional<Device>();
  if (rc != SQLITE_ROW) return base::fail(errorf("token query: %s", sqlite3_errmsg(db_)));
  Device d;
  d.id = static_cast<uint64_t>(sqlite3_column_int64(st.s, 0));
  d.subnet = sqlite3_column_int64(st.s, 1);
  d.name = column_text(st.s, 2);
  return std::optional<Device>(std::move(d));
}

Result<std::optional<NodeRecord>> State::Node(uint64_t id) {
  std::lock_guard lock(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT host, http_port, https_port, stun_port, public_ipv4, public_ipv6 FROM nodes "
                         "WHERE id = ?",
                         -1, &st.s, nullptr) != SQLITE_OK) {
    return base::fail(errorf("node query: %s", sqlite3_errmsg(db_)));
  }
  sqlite3_bind_int64(st.s, 1, static_cast<sqlite3_int64>(id));
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return std::optional<NodeRecord>();
  if (rc != SQLITE_ROW) return base::fail(errorf("node query: %s", sqlite3_errmsg(db_)));
  NodeRecord n;
  n.id = id;
  n.host = column_text(st.s, 0);
  n.http_port = static_cast<uint16_t>(sqlite3_column_int(st.s, 1));
  n.https_port = static_cast<uint16_t>(sqlite3_column_int(st.s, 2));
  n.stun_port = static_cast<uint16_t>(sqlite3_column_int(st.s, 3));
  n.public_ipv4 = column_text(st.s, 4);
  n.public_ipv6 = column_text(st.s, 5);
  return std::optional<NodeRecord>(std::move(n));
}

}  // namespace zenmar::lab
