// The local HTTPS certificate: a new self-signed certificate for 127.0.0.1
// and localhost at every run, made and trusted by a short PowerShell script
// that exports it to a PFX file (protected by a fresh pass phrase) and to a
// CER file. Also the two helpers other stages use: randomToken and
// secureFile.
#pragma once

#include "installer/error.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pyxa::installer {

inline constexpr const char* kPfxFileName = "pyxa-local.pfx";
inline constexpr const char* kCerFileName = "Pyxa_Local_Certificate.cer";

struct CertificateResult {
  std::string pfxPath;
  std::string passphrase;
  std::string cerPath;
};

// `count` bytes of the system's random source in URL-safe base64 without
// "="; when the source fails, the current time in nanoseconds as decimal
// text.
std::string randomToken(std::size_t count);

// Restricts `path` to LocalSystem and the Administrators (icacls.exe:
// inheritance removed, full control granted to both). An error when icacls
// cannot be started or fails: a secret left open is a failed stage.
Error secureFile(const std::string& path);

// Runs `script` with powershell.exe -NoProfile -ExecutionPolicy Bypass
// -Command, `env` appended to this process's environment, and waits.
// `output` receives standard output and standard error together. The error
// is the start failure's text or "exit status N".
Error runPowerShellScript(const std::string& script, const std::vector<std::pair<std::string, std::string>>& env,
                          std::string& output);

// The text of a failed tool run for a stage's error: what the tool printed,
// trimmed, or, when it could not be started, the system's text.
std::string toolFailureText(const std::string& error, const std::string& output);

// The script: everything it needs comes from PYXA_CERT_PFX, PYXA_CERT_CER
// and PYXA_CERT_PASS, so the pass phrase never stands on a command line.
const std::string& certificateScript();

// Makes the certificate in `certsFolder` (a folder only SYSTEM and the
// Administrators may open, so the PFX file is theirs from its first byte)
// and restricts the PFX file. The error is "локальный HTTPS: " followed by
// what PowerShell or icacls printed.
Error createTrustedLocalCertificate(const std::string& certsFolder, CertificateResult& result);

}  // namespace pyxa::installer
