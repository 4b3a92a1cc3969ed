// The one call the session loop makes to the control service, as an
// interface: the agent passes the HTTPS client, tests a fake that answers
// with profiles or errors.
#pragma once

#include <memory>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "define/peer.h"
#include "define/report.h"

namespace zenmar::state {

class ControlService {
 public:
  virtual ~ControlService() = default;
  // Posts the report; the answer is the current profile. May block for the
  // client's whole request budget (30 s); ends early when ctx ends.
  virtual base::Result<define::PeerProfile> Report(const base::Context& ctx, const define::PeerReport& report) = 0;
};

// The control service reached through the API client.
std::shared_ptr<ControlService> FromClient(std::shared_ptr<api::Client> client);

}  // namespace zenmar::state
