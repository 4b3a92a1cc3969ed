/*
 * Adapts the API client to ControlService: FromClient wraps the shared client in a private class
 * whose Report passes context and report straight through and returns the client's answer.
 */
#include "state/control.h"

namespace zenmar::state {
namespace {

class ClientService final : public ControlService {
 public:
  explicit ClientService(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  base::Result<define::PeerProfile> Report(const base::Context& ctx, const define::PeerReport& report) override {
    return client_->Report(ctx, report);
  }

 private:
  std::shared_ptr<api::Client> client_;
};

}  // namespace

std::shared_ptr<ControlService> FromClient(std::shared_ptr<api::Client> client) {
  return std::make_shared<ClientService>(std::move(client));
}

}  // namespace zenmar::state
