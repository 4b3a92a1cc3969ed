// The cross-platform configuration protocol of WireGuard (key=value lines)
// over the device core, as pure functions:
//
//   uapi_set(device, body)  applies the lines after "set=1" in order. A bad
//                           line stops there: the lines before it stay
//                           applied, nothing after it is; the error maps to
//                           errno=-22 (EINVAL).
//   uapi_get(device)        the dump answering "get=1", without the errno line.
//   uapi_errno_line(status) "errno=0\n\n" or "errno=-22\n\n".
//
// Device keys: private_key, listen_port, fwmark, replace_peers. Peer keys,
// after a public_key line: preshared_key, endpoint (an opaque text),
// persistent_keepalive_interval, replace_allowed_ips, allowed_ip, remove,
// update_only, protocol_version (only 1). Keys are hexadecimal; booleans
// must be "true". An endpoint is stored as its text once check_endpoint
// (the binding's parser, when given) accepts it; a refused one is a bad line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wg/device.h"

namespace zenmar::wg {

using EndpointCheck = std::function<Status(std::string_view endpoint)>;

Status uapi_set(Device& device, std::string_view body, const EndpointCheck& check_endpoint = {});
std::string uapi_get(const Device& device);
std::string uapi_errno_line(const Status& status);

}  // namespace zenmar::wg
