// Memory for one asynchronous operation at a time, reused from one to the
// next: for a chain of operations where each starts once the last has
// finished (a connection's reads, its writes). asio frees an operation's
// memory before its handler runs, so the next one finds it free.
//
//   rt::HandlerMemory memory;  // outlives the operations: a member of
//                              // what their handlers keep alive
//   socket.async_read_some(buffer, asio::bind_allocator(
//       rt::HandlerAllocator<void>(memory), handler));
//
// Without it, each operation's memory comes from asio's small per-thread
// cache, which many connections busy at once overflow into the heap. An
// operation that does not fit, or that overlaps another, still takes its
// memory from the heap.
#pragma once

#include <cstddef>
#include <new>

namespace quorvel::rt {

class HandlerMemory {
  public:
    HandlerMemory() = default;
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;

    void* allocate(std::size_t size) {
        if (!in_use_ && size <= sizeof storage_) {
            in_use_ = true;
            return storage_;
        }
        return ::operator new(size);
    }

    void deallocate(void* p) {
        if (p == storage_)
            in_use_ = false;
        else
            ::operator delete(p);
    }

  private:
    // A socket's read or write, with its handler, takes under 300 bytes.
    alignas(std::max_align_t) unsigned char storage_[512];
    bool in_use_ = false;
};

template <typename T>
class HandlerAllocator {
  public:
    using value_type = T;

    explicit HandlerAllocator(HandlerMemory& memory) : memory_(&memory) {}
    template <typename U>
    HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

    T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
    void deallocate(T* p, std::size_t) { memory_->deallocate(p); }

    template <typename U>
    bool operator==(const HandlerAllocator<U>& other) const noexcept {
        return memory_ == other.memory_;
    }

  private:
    template <typename>
    friend class HandlerAllocator;
    HandlerMemory* memory_;
};

}  // namespace quorvel::rt
