#include "common/tls_server_context.hpp"

#include "common/detail/openssl_handles.hpp"

#include <boost/asio/ssl/context.hpp>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>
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

// Empties OpenSSL's error queue: whether an entry says an algorithm is not
// available, and the reason of the last entry (`fallback` when none).
struct QueuedErrors {
  bool unsupported = false;
  std::string reason;
};
QueuedErrors takeErrors(std::string_view fallback) {
  QueuedErrors out;
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) {
    last = code;
    const int reason = ERR_GET_REASON(code);
    if (reason == ERR_R_UNSUPPORTED || (ERR_GET_LIB(code) == ERR_LIB_EVP && reason == EVP_R_UNSUPPORTED_ALGORITHM))
      out.unsupported = true;
  }
  const char* text = last ? ERR_reason_error_string(last) : nullptr;
  out.reason = text ? text : std::string(fallback);
  return out;
}

// The cipher that an encryption algorithm of a PKCS#12 file stands for: the
// inner cipher of PBES2, the cipher of a PKCS#12 or PKCS#5 v1 scheme.
int cipherNid(const X509_ALGOR* alg) {
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  const int nid = OBJ_obj2nid(oid);
  if (nid == NID_pbes2) {
    if (ptype != V_ASN1_SEQUENCE) return NID_undef;
    PBE2PARAM* param = static_cast<PBE2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    if (!param) return NID_undef;
    const int inner = OBJ_obj2nid(param->encryption->algorithm);
    PBE2PARAM_free(param);
    return inner;
  }
  int cipher = NID_undef, digest = NID_undef;
  if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, &cipher, &digest, nullptr) && cipher != NID_undef) return cipher;
  return nid;
}

// Adds the name of the cipher behind `alg` to `names` when this process
// cannot use it (and it is not named yet).
void noteUnavailable(const X509_ALGOR* alg, std::vector<std::string>& names) {
  const int nid = cipherNid(alg);
  if (nid == NID_undef) return;
  const char* name = OBJ_nid2sn(nid);
  if (!name) return;
  ERR_set_mark();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  ERR_pop_to_mark();
  if (cipher) {
    EVP_CIPHER_free(cipher);
    return;
  }
  for (const auto& known : names)
    if (known == name) return;
  names.emplace_back(name);
}

// The ciphers of the file's encrypted parts (encrypted bags of certificates,
// shrouded keys) that this process cannot use, joined by ", "; read without
// the pass phrase, since the algorithms are named in the clear.
std::string unavailableCiphers(PKCS12* p12) {
  std::vector<std::string> names;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    const int type = OBJ_obj2nid(p7->type);
    if (type == NID_pkcs7_encrypted) {
      if (p7->d.encrypted && p7->d.encrypted->enc_data) noteUnavailable(p7->d.encrypted->enc_data->algorithm, names);
      continue;
    }
    if (type != NID_pkcs7_data) continue;
    STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(p7);
    for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
      const X509_ALGOR* alg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
      if (alg) noteUnavailable(alg, names);
    }
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Files exported by older Windows encrypt the certificates with RC2-40,
// which OpenSSL 3 keeps in its legacy provider. Loading one provider by name
// stops the default one from loading by itself, so both are loaded, once
// per process and for good.
void loadLegacyProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    ERR_set_mark();
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    ERR_pop_to_mark();
  });
}

// PKCS12_parse on the file: -1 when it is not PKCS#12, 0 when it does not
// open (the errors taken into `errors`; the ciphers it needs that this
// process lacks into `unavailable`), 1 when it opens.
int parsePfx(const std::string& der, const std::optional<std::string>& passphrase, EVP_PKEY** key, X509** cert,
             STACK_OF(X509)** ca, QueuedErrors& errors, std::string& unavailable) {
  BioPtr bio = memoryBio(der);
  PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
  if (!p12) {
    errors = takeErrors("неверный формат");
    return -1;
  }
  const int ok = PKCS12_parse(p12, passphrase ? passphrase->c_str() : nullptr, key, cert, ca);
  if (!ok) {
    errors = takeErrors("неверный пароль");
    if (errors.unsupported) unavailable = unavailableCiphers(p12);
    ERR_clear_error();
  }
  PKCS12_free(p12);
  return ok;
}

KeyAndChain openPfx(const std::string& der, const std::optional<std::string>& passphrase) {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  QueuedErrors errors;
  std::string unavailable;
  int ok = parsePfx(der, passphrase, &key, &cert, &ca, errors, unavailable);
  if (ok < 0) throw MaterialError(MaterialFault::pfxUnreadable, errors.reason);
  if (!ok && errors.unsupported) {
    // One more try with the legacy algorithms available.
    loadLegacyProviders();
    unavailable.clear();
    ok = parsePfx(der, passphrase, &key, &cert, &ca, errors, unavailable);
    if (!ok && errors.unsupported)
      throw MaterialError(MaterialFault::pfxUnsupported,
                          "алгоритм шифрования не поддерживается: " + (unavailable.empty() ? errors.reason : unavailable));
  }
  if (!ok) throw MaterialError(MaterialFault::pfxLocked, errors.reason);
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
