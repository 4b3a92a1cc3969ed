// status.json: the figures of the status view for scripts, rewritten after
// every pass into the log directory.
//
// The file is written to a temporary file in the same directory (mode 0600:
// it names the account), flushed to disk and renamed over status.json, so a
// reader sees either the previous or the new file, never a part of one.
//
// Keys (in this order):
//   "version"  agent version (text)
//   "time"     time of the pass, RFC 3339 in UTC (text)
//   "started"  whether the first pass completed (boolean)
//   "account"  e-mail address or mobile number (text)
//   "balance"  account balance (number)
//   "quota"    traffic package left, bytes (integer)
//   "device"   {"id", "name", "mac", "ipv4", "ipv6", "public_key"}
//   "subnet"   {"name", "cidr"}, or null without a subnet
//   "members"  sorted by id: [{"id", "name", "mac", "address", "path" ("P2P",
//              "Relay", "Offline" or "" when neither), "rtt_ms" (number,
//              fractional, or null when none), "rx" and "tx" (bytes),
//              "relay_node_id"}]
#pragma once

#include <string>

#include "base/error.h"
#include "define/json.h"
#include "term/view_model.h"

namespace zenmar::term {

inline constexpr const char* kStatusFileName = "status.json";

// The document written to status.json (keys in the order above).
define::Json StatusJSON(const ViewModel& vm);

// Writes dir/status.json atomically (see above).
Status WriteStatusFile(const std::string& dir, const ViewModel& vm);

}  // namespace zenmar::term
