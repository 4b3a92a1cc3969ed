#include "tls.h"

#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/errc.h"
#include "base/format.h"

namespace zenmar::lab {

namespace {

std::string ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

// Encrypted bytes are read from the stream in pieces of this size: the
// largest TLS record plus its header, so one read usually completes a record.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;

class TlsConn final : public base::Conn {
 public:
  TlsConn(std::shared_ptr<TlsConfig> config, std::unique_ptr<base::Conn> inner)
      : config_(std::move(config)), inner_(std::move(inner)), in_(kReadChunk) {
    ssl_ = SSL_new(static_cast<SSL_CTX*>(config_->native()));
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);  // the SSL owns both BIOs now
  }
  ~TlsConn() override { SSL_free(ssl_); }

  SSL* ssl() { return ssl_; }

  Status handshake() {
    if (config_->server()) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
    while (true) {
      int r, err;
      {
        std::lock_guard lock(mu_);
        r = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, r);
      }
      if (auto st = flush_out(); !st) return st;
      if (r == 1) return base::ok();
      if (err != SSL_ERROR_WANT_READ) return base::fail(errorf("tls handshake: %s", ssl_errors()));
      if (auto st = fill_in(); !st) return base::fail(errorf("tls handshake: %w", st.error()));
    }
  }

  Result<std::size_t> read(const Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) return std::size_t{0};
    std::lock_guard rlock(rmu_);
    while (true) {
      int r, err;
      bool pending_out;
      {
        std::lock_guard lock(mu_);
        r = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
        err = SSL_get_error(ssl_, r);
        pending_out = BIO_ctrl_pending(wbio_) > 0;
      }
      if (pending_out) (void)flush_out();  // post-handshake messages, alerts
      if (r > 0) return static_cast<std::size_t>(r);
      if (err == SSL_ERROR_ZERO_RETURN) return base::fail(base::ErrEOF());
      if (err != SSL_ERROR_WANT_READ) return base::fail(errorf("tls read: %s", ssl_errors()));
      if (auto st = fill_in(&ctx); !st) return base::fail(st.error());
    }
  }

  Status write(const Context& ctx, std::span<const uint8_t> data) override {
    std::lock_guard wlock(wmu_);
    while (!data.empty()) {
      {
        std::lock_guard lock(mu_);
        int n = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
        int r = SSL_write(ssl_, data.data(), n);
        if (r <= 0) return base::fail(errorf("tls write: %s", ssl_errors()));
        data = data.subspan(static_cast<std::size_t>(r));
        take_out_locked();
      }
      auto st = inner_->write(ctx, out_);
      out_.clear();
      if (!st) return st;
    }
    return base::ok();
  }

  Status close() override { return inner_->close(); }
  Status close_write() override {
    {
      std::lock_guard wlock(wmu_);
      {
        std::lock_guard lock(mu_);
        SSL_shutdown(ssl_);
        take_out_locked();
      }
      (void)inner_->write(out_);
      out_.clear();
    }
    return inner_->close_write();
  }
  void set_read_deadline(time_point t) override { inner_->set_read_deadline(t); }
  void set_write_deadline(time_point t) override { inner_->set_write_deadline(t); }
  std::string local_address() const override { return inner_->local_address(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  int native_handle() const override { return inner_->native_handle(); }

 private:
  // Moves what the engine produced into out_ (mu_ held, and wmu_ so that
  // output leaves in the order it was produced).
  void take_out_locked() {
    std::size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) return;
    std::size_t at = out_.size();
    out_.resize(at + pending);
    int n = BIO_read(wbio_, out_.data() + at, static_cast<int>(pending));
    out_.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
  }

  Status flush_out() {
    std::lock_guard wlock(wmu_);
    {
      std::lock_guard lock(mu_);
      take_out_locked();
    }
    if (out_.empty()) return base::ok();
    auto st = inner_->write(out_);
    out_.clear();
    return st;
  }

  // One read of the stream into the engine.
  Status fill_in(const Context* ctx = nullptr) {
    auto n = ctx ? inner_->read(*ctx, in_) : inner_->read(in_);
    if (!n) return base::fail(n.error());
    std::lock_guard lock(mu_);
    BIO_write(rbio_, in_.data(), static_cast<int>(*n));
    return base::ok();
  }

  std::shared_ptr<TlsConfig> config_;
  std::unique_ptr<base::Conn> inner_;
  std::mutex mu_;   // the engine
  std::mutex rmu_;  // one reader at a time
  std::mutex wmu_;  // one writer at a time; order of output
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::vector<uint8_t> in_;   // used by the reader only (rmu_ or handshake)
  std::vector<uint8_t> out_;  // under wmu_
};

Result<std::unique_ptr<base::Conn>> run_handshake(std::unique_ptr<TlsConn> conn, base::Conn* raw,
                                                  std::chrono::milliseconds timeout) {
  raw->set_deadline(base::Conn::time_point(Context::Clock::now() + timeout));
  auto st = conn->handshake();
  raw->set_deadline(base::Conn::kNoDeadline);
  if (!st) {
    (void)conn->close();
    return base::fail(st.error());
  }
  return std::unique_ptr<base::Conn>(std::move(conn));
}

}  // namespace

Result<std::shared_ptr<TlsConfig>> TlsConfig::Server(const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return base::fail(errorf("tls: %s", ssl_errors()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    auto err = errorf("tls: load %s / %s: %s", cert_file, key_file, ssl_errors());
    SSL_CTX_free(ctx);
    return base::fail(err);
  }
  return std::shared_ptr<TlsConfig>(new TlsConfig(ctx, true));
}

Result<std::shared_ptr<TlsConfig>> TlsConfig::Client(const std::string& ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return base::fail(errorf("tls: %s", ssl_errors()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    auto err = errorf("tls: load %s: %s", ca_file, ssl_errors());
    SSL_CTX_free(ctx);
    return base::fail(err);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<TlsConfig>(new TlsConfig(ctx, false));
}

TlsConfig::~TlsConfig() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

Result<std::unique_ptr<base::Conn>> TlsAccept(std::shared_ptr<TlsConfig> config, std::unique_ptr<base::Conn> tcp,
                                              std::chrono::milliseconds timeout) {
  base::Conn* raw = tcp.get();
  auto conn = std::make_unique<TlsConn>(std::move(config), std::move(tcp));
  return run_handshake(std::move(conn), raw, timeout);
}

Result<std::unique_ptr<base::Conn>> TlsConnect(std::shared_ptr<TlsConfig> config, std::unique_ptr<base::Conn> tcp,
                                               const std::string& server_name, std::chrono::milliseconds timeout) {
  base::Conn* raw = tcp.get();
  auto conn = std::make_unique<TlsConn>(std::move(config), std::move(tcp));
  SSL* ssl = conn->ssl();
  in6_addr a6{};
  in_addr a4{};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (inet_pton(AF_INET, server_name.c_str(), &a4) == 1 || inet_pton(AF_INET6, server_name.c_str(), &a6) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
  }
  return run_handshake(std::move(conn), raw, timeout);
}

}  // namespace zenmar::lab
