#include "common/random.hpp"

#include "common/encoding.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace pyxa::random {

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("random source failed");
  return bytes;
}

std::string randomToken(std::size_t count) { return encoding::base64UrlEncode(randomBytes(count)); }
std::string randomHex(std::size_t count) { return encoding::hexEncode(randomBytes(count)); }

}  // namespace pyxa::random
