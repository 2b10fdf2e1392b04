// The archive that payload_blob.cpp places in the program's image.
#include "installer/payload.hpp"

extern "C" const unsigned char pyxa_payload_begin[];
extern "C" const unsigned char pyxa_payload_end[];

namespace pyxa::installer {

std::span<const std::byte> embeddedPayload() {
  return {reinterpret_cast<const std::byte*>(pyxa_payload_begin),
          static_cast<std::size_t>(pyxa_payload_end - pyxa_payload_begin)};
}

}  // namespace pyxa::installer
