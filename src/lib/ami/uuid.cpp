/*
 * Draws 16 bytes from the kernel, sets the version and variant bits in them and writes them out as
 * dashed hex.
 */
#include "lib/ami/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace quorvel::ami {

std::optional<std::string> random_uuid() {
    std::uint8_t b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        // The call may return fewer bytes than asked or be interrupted by a signal, so the loop
        // asks again for just the bytes still lacking.
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10xx
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < sizeof b; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 0x0f];
    }
    return s;
}

}  // namespace quorvel::ami
