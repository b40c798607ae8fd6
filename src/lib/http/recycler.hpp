// Small blocks kept for reuse: malloc, calloc, realloc and free for a
// library that allocates and frees the same few blocks for every request
// (nghttp2: its stream, the frames queued, the header fields copied).
// Freed blocks wait by size class, up to a cap in bytes, so that the steady
// state takes nothing from the heap; larger blocks, and what exceeds the
// cap, go to and come from the heap as they are. One thread.
#pragma once

#include <array>
#include <cstddef>

namespace quorvel::http {

class Recycler {
  public:
    explicit Recycler(std::size_t max_kept_bytes) : max_kept_(max_kept_bytes) {}
    ~Recycler();
    Recycler(const Recycler&) = delete;
    Recycler& operator=(const Recycler&) = delete;

    // As the C library's: null when out of memory (and from calloc when
    // n * size overflows); realloc(p, 0) frees p and returns null.
    void* malloc(std::size_t size);
    void* calloc(std::size_t n, std::size_t size);
    void* realloc(void* p, std::size_t size);
    void free(void* p);

    // Bytes of freed blocks waiting for reuse.
    std::size_t kept_bytes() const { return kept_; }

  private:
    // Block sizes, the header included: 64 bytes to 8 KiB.
    static constexpr std::size_t kClasses = 8;
    static constexpr std::size_t kSmallest = 64;
    static constexpr std::size_t kLarge = kClasses;  // the class of heap blocks

    struct Free {
        Free* next;
    };

    std::array<Free*, kClasses> free_{};
    std::size_t kept_ = 0;
    std::size_t max_kept_;
};

}  // namespace quorvel::http
