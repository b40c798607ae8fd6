// asio's allocation of its coroutine frames and handler memory, as two
// files see it: one that includes asio first (asio_memory_a.cpp), one that
// includes a standard header before it (asio_memory_b.cpp). Both are built
// optimised, so that asio's inline allocate and free are each file's own.
#pragma once

#include <cstddef>

namespace quorvel::test {

namespace asio_first {
bool aligned_alloc_chosen();
void* allocate(std::size_t size);
void release(void* p);
}  // namespace asio_first

namespace std_first {
bool aligned_alloc_chosen();
void* allocate(std::size_t size);
void release(void* p);
}  // namespace std_first

}  // namespace quorvel::test
