// PKCS#12 files as the Windows versions in use export them, made by the
// openssl command from a PEM key and certificate: the encryption of the
// certificate bag, of the key and the MAC's digest differ.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pyxa::test {

struct PfxVariant {
  std::string label;
  std::string options;  // `openssl pkcs12 -export` options that choose the algorithms
};

// RC2-40 certificate bag (older Windows; OpenSSL 3 reads it only through its
// legacy provider), 3DES/SHA-1 (the default of Windows Server 2016 to 2022),
// AES-256/SHA-256 (asked for on Server 2019 and later), and an unencrypted
// certificate bag.
std::vector<PfxVariant> pfxVariants();

// Writes `out` from `keyPem` and `certPem` with `passphrase`; throws
// std::runtime_error with the command's output when it fails.
void makePfxVariant(const PfxVariant& variant, const std::filesystem::path& keyPem,
                    const std::filesystem::path& certPem, const std::filesystem::path& out,
                    const std::string& passphrase);

}  // namespace pyxa::test
