// The login dialogue's view of the control service client.
#pragma once

#include <memory>

#include "api/client.h"
#include "cmd/login.h"

namespace zenmar::cmd {

// Adapts a shared api::Client to the three LoginService calls that the login dialogue makes. The
// constructor moves the pointer in, so this object and any other holder share one client.
class ControlService : public LoginService {
 public:
  explicit ControlService(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}

  Result<UpdateInfo> CheckUpdate(const Context& ctx, const std::string& version) override;
  Result<CodeAnswer> Code(const Context& ctx, const std::string& account, const std::string& password) override;
  Result<std::string> Token(const Context& ctx, const std::string& code, uint64_t device_id) override;

 private:
  std::shared_ptr<api::Client> client_;
};

}  // namespace zenmar::cmd
