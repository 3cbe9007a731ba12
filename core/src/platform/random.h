// Bytes from the kernel's random generator (getrandom(2)), for keys, nonces and identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quenvor/error.h"

namespace quenvor::platform {

// Fills out completely; loops over short reads and EINTR. Fails only when the kernel
// refuses (an error of the system, never partial output reported as success).
Status fill_random(std::span<std::uint8_t> out);
Status fill_random(void* data, std::size_t size);

}  // namespace quenvor::platform
