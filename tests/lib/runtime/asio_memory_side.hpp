// What asio_memory.hpp declares, defined in the namespace the including
// file names (QUORVEL_ASIO_MEMORY_SIDE), with asio's allocation as that file
// sees it. No include guard: each of the two files includes it once.
#include "lib/runtime/asio_memory.hpp"

#include <asio/detail/memory.hpp>

namespace quorvel::test::QUORVEL_ASIO_MEMORY_SIDE {

bool aligned_alloc_chosen() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    return true;
#else
    return false;
#endif
}
void* allocate(std::size_t size) { return asio::aligned_new(16, size); }
void release(void* p) { asio::aligned_delete(p); }

}  // namespace quorvel::test::QUORVEL_ASIO_MEMORY_SIDE
