// A small FTP server (RFC 959, 2428, 3659) for one control stream.
//
//   USER/PASS, SYST, FEAT, OPTS UTF8, NOOP, QUIT, PWD/CWD/CDUP, TYPE (A
//   and I, both sent as stored), MODE S, STRU F, PASV/EPSV, LIST/NLST/MLSD/
//   MLST, RETR and STOR/APPE with REST, DELE, RNFR/RNTO, MKD/RMD, SIZE,
//   MDTM, MFMT, ABOR. AUTH (TLS) answers 500: plain text only. Active mode
//   (PORT/EPRT) answers 502: the requester's side is not reachable from
//   here, every data connection comes through the passive port.
//
// Passive mode uses exactly one port, `passive_port`, opened on
// `passive_host` when PASV or EPSV is asked for and closed after one data
// connection (or after kDataAcceptTimeout); PASV announces `public_ip`.
// Two sessions wanting the port at once: the second gets 425.
//
// Every name is confined to `root` (Root); the client sees the root as
// "/". Listings show owner and group "root".
//
// Thread safety: ServeFTP runs on the caller's thread and starts no task.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/conn.h"
#include "base/context.h"
#include "executor/root.h"

namespace zenmar::executor {

// How long PASV's listener waits for the client's data connection.
inline constexpr std::chrono::seconds kDataAcceptTimeout{30};
// A control connection silent this long is ended.
inline constexpr std::chrono::minutes kControlIdleTimeout{15};

struct FtpConfig {
  std::string root;                 // an existing directory
  uint16_t passive_port = 0;        // 0: the system picks one per PASV
  std::string passive_host = "127.0.0.1";
  std::string public_ip;            // announced by PASV; "" announces passive_host
  // Only this login is accepted; nullopt accepts every login.
  std::optional<std::pair<std::string, std::string>> credentials;
  std::string welcome = "Welcome to the Zenmar FTP Server";
};

// Serves the control stream until QUIT, its end, or ctx ends.
void ServeFTP(const Context& ctx, base::Conn& control, const FtpConfig& cfg);

// One line of a "ls -l" style listing (no line end).
std::string ListLine(const std::string& name, const struct stat& st, int64_t now);

}  // namespace zenmar::executor
