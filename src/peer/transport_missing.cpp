// Built when the transport binding (src/bind) is not part of this build:
// the device cannot be made, and initDevice says so.
#include "peer/host.h"

namespace zenmar::peer {

Result<std::unique_ptr<Transport>> NewNetTransport(TransportEnv) {
  return base::fail(Error("init device fail: this build has no transport binding"));
}

}  // namespace zenmar::peer
