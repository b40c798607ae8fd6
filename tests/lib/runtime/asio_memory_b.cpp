// A standard header before asio, as most files have it.
#include <cstddef>

#define QUORVEL_ASIO_MEMORY_SIDE std_first
#include "lib/runtime/asio_memory_side.hpp"
