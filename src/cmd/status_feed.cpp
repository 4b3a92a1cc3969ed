#include "cmd/status_feed.h"

#include <utility>

namespace zenmar::cmd {

StatusFeed::StatusFeed(const Context& ctx, std::shared_ptr<base::Chan<int>> passes, Build build,
                       std::vector<Sink> sinks)
    : ctx_(ctx.child()) {
  task_ = base::go([ctx = ctx_, passes = std::move(passes), build = std::move(build), sinks = std::move(sinks)] {
    // The value (steady or settings pass) does not matter: both change
    // what is shown.
    while (passes->recv(ctx)) {
      const term::ViewModel vm = build();
      for (const auto& sink : sinks) sink(vm);
    }
  });
}

StatusFeed::~StatusFeed() { Close(); }

void StatusFeed::Close() {
  ctx_.cancel();
  if (task_.joinable()) task_.join();
}

}  // namespace zenmar::cmd
