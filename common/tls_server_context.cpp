#include "common/tls_server_context.hpp"

#include "common/detail/openssl_handles.hpp"

#include <boost/asio/ssl/context.hpp>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <utility>
#include <vector>

namespace pyxa::tls {

using namespace detail;

namespace {

std::vector<X509Ptr> readPemCertificates(std::string_view bytes) {
  std::vector<X509Ptr> out;
  BioPtr bio = memoryBio(bytes);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
  ERR_clear_error();  // the end of the input reads as an error
  return out;
}

struct KeyAndChain {
  KeyPtr key;
  X509Ptr leaf;
  std::vector<X509Ptr> chain;
};

KeyAndChain openPfx(const std::string& der, const std::optional<std::string>& passphrase) {
  BioPtr bio = memoryBio(der);
  PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
  if (!p12) throw MaterialError(MaterialFault::pfxUnreadable, opensslReason("неверный формат"));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  const int ok = PKCS12_parse(p12, passphrase ? passphrase->c_str() : nullptr, &key, &cert, &ca);
  PKCS12_free(p12);
  if (!ok) throw MaterialError(MaterialFault::pfxLocked, opensslReason("неверный пароль"));
  KeyAndChain out{KeyPtr(key), X509Ptr(cert), {}};
  if (ca) {
    while (sk_X509_num(ca) > 0) out.chain.emplace_back(sk_X509_shift(ca));
    sk_X509_free(ca);
  }
  if (!out.leaf || !out.key) throw MaterialError(MaterialFault::pfxIncomplete, "нет ключа или сертификата");
  return out;
}

KeyAndChain readPem(const std::string& keyPem, const std::string& certPem) {
  KeyAndChain out;
  BioPtr bio = memoryBio(keyPem);
  // An empty pass phrase: an encrypted key fails here instead of prompting.
  out.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!out.key) throw MaterialError(MaterialFault::keyUnreadable, opensslReason("неверный формат"));
  std::vector<X509Ptr> certs = readPemCertificates(certPem);
  if (certs.empty()) throw MaterialError(MaterialFault::certUnreadable, "нет блока PEM");
  out.leaf = std::move(certs.front());
  for (std::size_t i = 1; i < certs.size(); ++i) out.chain.push_back(std::move(certs[i]));
  return out;
}

}  // namespace

MaterialError::MaterialError(MaterialFault fault, std::string reason)
    : std::runtime_error(reason), fault_(fault), reason_(std::move(reason)) {}

std::shared_ptr<boost::asio::ssl::context> makeServerContext(const ServerMaterial& material) {
  ERR_clear_error();
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  KeyAndChain parts = material.pfx ? openPfx(*material.pfx, material.passphrase)
                                   : readPem(material.keyPem, material.certPem);
  if (material.caPem) {
    std::vector<X509Ptr> extra = readPemCertificates(*material.caPem);
    if (extra.empty()) throw MaterialError(MaterialFault::caUnreadable, "нет блока PEM");
    for (auto& c : extra) parts.chain.push_back(std::move(c));
  }

  if (X509_check_private_key(parts.leaf.get(), parts.key.get()) != 1)
    throw MaterialError(MaterialFault::keyMismatch, opensslReason("key values mismatch"));
  if (SSL_CTX_use_certificate(native, parts.leaf.get()) != 1 || SSL_CTX_use_PrivateKey(native, parts.key.get()) != 1)
    throw MaterialError(MaterialFault::refused, opensslReason("ошибка TLS"));
  for (auto& c : parts.chain)
    if (SSL_CTX_add1_chain_cert(native, c.get()) != 1)
      throw MaterialError(MaterialFault::chainRefused, opensslReason("ошибка TLS"));
  return ctx;
}

}  // namespace pyxa::tls
