// TLS over a base::Conn. OpenSSL never touches the network: it reads
// records from a memory BIO that the reader fills from the raw stream and
// writes records into a memory BIO that is drained to the raw stream. Each
// OpenSSL call runs under ssl_mu_ and never blocks; the waits for the
// network happen outside that lock, so a reader blocked for the next record
// does not hold up a writer.
//
// Lock order: read_mu_ -> write_mu_ -> ssl_mu_. write_mu_ also keeps the
// drained records in the order OpenSSL produced them.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/errc.h"
#include "base/format.h"
#include "tls/tls.h"

namespace zenmar::tls {

namespace {

// One TLS record holds at most 16 KiB of plaintext; its ciphertext a little
// more. Reading a whole record per system call keeps the loop short.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;
// Plaintext handed to one SSL_write: four records' worth, so a large write
// does not build one huge ciphertext buffer.
constexpr std::size_t kWriteChunk = 64 * 1024;

std::string ssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown error") : out;
}

bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

using CtxPtr = std::shared_ptr<SSL_CTX>;

CtxPtr make_ctx(SSL_CTX* raw) { return CtxPtr(raw, SSL_CTX_free); }

// The client context: built once per value of SSL_CERT_FILE (tests point
// it at a CA made on the fly; production sets it once or never).
Result<CtxPtr> client_ctx() {
  static std::mutex mu;
  static std::optional<std::string> cached_env;
  static CtxPtr cached;

  const char* env = std::getenv("SSL_CERT_FILE");
  std::string extra = env ? env : "";
  std::lock_guard lock(mu);
  if (cached && cached_env == extra) return cached;

  auto ctx = make_ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::fail(errorf("tls: %s", ssl_error_text()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The system store: OpenSSL's compiled-in file and hashed directory. Either
  // may be missing on a small system; verification then fails for lack of
  // an authority, which is the right outcome.
  (void)SSL_CTX_load_verify_file(ctx.get(), X509_get_default_cert_file());
  (void)SSL_CTX_load_verify_dir(ctx.get(), X509_get_default_cert_dir());
  if (!extra.empty()) (void)SSL_CTX_load_verify_file(ctx.get(), extra.c_str());
  ERR_clear_error();
  cached = ctx;
  cached_env = extra;
  return ctx;
}

class TlsConn final : public base::Conn {
 public:
  TlsConn(std::unique_ptr<base::Conn> raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl), inbuf_(kReadChunk) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty input buffer means "wait for more", not end of stream.
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);  // the SSL owns both now
  }
  ~TlsConn() override { SSL_free(ssl_); }

  bool ok() const { return rbio_ && wbio_; }

  Status handshake(const Context& ctx) {
    for (;;) {
      int rc, err;
      std::string text;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) text = ssl_error_text();
      }
      // Our flight (or an alert) goes out before we wait for the answer.
      if (auto st = flush(ctx); !st) return st;
      if (rc == 1) return base::ok();
      if (err == SSL_ERROR_WANT_READ) {
        if (auto st = fill(ctx); !st) return st;
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) continue;
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        return base::fail(errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify)));
      return base::fail(errorf("tls: handshake failure: %s", text));
    }
  }

  Result<std::size_t> read(const Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    std::lock_guard serial(read_mu_);
    for (;;) {
      if (closed_.load()) return base::fail(base::ErrNetClosed());
      int n, err;
      bool out_pending;
      std::string text;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX)));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) text = ssl_error_text();
        out_pending = BIO_ctrl_pending(wbio_) > 0;
      }
      // Reading may produce records to send (a key update's answer).
      if (out_pending) {
        if (auto st = flush(ctx); !st && n <= 0) return base::fail(st.error());
      }
      if (n > 0) return static_cast<std::size_t>(n);
      switch (err) {
        case SSL_ERROR_ZERO_RETURN:
          return base::fail(base::ErrEOF());  // close_notify
        case SSL_ERROR_WANT_READ:
          if (auto st = fill(ctx); !st) return base::fail(st.error());
          continue;
        case SSL_ERROR_WANT_WRITE:
          continue;
        default:
          return base::fail(errorf("tls: %s", text));
      }
    }
  }

  Status write(const Context& ctx, std::span<const uint8_t> data) override {
    std::lock_guard serial(write_mu_);
    if (write_err_) return base::fail(*write_err_);
    while (!data.empty()) {
      if (closed_.load()) return base::fail(base::ErrNetClosed());
      auto chunk = data.first(std::min(data.size(), kWriteChunk));
      int n;
      std::string text;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        n = SSL_write(ssl_, chunk.data(), static_cast<int>(chunk.size()));
        if (n <= 0) text = ssl_error_text();
        drain_locked();
      }
      if (auto st = send_out(ctx); !st) return st;
      if (n <= 0) {
        write_err_ = errorf("tls: %s", text);
        return base::fail(*write_err_);
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return base::ok();
  }

  Status close() override {
    if (closed_.exchange(true)) return base::ok();
    return raw_->close();
  }

  Status close_write() override {
    if (closed_.load()) return base::fail(base::ErrNetClosed());
    std::lock_guard serial(write_mu_);
    if (write_err_) return base::fail(*write_err_);
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);  // queues close_notify; the reading side stays usable
      ERR_clear_error();
      drain_locked();
    }
    return send_out(Context::background());
  }

  void set_read_deadline(time_point t) override { raw_->set_read_deadline(t); }
  void set_write_deadline(time_point t) override { raw_->set_write_deadline(t); }
  std::string local_address() const override { return raw_->local_address(); }
  std::string remote_address() const override { return raw_->remote_address(); }
  int native_handle() const override { return raw_->native_handle(); }

 private:
  // Moves the records OpenSSL produced into out_ (ssl_mu_ and write_mu_ held).
  void drain_locked() {
    int pending = static_cast<int>(BIO_ctrl_pending(wbio_));
    if (pending <= 0) return;
    std::size_t old = out_.size();
    out_.resize(old + static_cast<std::size_t>(pending));
    int got = BIO_read(wbio_, out_.data() + old, pending);
    out_.resize(old + static_cast<std::size_t>(std::max(got, 0)));
  }

  // Writes out_ to the raw stream (write_mu_ held). A failure leaves the
  // record stream broken: later writes fail with the same error.
  Status send_out(const Context& ctx) {
    if (out_.empty()) return base::ok();
    auto st = raw_->write(ctx, out_);
    out_.clear();
    if (!st) write_err_ = st.error();
    return st;
  }

  Status flush(const Context& ctx) {
    std::lock_guard serial(write_mu_);
    {
      std::lock_guard lock(ssl_mu_);
      drain_locked();
    }
    if (out_.empty()) return base::ok();
    if (write_err_) return base::fail(*write_err_);
    return send_out(ctx);
  }

  // One read of the raw stream into OpenSSL's input (read_mu_ held, or the
  // handshake, which runs alone).
  Status fill(const Context& ctx) {
    auto n = raw_->read(ctx, inbuf_);
    if (!n) {
      if (is(n.error(), base::ErrEOF())) {
        bool partial;
        {
          std::lock_guard lock(ssl_mu_);
          partial = BIO_ctrl_pending(rbio_) > 0 || SSL_has_pending(ssl_);
        }
        if (partial) return base::fail(errorf("tls: unexpected EOF: %w", base::ErrEOF()));
      }
      return base::fail(n.error());
    }
    std::lock_guard lock(ssl_mu_);
    BIO_write(rbio_, inbuf_.data(), static_cast<int>(*n));
    return base::ok();
  }

  std::unique_ptr<base::Conn> raw_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex read_mu_, write_mu_, ssl_mu_;
  std::vector<uint8_t> inbuf_;  // reader's
  std::vector<uint8_t> out_;    // guarded by write_mu_
  std::optional<Error> write_err_;  // guarded by write_mu_
  std::atomic<bool> closed_{false};
};

