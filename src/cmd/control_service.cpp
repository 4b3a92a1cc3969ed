/*
 * Turns the control client's answers into the command layer's types, and passes each client error
 * through unchanged.
 */
#include "cmd/control_service.h"

#include "mac/hardware_addr.h"

namespace zenmar::cmd {

Result<UpdateInfo> ControlService::CheckUpdate(const Context& ctx, const std::string& version) {
  auto answer = client_->CheckUpdate(ctx, version);
  if (!answer) return base::fail(answer.error());
  return UpdateInfo{answer->Type, answer->URL};
}

Result<CodeAnswer> ControlService::Code(const Context& ctx, const std::string& account,
                                        const std::string& password) {
  auto answer = client_->Code(ctx, account, password);
  if (!answer) return base::fail(answer.error());
  CodeAnswer out;
  out.code = answer->Code;
  for (const auto& peer : answer->Peers) {
    // Each peer becomes a Device made of its ID, a hardware address derived from that ID, its IPv4
    // address as text, its name and its online flag.
    out.devices.push_back(Device{peer.ID, mac::FromPeerID(peer.ID).String(), peer.IPv4.addr().String(),
                                 peer.Name, peer.Online});
  }
  return out;
}

Result<std::string> ControlService::Token(const Context& ctx, const std::string& code, uint64_t device_id) {
  // The token is returned as the client gives it, error included.
  return client_->Token(ctx, code, device_id);
}

}  // namespace zenmar::cmd
