// FromReport: the view model of one pass, from the profile the agent holds
// and the report built for that pass (the same report the control service
// gets).
#pragma once

#include <chrono>

#include "define/peer.h"
#include "define/report.h"
#include "term/view_model.h"

namespace zenmar::term {

// Path: P2P with a best direct address; Relay when there is none but the
// member's relay node id is non-zero and that node has a quality record;
// Offline for an offline member. RTT: the quality of the best address, else
// of the relay node, else none (a best address without a quality record
// counts as none). Rx/Tx come from the WireGuard entry under the member's
// public key (0 without one). Members are those of the report.
ViewModel FromReport(const define::PeerProfile& profile, const define::PeerReport& report,
                     std::chrono::system_clock::time_point pass_time);

}  // namespace zenmar::term
