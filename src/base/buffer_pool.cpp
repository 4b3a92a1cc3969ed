#include "base/buffer_pool.h"

#include <utility>

namespace zenmar::base {

struct BufferPool::State {
  std::size_t slab_size;
  std::size_t max_free;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<uint8_t[]>> free;  // guarded by mu
};

BufferPool::BufferPool(std::size_t slab_size, std::size_t max_free)
    : state_(std::make_shared<State>()) {
  state_->slab_size = slab_size;
  state_->max_free = max_free;
  state_->free.reserve(max_free);
}

BufferPool::Buffer BufferPool::get() {
  Buffer buf;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->free.empty()) {
      buf.data_ = std::move(state_->free.back());
      state_->free.pop_back();
    }
  }
  // Allocated outside the lock; default-initialized, not zeroed.
  if (!buf.data_) buf.data_.reset(new uint8_t[state_->slab_size]);
  buf.size_ = state_->slab_size;
  buf.pool_ = state_;
  return buf;
}

std::size_t BufferPool::slab_size() const { return state_->slab_size; }

std::size_t BufferPool::free_count() const {
  std::lock_guard lock(state_->mu);
  return state_->free.size();
}

BufferPool::Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), pool_(std::move(other.pool_)) {}

BufferPool::Buffer& BufferPool::Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void BufferPool::Buffer::reset() {
  std::unique_ptr<uint8_t[]> spare = std::move(data_);
  if (spare && pool_) {
    std::lock_guard lock(pool_->mu);
    if (pool_->free.size() < pool_->max_free) pool_->free.push_back(std::move(spare));
  }
  size_ = 0;
  pool_.reset();
}  // a buffer beyond the bound is freed here, outside the lock

// Bounds on idle memory per shared pool: about 1.5 MiB, 1.3 MiB and 1 MiB,
// affordable on a router while covering a burst of in-flight packets.
BufferPool& packet_pool() {
  static BufferPool* pool = new BufferPool(kPacketBufferSize, 1024);
  return *pool;
}
BufferPool& splice_pool() {
  static BufferPool* pool = new BufferPool(kSpliceBufferSize, 64);
  return *pool;
}
BufferPool& large_pool() {
  static BufferPool* pool = new BufferPool(kLargeBufferSize, 16);
  return *pool;
}

}  // namespace zenmar::base
