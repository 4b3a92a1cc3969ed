#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <typeinfo>

#include "base/task.h"

namespace zenmar::base {

namespace {

class ContextCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "context"; }
  std::string message(int code) const override {
    return code == 2 ? "context deadline exceeded" : "context canceled";
  }
};

const ContextCategory& context_category() {
  static const ContextCategory category;
  return category;
}

void signal_eventfd(int fd) {
  uint64_t one = 1;
  // The counter only needs to be non-zero; EAGAIN (counter saturated) is
  // just as readable.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

const Error& ErrCanceled() {
  static const Error err(std::error_code(1, context_category()));
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err(std::error_code(2, context_category()));
  return err;
}

class DeadlineTimer;

// Links a child to its parent: runs on the parent's cancellation.
struct CancelFromParent {
  Context::Node* child;
  void operator()() const noexcept;
};

struct Context::Node {
  Node() = default;
  ~Node();

  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;
  bool has_value = false;
  std::type_index value_type = std::type_index(typeid(void));
  std::shared_ptr<const void> value;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> cause;  // guarded by mu
  int wake = -1;               // guarded by mu; created on first wake_fd()
  std::atomic<bool> is_done{false};
  std::stop_source source;

  // Set before the node is shared, when a timer entry is made for it.
  bool uses_timer = false;
  // Guarded by the timer's mutex.
  bool timer_armed = false;
  std::multimap<Clock::time_point, std::pair<Node*, std::weak_ptr<Node>>>::iterator timer_entry;

  // Declared last: destroyed first, so a running parent callback finishes
  // while every other member is still alive.
  std::optional<std::stop_callback<CancelFromParent>> parent_link;
};

namespace {

void cancel_node(Context::Node& node, const Error& cause);

}  // namespace

// The one process-wide thread that cancels contexts at their deadlines. It
// is created on first use and never destroyed: contexts may be released by
// static destructors in any order, and the thread sleeps when idle.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void arm(const std::shared_ptr<Context::Node>& node, Context::Clock::time_point when) {
    std::lock_guard lock(mu_);
    node->timer_entry = queue_.emplace(when, std::make_pair(node.get(), std::weak_ptr<Context::Node>(node)));
    node->timer_armed = true;
    if (node->timer_entry == queue_.begin()) cv_.notify_one();
  }

  void disarm(Context::Node& node) {
    std::lock_guard lock(mu_);
    if (!node.timer_armed) return;
    queue_.erase(node.timer_entry);
    node.timer_armed = false;
  }

 private:
  DeadlineTimer() : thread_(go([this] { run(); })) {}

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be erased while this thread waits.
      const auto when = first->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      // An entry still queued means its node has not passed disarm() in its
      // destructor, so the raw pointer is alive here.
      first->second.first->timer_armed = false;
      auto node = first->second.second.lock();
      queue_.erase(first);
      lock.unlock();
      if (node) cancel_node(*node, ErrDeadlineExceeded());
      node.reset();  // may destroy the node: outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::pair<Context::Node*, std::weak_ptr<Context::Node>>> queue_;
  Task thread_;
};

Context::Node::~Node() {
  if (uses_timer) DeadlineTimer::instance().disarm(*this);
  parent_link.reset();
  if (wake >= 0) ::close(wake);
}

namespace {

void cancel_node(Context::Node& node, const Error& cause) {
  {
    std::lock_guard lock(node.mu);
    if (node.cause) return;
    node.cause = cause;
    node.is_done.store(true, std::memory_order_release);
    if (node.wake >= 0) signal_eventfd(node.wake);
  }
  node.cv.notify_all();
  // Runs the children's links and on_done callbacks, on this thread.
  node.source.request_stop();
}

Error cause_of(Context::Node& node) {
  std::lock_guard lock(node.mu);
  if (node.cause) return *node.cause;
  return Error("context not done");
}

std::shared_ptr<Context::Node> make_child(const std::shared_ptr<Context::Node>& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent;
  node->deadline = parent->deadline;
  // Runs at once when the parent is already done.
  node->parent_link.emplace(parent->source.get_token(), CancelFromParent{node.get()});
  return node;
}

}  // namespace

void CancelFromParent::operator()() const noexcept { cancel_node(*child, cause_of(*child->parent)); }

Context Context::background() { return Context(std::make_shared<Node>()); }

Context Context::child() const { return Context(make_child(node_)); }

Context Context::with_deadline(Clock::time_point deadline) const {
  auto node = make_child(node_);
  if (node->deadline && *node->deadline <= deadline) return Context(std::move(node));  // the parent's comes first
  node->deadline = deadline;
  if (deadline <= Clock::now()) {
    cancel_node(*node, ErrDeadlineExceeded());
  } else if (!node->is_done.load(std::memory_order_acquire)) {
    node->uses_timer = true;
    DeadlineTimer::instance().arm(node, deadline);
  }
  return Context(std::move(node));
}

Context Context::with_timeout(Clock::duration timeout) const {
  auto now = Clock::now();
  // Saturate instead of overflowing for "forever"-like timeouts.
  if (timeout > Clock::time_point::max() - now) return child();
  return with_deadline(now + timeout);
}

Context Context::with_value_erased(std::type_index type, std::shared_ptr<const void> value) const {
  auto node = make_child(node_);
  node->has_value = true;
  node->value_type = type;
  node->value = std::move(value);
  return Context(std::move(node));
}

std::shared_ptr<const void> Context::value_erased(std::type_index type) const {
  for (const Node* node = node_.get(); node; node = node->parent.get()) {
    if (node->has_value && node->value_type == type) return node->value;
  }
  return nullptr;
}

void Context::cancel(Error cause) const { cancel_node(*node_, cause); }

bool Context::done() const { return node_->is_done.load(std::memory_order_acquire); }

Error Context::err() const { return cause_of(*node_); }

std::optional<Context::Clock::time_point> Context::deadline() const { return node_->deadline; }

bool Context::wait_for(Clock::duration timeout) const {
  std::unique_lock lock(node_->mu);
  auto now = Clock::now();
  if (timeout > Clock::time_point::max() - now) {
    node_->cv.wait(lock, [&] { return node_->cause.has_value(); });
    return true;
  }
  return node_->cv.wait_until(lock, now + timeout, [&] { return node_->cause.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(node_->mu);
  node_->cv.wait(lock, [&] { return node_->cause.has_value(); });
}

Context::Registration::~Registration() = default;

Context::Registration Context::on_done(std::function<void()> fn) const {
  Registration reg;
  reg.impl_ = std::make_shared<std::stop_callback<std::function<void()>>>(node_->source.get_token(), std::move(fn));
  return reg;
}

int Context::wake_fd() const {
  std::lock_guard lock(node_->mu);
  if (node_->wake < 0) {
    node_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (node_->wake >= 0 && node_->cause) signal_eventfd(node_->wake);
  }
  return node_->wake;
}

std::stop_token Context::stop_token() const { return node_->source.get_token(); }

}  // namespace zenmar::base
