#include "tunnel/host.h"

namespace zenmar::tunnel {

const Error& ErrUnsupported() {
  static const Error* err = new Error("unsupported");
  return *err;
}

namespace {

class Unsupported final : public Executor {
 public:
  Result<std::unique_ptr<base::Conn>> Conn(const Context&, const define::ForwardRule&) override {
    return base::fail(ErrUnsupported());
  }
  Result<ServeFunc> Serve(const define::ForwardRule&, Resolver) override { return base::fail(ErrUnsupported()); }
};

}  // namespace

std::shared_ptr<Executor> UnsupportedExecutor() { return std::make_shared<Unsupported>(); }

}  // namespace zenmar::tunnel