Result<std::unique_ptr<base::Conn>> run(const Context& ctx, std::unique_ptr<base::Conn> raw, SSL* ssl) {
  auto conn = std::make_unique<TlsConn>(std::move(raw), ssl);
  if (!conn->ok()) return base::fail(Error("tls: out of memory"));
  if (auto st = conn->handshake(ctx); !st) {
    (void)conn->close();
    return base::fail(st.error());
  }
  return std::unique_ptr<base::Conn>(std::move(conn));
}

}  // namespace

Result<std::unique_ptr<base::Conn>> Client(const Context& ctx, std::unique_ptr<base::Conn> raw,
                                           const ClientConfig& config) {
  if (config.server_name.empty()) {
    (void)raw->close();
    return base::fail(Error("tls: either ServerName or InsecureSkipVerify must be specified"));
  }
  auto sctx = client_ctx();
  if (!sctx) {
    (void)raw->close();
    return base::fail(sctx.error());
  }
  SSL* ssl = SSL_new(sctx->get());
  if (!ssl) {
    (void)raw->close();
    return base::fail(errorf("tls: %s", ssl_error_text()));
  }
  SSL_set_connect_state(ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool set;
  if (is_ip_literal(config.server_name)) {
    set = X509_VERIFY_PARAM_set1_ip_asc(param, config.server_name.c_str()) == 1;
  } else {
    set = SSL_set_tlsext_host_name(ssl, config.server_name.c_str()) == 1 &&
          X509_VERIFY_PARAM_set1_host(param, config.server_name.c_str(), 0) == 1;
  }
  if (!set) {
    SSL_free(ssl);
    (void)raw->close();
    return base::fail(errorf("tls: bad server name %q: %s", config.server_name, ssl_error_text()));
  }
  return run(ctx, std::move(raw), ssl);
}

Result<std::unique_ptr<base::Conn>> Server(const Context& ctx, std::unique_ptr<base::Conn> raw,
                                           const ServerConfig& config) {
  auto sctx = make_ctx(SSL_CTX_new(TLS_server_method()));
  if (!sctx || SSL_CTX_use_certificate_chain_file(sctx.get(), config.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(sctx.get(), config.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(sctx.get()) != 1) {
    (void)raw->close();
    return base::fail(errorf("tls: server certificate: %s", ssl_error_text()));
  }
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(sctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL* ssl = SSL_new(sctx.get());  // holds its own reference to the context
  if (!ssl) {
    (void)raw->close();
    return base::fail(errorf("tls: %s", ssl_error_text()));
  }
  SSL_set_accept_state(ssl);
  return run(ctx, std::move(raw), ssl);
}

}  // namespace zenmar::tls
