/*
 * Builds PKCS#12 test files in several algorithm mixes by running the openssl command on a PEM key
 * and certificate. pfxVariants gives each mix a label and its option words, and makePfxVariant
 * runs one mix and turns a failed run into an exception that carries the label.
 */
#include "tests/support/pfx_variants.hpp"

#include "tests/support/pg_cluster.hpp"

#include <stdexcept>

namespace pyxa::test {

namespace {

// One shell word, whatever the text holds.
std::string shellQuoted(const std::string& text) {
  // Each single quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'
  // and the shell still reads one word.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<PfxVariant> pfxVariants() {
  return {
      {"RC2-40 certificate bag", "-legacy"},
      {"3DES/SHA-1", "-certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1"},
      {"AES-256/SHA-256", "-certpbe AES-256-CBC -keypbe AES-256-CBC -macalg sha256"},
      {"unencrypted certificate bag", "-certpbe NONE -keypbe AES-256-CBC -macalg sha256"},
  };
}

void makePfxVariant(const PfxVariant& variant, const std::filesystem::path& keyPem,
                    const std::filesystem::path& certPem, const std::filesystem::path& out,
                    const std::string& passphrase) {
  int status = 0;
  // The options are spliced in unquoted so the shell splits them into separate arguments, while
  // the paths and the passphrase each stay one word.
  const std::string output = runCommand("openssl pkcs12 -export " + variant.options + " -inkey " +
                                            shellQuoted(keyPem.string()) + " -in " + shellQuoted(certPem.string()) +
                                            " -out " + shellQuoted(out.string()) + " -passout pass:" +
                                            shellQuoted(passphrase) + " 2>&1",
                                        status);
  // The label says which mix failed, and the captured output holds openssl's own message.
  if (status != 0) throw std::runtime_error("openssl pkcs12 (" + variant.label + ") failed: " + output);
}

}  // namespace pyxa::test
