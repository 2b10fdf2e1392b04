/*
 * Draws random bytes from OpenSSL's RAND_bytes. randomBytes and randomToken call the source
 * directly. randomHex goes through fillFromPool, which hands out bytes from a per-thread 4096-byte
 * block and refills the whole block when it is used up.
 */
#include "common/random.hpp"

#include "common/encoding.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace pyxa::random {

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  // A count of zero skips the call to the source and returns an empty string.
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("random source failed");
  return bytes;
}

std::string randomToken(std::size_t count) { return encoding::base64UrlEncode(randomBytes(count)); }

std::string randomHex(std::size_t count) {
  std::string bytes(count, '\0');
  fillFromPool(reinterpret_cast<unsigned char*>(bytes.data()), count);
  return encoding::hexEncode(bytes);
}

void fillFromPool(unsigned char* out, std::size_t count) {
  thread_local std::array<unsigned char, 4096> pool;
  // used starts at the pool's size, so the first call on each thread fills the pool before handing
  // anything out.
  thread_local std::size_t used = pool.size();
  while (count > 0) {
    if (used == pool.size()) {
      if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) throw std::runtime_error("random source failed");
      used = 0;
    }
    // A request larger than what remains takes the rest and then refills. With 4000 bytes used, a
    // request for 200 gets 96 bytes, then 104 more after a refill.
    const std::size_t n = std::min(count, pool.size() - used);
    std::memcpy(out, pool.data() + used, n);
    std::memset(pool.data() + used, 0, n);  // a byte handed out is not kept
    used += n;
    out += n;
    count -= n;
  }
}

}  // namespace pyxa::random
