#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <typeinfo>

#include "base/clock.h"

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

  // The deadline's call on its clock; set before the node is shared.
  Alarm alarm;

  // Declared last: destroyed first, so a running parent callback finishes
  // while every other member is still alive.
  std::optional<std::stop_callback<CancelFromParent>> parent_link;
};

namespace {

void cancel_node(Context::Node& node, const Error& cause);

}  // namespace

Context::Node::~Node() {
  alarm.reset();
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

// Cancels node once `clock` reaches `deadline` (at once when it has).
void arm(const std::shared_ptr<Context::Node>& node, Clock& clock, Context::Clock::time_point deadline) {
  if (node->is_done.load(std::memory_order_acquire)) return;
  // Weak: the node owns the alarm, so a strong reference would keep it
  // alive until its deadline.
  node->alarm = clock.call_at(deadline, [weak = std::weak_ptr<Context::Node>(node)] {
    if (auto n = weak.lock()) cancel_node(*n, ErrDeadlineExceeded());
  });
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
  arm(node, system_clock(), deadline);
  return Context(std::move(node));
}

Context Context::with_deadline(base::Clock& clock, Clock::time_point deadline) const {
  if (clock.steady()) return with_deadline(deadline);
  auto node = make_child(node_);
  arm(node, clock, deadline);
  return Context(std::move(node));
}

Context Context::with_timeout(Clock::duration timeout) const {
  auto now = Clock::now();
  // Saturate instead of overflowing for "forever"-like timeouts.
  if (timeout > Clock::time_point::max() - now) return child();
  return with_deadline(now + timeout);
}

Context Context::with_timeout(base::Clock& clock, Clock::duration timeout) const {
  auto now = clock.now();
  if (timeout > Clock::time_point::max() - now) return child();
  return with_deadline(clock, now + timeout);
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
