// The agent's parts over the real host: node connections (tunnel::Node),
// the TUN interface (tun), the WireGuard device (wg::Tunnel), the router
// (router::linuxRouter) and the firewall clean-up.
#pragma once

#include <memory>

#include "base/error.h"
#include "peer/agent.h"
#include "peer/parts.h"

namespace zenmar::peer {

// The transport binding and mesh registry (transport.cpp). Fails when this
// build has no transport binding.
Result<std::unique_ptr<Transport>> NewNetTransport(TransportEnv env);

}  // namespace zenmar::peer
