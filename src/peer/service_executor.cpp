/*
 * Gives every node connection one stateless tunnel::Executor that forwards connection requests to
 * executor::Conn and server requests to executor::Serve.
 */
#include "peer/service_executor.h"

#include "executor/executor.h"

namespace zenmar::peer {

namespace {

class Services final : public tunnel::Executor {
 public:
  Result<std::unique_ptr<base::Conn>> Conn(const Context& ctx, const define::ForwardRule& rule) override {
    return executor::Conn(ctx, rule);
  }
  Result<ServeFunc> Serve(const define::ForwardRule& rule, Resolver resolve) override {
    return executor::Serve(rule, resolve);
  }
};

}  // namespace

std::shared_ptr<tunnel::Executor> ServiceExecutor() {
  // The function-local static is built once, on the first call, even when calls race. Each caller
  // shares that object.
  static const auto services = std::make_shared<Services>();
  return services;
}

}  // namespace zenmar::peer
