/*
 * Hands out blocks in power-of-two sizes, with a header in front of the payload recording the
 * class. malloc() takes from the list of the class or from the heap, and free() reads the header
 * to put the block back or release it. calloc() and realloc() are built on these two, so a pointer
 * from here must come back to the same Recycler, never to std::free.
 */
#include "lib/http/recycler.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace quorvel::http {

namespace {

// Each block begins with its class, padded to the alignment malloc gives.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::size_t& class_of(void* block) { return *static_cast<std::size_t*>(block); }
void* block_of(void* p) { return static_cast<char*>(p) - kHeader; }
void* payload_of(void* block) { return static_cast<char*>(block) + kHeader; }

}  // namespace

Recycler::~Recycler() {
    // Frees only the waiting blocks; those still handed out are not tracked.
    for (Free* head : free_) {
        while (head != nullptr) std::free(std::exchange(head, head->next));
    }
}

void* Recycler::malloc(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
    const std::size_t need = size + kHeader;
    // With a 16-byte header, malloc(100) needs 116 bytes and gets class 1, 128 bytes. When no
    // class fits, c stops at kLarge.
    std::size_t c = 0;
    while (c < kClasses && (kSmallest << c) < need) ++c;
    void* block;
    if (c == kLarge) {
        block = std::malloc(need);
    } else if (free_[c] != nullptr) {
        block = std::exchange(free_[c], free_[c]->next);
        kept_ -= kSmallest << c;
    } else {
        block = std::malloc(kSmallest << c);
    }
    if (block == nullptr) return nullptr;
    // Needed for reused blocks too: free() laid its list link over the class.
    class_of(block) = c;
    return payload_of(block);
}

void* Recycler::calloc(std::size_t n, std::size_t size) {
    if (n != 0 && size > std::numeric_limits<std::size_t>::max() / n) return nullptr;
    void* p = malloc(n * size);
    // A reused block still holds its former contents.
    if (p != nullptr) std::memset(p, 0, n * size);
    return p;
}

void* Recycler::realloc(void* p, std::size_t size) {
    if (p == nullptr) return malloc(size);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    void* block = block_of(p);
    const std::size_t c = class_of(block);
    if (c == kLarge) {
        if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
        void* moved = std::realloc(block, size + kHeader);
        return moved == nullptr ? nullptr : payload_of(moved);
    }
    const std::size_t room = (kSmallest << c) - kHeader;
    if (size <= room) return p;
    void* grown = malloc(size);
    if (grown == nullptr) return nullptr;
    // The size once asked for is not stored, so the whole old payload is copied; it fits because
    // size exceeds room.
    std::memcpy(grown, p, room);
    free(p);
    return grown;
}

void Recycler::free(void* p) {
    if (p == nullptr) return;
    void* block = block_of(p);
    const std::size_t c = class_of(block);
    const std::size_t size = kSmallest << c;
    if (c == kLarge || kept_ + size > max_kept_) {
        std::free(block);
        return;
    }
    auto* f = static_cast<Free*>(block);
    f->next = free_[c];
    free_[c] = f;
    kept_ += size;
}

}  // namespace quorvel::http
