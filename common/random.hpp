// Values drawn from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace pyxa::random {

// `count` random bytes; throws std::runtime_error when the source fails.
std::string randomBytes(std::size_t count);
// `count` random bytes as URL-safe base64 without "=" (32 bytes -> 43 characters).
std::string randomToken(std::size_t count);
// `count` random bytes as lower-case hexadecimal.
std::string randomHex(std::size_t count);
// Fills `out` with `count` random bytes taken from a block drawn ahead from
// the same source, so that many small draws (a request number's suffix, a
// masking key) do not pay one call of the source each. Per thread.
void fillFromPool(unsigned char* out, std::size_t count);

}  // namespace pyxa::random
