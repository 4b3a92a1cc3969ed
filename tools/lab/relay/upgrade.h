// The node's side of the HTTP upgrade that opens every stream from an
// agent:
//
//   GET /connection?method=connect|relay|pipe HTTP/1.1
//   Authorization: <token>        (no scheme word)
//   Session: <signed 64-bit decimal>
//   X-Echo: <forward rule JSON for "pipe", empty otherwise>
//   X-Version: <agent version>
//   Upgrade: zenmar
//   Connection: Upgrade
//   X-Zenmar-Quick-Start: 1       (optional)
//
// Accepted: "HTTP/1.1 101 Switching Protocols" and the stream turns into
// frames (or raw bytes for a pipe) at once. With quick start the agent reads
// no response at all, so none is written. Refused: a status other than 101
// with a plain-text body the agent reports ("already login").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace zenmar::lab {

// The largest request head accepted: a forward rule with long URLs fits
// many times over; anything bigger is not an agent.
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;

struct UpgradeRequest {
  std::string http_method;  // "GET"
  std::string path;         // "/connection"
  std::string method;       // value of the "method" query parameter
  std::string token;        // "Authorization"
  std::string session_text; // "Session" as sent
  int64_t session = 0;
  std::string echo;         // "X-Echo"
  std::string version;      // "X-Version"
  std::string upgrade;      // "Upgrade"
  bool quick_start = false; // "X-Zenmar-Quick-Start: 1"
};

// Offset just past the blank line that ends the head, 0 while incomplete.
std::size_t HeadEnd(std::span<const uint8_t> data);

// Parses a complete head (request line and header lines, CRLF or LF line
// ends). Fails on a malformed request line or header line.
Result<UpgradeRequest> ParseUpgrade(std::string_view head);

// The texts of the two kinds of answers.
std::string SwitchingProtocols();
std::string RefusalResponse(int status, std::string_view body);

// A request head read off a stream, and the bytes that arrived behind it
// (the start of the framed or raw stream).
struct ReadHead {
  UpgradeRequest request;
  std::vector<uint8_t> rest;
};

// Reads until the end of the head (at most kMaxRequestHead bytes) and parses
// it. The caller bounds the wait with the stream's read deadline.
Result<ReadHead> ReadUpgrade(base::Conn& conn);

}  // namespace zenmar::lab
