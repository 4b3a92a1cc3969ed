// TLS over any base::Conn (OpenSSL 3), server side for the node's TLS
// listener and client side for the tests that dial it.
//
// The TLS engine works on memory buffers and never touches the socket
// itself: reads and writes of the underlying stream happen outside the
// engine's lock, so one reader and one writer proceed at the same time (a
// relay channel is read and written by different threads) and deadlines
// and close() of the underlying stream keep working as they do for TCP.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/error.h"

namespace zenmar::lab {

class TlsConfig {
 public:
  // A server configuration with a PEM certificate chain and key.
  static Result<std::shared_ptr<TlsConfig>> Server(const std::string& cert_file, const std::string& key_file);
  // A client configuration trusting the PEM authorities in ca_file.
  static Result<std::shared_ptr<TlsConfig>> Client(const std::string& ca_file);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  void* native() const { return ctx_; }  // SSL_CTX*
  bool server() const { return server_; }

 private:
  TlsConfig(void* ctx, bool server) : ctx_(ctx), server_(server) {}
  void* ctx_;
  bool server_;
};

// Runs the server handshake over `tcp`, at most `timeout` long.
Result<std::unique_ptr<base::Conn>> TlsAccept(std::shared_ptr<TlsConfig> config, std::unique_ptr<base::Conn> tcp,
                                              std::chrono::milliseconds timeout);
// Runs the client handshake, verifying the certificate for `server_name`
// (a DNS name, sent as SNI, or an IP address literal).
Result<std::unique_ptr<base::Conn>> TlsConnect(std::shared_ptr<TlsConfig> config, std::unique_ptr<base::Conn> tcp,
                                               const std::string& server_name, std::chrono::milliseconds timeout);

}  // namespace zenmar::lab
