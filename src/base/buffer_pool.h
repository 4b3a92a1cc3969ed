// BufferPool: reusable byte buffers of one slab size.
//
// get() hands out an owning Buffer; destroying (or reset()) it returns the
// memory to the pool, which keeps at most max_free idle buffers and frees
// the rest. Buffers are not zeroed. A Buffer keeps its pool's free list
// alive, so buffers may outlive the pool object.
//
// The shared pools cover the project's three slab sizes:
//   packet_pool()  1500 bytes: a datagram or a KCP segment (Ethernet MTU)
//   splice_pool()  20480 bytes: one copy step when splicing two streams
//   large_pool()   65536 bytes: a largest UDP datagram / coalesced receive
//
// Thread safety: get() and buffer release may happen on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace zenmar::base {

class BufferPool {
  struct State;

 public:
  class Buffer {
   public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { reset(); }

    explicit operator bool() const { return data_ != nullptr; }
    uint8_t* data() const { return data_.get(); }
    // The slab size (0 for an empty handle).
    std::size_t size() const { return size_; }
    std::span<uint8_t> span() const { return {data_.get(), size_}; }
    std::span<uint8_t> first(std::size_t n) const { return span().first(n); }
    // Gives the memory back to the pool now.
    void reset();

   private:
    friend class BufferPool;
    std::unique_ptr<uint8_t[]> data_;
    std::size_t size_ = 0;
    std::shared_ptr<State> pool_;
  };

  BufferPool(std::size_t slab_size, std::size_t max_free);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  Buffer get();
  std::size_t slab_size() const;
  // Idle buffers held right now.
  std::size_t free_count() const;

 private:
  std::shared_ptr<State> state_;
};

using Buffer = BufferPool::Buffer;

inline constexpr std::size_t kPacketBufferSize = 1500;
inline constexpr std::size_t kSpliceBufferSize = 20480;
inline constexpr std::size_t kLargeBufferSize = 65536;

BufferPool& packet_pool();
BufferPool& splice_pool();
BufferPool& large_pool();

}  // namespace zenmar::base

namespace zenmar {
using base::BufferPool;
}  // namespace zenmar
