// The service executor as the node connections see it: pipe requests from
// relay nodes reach local services (connections spliced by the node) or
// small servers built for one stream (files, WebDAV, FTP, FastCGI, CGI).
#pragma once

#include <memory>

#include "tunnel/host.h"

namespace zenmar::peer {

// One executor serves every node connection of the agent; it keeps no
// per-node state.
std::shared_ptr<tunnel::Executor> ServiceExecutor();

}  // namespace zenmar::peer
