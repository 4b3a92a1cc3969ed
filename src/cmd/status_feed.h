// StatusFeed: turns the session loop's pass-finished signal into view
// models for the status view and status.json.
//
// One task of its own waits on the signal queue; after every pass it builds
// a view model (the agent's profile and a fresh report) and hands it to each
// sink in order. Building and the sinks run on that task, never on the
// session loop: the loop only offers the signal without waiting, so a slow
// sink (a status file on slow flash, a view in the middle of a repaint)
// costs a missed signal, not a stalled pass.
//
// The task ends when the queue is closed (the session loop has ended) or the
// context ends; Close() and the destructor end it and wait for it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "term/view_model.h"

namespace zenmar::cmd {

class StatusFeed {
 public:
  using Build = std::function<term::ViewModel()>;
  using Sink = std::function<void(const term::ViewModel&)>;

  StatusFeed(const Context& ctx, std::shared_ptr<base::Chan<int>> passes, Build build, std::vector<Sink> sinks);
  ~StatusFeed();
  StatusFeed(const StatusFeed&) = delete;
  StatusFeed& operator=(const StatusFeed&) = delete;

  // Stops the task after the pass it may be serving; idempotent.
  void Close();

 private:
  Context ctx_;
  base::Task task_;
};

}  // namespace zenmar::cmd
