/*
 * Holds the certificate stage and the helpers it shares. randomToken makes the PFX pass phrase,
 * runPowerShellScript runs the fixed script with the paths and pass phrase in its environment, and
 * secureFile then restricts the exported PFX. createTrustedLocalCertificate calls them in that
 * order and fills the caller's result only when every step succeeds.
 */
#include "installer/provision/certificate.hpp"

#include "common/encoding.hpp"
#include "installer/paths.hpp"
#include "installer/tools.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <random>

namespace pyxa::installer {

namespace {

// The operating system's own source: RtlGenRandom behind rand_s on Windows,
// the kernel's getentropy elsewhere (never the CPU instruction that the
// default token may pick).
#ifdef _WIN32
constexpr const char* kRandomSource = "rand_s";
#else
constexpr const char* kRandomSource = "getentropy";
#endif

}  // namespace

// Each draw from source gives an unsigned int whose bytes are taken low byte first. Where it is 4
// bytes wide, 24 bytes take six draws and encode to 32 base64 characters. An exception from
// building or reading the device is caught, and the time-based text is returned instead.
std::string randomToken(std::size_t count) {
  try {
    std::random_device source(kRandomSource);
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count;) {
      unsigned int word = source();
      // The inner loop also stops at count, so the last word's extra bytes are dropped when count
      // is not a multiple of its size.
      for (std::size_t k = 0; k < sizeof(word) && i < count; ++k, ++i, word >>= 8)
        bytes[i] = static_cast<char>(word & 0xFF);
    }
    return encoding::base64UrlEncode(bytes);
  } catch (const std::exception&) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
}

// The captured output serves only the message. When toolFailureText yields empty text, the message
// falls back to the path followed by runTool's error.
Error secureFile(const std::string& path) {
  std::string output;
  if (auto error = runTool("icacls.exe", {path, "/inheritance:r", "/grant:r", "*S-1-5-18:(F)", "*S-1-5-32-544:(F)"},
                           &output)) {
    const std::string text = toolFailureText(*error, output);
    return "icacls: " + (text.empty() ? path + ": " + *error : text);
  }
  return std::nullopt;
}

Error runPowerShellScript(const std::string& script, const std::vector<std::pair<std::string, std::string>>& env,
                          std::string& output) {
  platform::ProcessSpec spec;
  spec.program = platform::systemToolPath("powershell.exe");
  spec.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script};
  spec.env = env;
  spec.output = platform::Output::capture;
  platform::ProcessResult result;
  // A start failure returns before output is assigned; only a run that started hands its captured
  // text to the caller, even when it exits non-zero.
  if (auto ec = platform::run(spec, result)) return "exec powershell.exe: " + platform::errorText(ec);
  output = std::move(result.output);
  if (result.exitCode != 0) return "exit status " + std::to_string(result.exitCode);
  return std::nullopt;
}

std::string toolFailureText(const std::string& error, const std::string& output) {
  // runTool and runPowerShellScript word a start failure "exec <tool>: ...".
  return error.starts_with("exec ") ? error : std::string(trimSpace(output));
}

// Built on the first call and kept for the life of the process; a function-local static is
// initialised once, even across threads.
const std::string& certificateScript() {
  static const std::string script =
      "$ErrorActionPreference='Stop'\n"
      "$pfx=$env:PYXA_CERT_PFX\n"
      "$cer=$env:PYXA_CERT_CER\n"
      "$pass=$env:PYXA_CERT_PASS\n"
      "$cert=New-SelfSignedCertificate -Subject 'CN=Pyxa Local'"
      " -TextExtension @('2.5.29.17={text}IPAddress=127.0.0.1&DNS=localhost')"
      " -CertStoreLocation 'Cert:\\LocalMachine\\My' -NotAfter (Get-Date).AddYears(5)"
      " -KeyAlgorithm RSA -KeyLength 2048 -HashAlgorithm SHA256 -KeyExportPolicy Exportable\n"
      "$secure=ConvertTo-SecureString -String $pass -AsPlainText -Force\n"
      // AES-256 with SHA-256 where the cmdlet offers it (Server 2019 and
      // later); older systems export their default (3DES, or RC2-40 for the
      // certificate bag), which the services open too.
      "$export=@{Cert=$cert;FilePath=$pfx;Password=$secure;Force=$true}\n"
      "if((Get-Command Export-PfxCertificate).Parameters.ContainsKey('CryptoAlgorithmOption'))"
      "{$export.CryptoAlgorithmOption='AES256_SHA256'}\n"
      "Export-PfxCertificate @export | Out-Null\n"
      "Export-Certificate -Cert $cert -FilePath $cer -Type CERT -Force | Out-Null\n"
      "Import-Certificate -FilePath $cer -CertStoreLocation 'Cert:\\LocalMachine\\Root' | Out-Null\n";
  return script;
}

// The PFX path, a pass phrase from 24 random bytes and the CER path are fixed before the script
// runs. result is assigned only after icacls has restricted the PFX, so on any error the caller's
// result keeps its earlier contents.
Error createTrustedLocalCertificate(const std::string& certsFolder, CertificateResult& result) {
  CertificateResult made{joinPath({certsFolder, kPfxFileName}, kNativePaths), randomToken(24),
                         joinPath({certsFolder, kCerFileName}, kNativePaths)};
  std::string output;
  if (auto error = runPowerShellScript(
          certificateScript(),
          {{"PYXA_CERT_PFX", made.pfxPath}, {"PYXA_CERT_CER", made.cerPath}, {"PYXA_CERT_PASS", made.passphrase}},
          output)) {
    return "локальный HTTPS: " + toolFailureText(*error, output);
  }
  if (auto error = secureFile(made.pfxPath)) return "локальный HTTPS: " + *error;
  result = std::move(made);
  return std::nullopt;
}

}  // namespace pyxa::installer
