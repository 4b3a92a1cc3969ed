// TLS streams over any base::Conn (OpenSSL 3).
//
// Client() completes a TLS client handshake over an established stream and
// returns the encrypted stream as a base::Conn. The peer's certificate is
// verified against the trusted authorities and against `server_name`: a DNS
// name is sent as SNI and matched against the certificate's names; an IP
// literal (IPv4 or IPv6, no brackets) is not sent as SNI (TLS forbids it)
// and is matched against the certificate's IP addresses.
//
// Trusted authorities: the system's store (OpenSSL's default certificate
// file and directory) and, in addition, the certificates of the file named
// by the environment variable SSL_CERT_FILE when it is set. (OpenSSL's own
// default would use that file *instead of* the system file; a lab CA must
// not hide the public ones.)
//
// Server() is the other side, for the lab's relay node and tests.
//
// The returned stream follows base::Conn: one reader and one writer may work
// at once (OpenSSL runs over memory buffers under a short lock; the network
// waits happen outside it), deadlines and close() interrupt blocked
// operations, the context of a call ends it. close() does not wait for the
// network (no close_notify); close_write() sends close_notify, after which
// the stream can still be read. The end of the peer's data reads
// base::ErrEOF(); a stream cut inside a record fails with an error wrapping
// base::ErrEOF() ("tls: unexpected EOF").
#pragma once

#include <memory>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace zenmar::tls {

struct ClientConfig {
  std::string server_name;
};

// The handshake runs until it completes, fails, or ctx ends (the caller
// bounds it with a deadline). The raw stream is consumed either way.
Result<std::unique_ptr<base::Conn>> Client(const Context& ctx, std::unique_ptr<base::Conn> raw,
                                           const ClientConfig& config);

struct ServerConfig {
  std::string cert_file;  // PEM chain, leaf first
  std::string key_file;   // PEM private key
};

Result<std::unique_ptr<base::Conn>> Server(const Context& ctx, std::unique_ptr<base::Conn> raw,
                                           const ServerConfig& config);

}  // namespace zenmar::tls
