// The TLS context of a listening service (the agent's entry door, the shift
// service): TLS 1.2 or later, the server's key and certificate from a PKCS#12
// file or from PEM texts, extra CA certificates sent with the chain, no client
// certificates asked for. Each service words the faults in its own terms.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace pyxa::tls {

// The server's key and certificate as read from disk.
struct ServerMaterial {
  std::optional<std::string> pfx;         // PKCS#12 (DER); when set the PEM texts are not used
  std::optional<std::string> passphrase;  // of the PFX; none and "" both open an unprotected one
  std::string keyPem;                     // private key (unencrypted)
  std::string certPem;                    // the server's certificate, then any chain certificates
  std::optional<std::string> caPem;       // extra CA certificates that complete the chain
};

// What was wrong with the material.
enum class MaterialFault {
  pfxUnreadable,    // not PKCS#12
  pfxLocked,        // the pass phrase does not open it
  pfxUnsupported,   // encrypted with an algorithm this build cannot use, even with the legacy provider
  pfxIncomplete,    // no key or no certificate inside
  keyUnreadable,    // no PEM private key
  certUnreadable,   // no PEM certificate
  caUnreadable,     // CA text given but no PEM certificate in it
  keyMismatch,      // the key is not the certificate's
  refused,          // the TLS layer would not take the certificate or the key
  chainRefused,     // the TLS layer would not take a chain certificate
};

class MaterialError : public std::runtime_error {
 public:
  MaterialError(MaterialFault fault, std::string reason);
  MaterialFault fault() const { return fault_; }
  // OpenSSL's reason, or a short description when it gave none.
  const std::string& reason() const { return reason_; }

 private:
  MaterialFault fault_;
  std::string reason_;
};

// A server context holding the material. Throws MaterialError.
std::shared_ptr<boost::asio::ssl::context> makeServerContext(const ServerMaterial& material);

}  // namespace pyxa::tls
