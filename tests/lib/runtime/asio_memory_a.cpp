// asio read before any standard header: libstdc++'s configuration is not
// yet seen when asio decides how it allocates.
#include <asio/detail/memory.hpp>

#define QUORVEL_ASIO_MEMORY_SIDE asio_first
#include "lib/runtime/asio_memory_side.hpp"
