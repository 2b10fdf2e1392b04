// The local certificate of an earlier run, kept by the next one while it is
// still valid for long enough: workstations that trusted or pinned it keep
// working without a warning.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace pyxa::installer {

struct KeptCertificate {
  std::string pfxPath;
  std::string passphrase;
};

// The certificate that the node agent's settings file names (localTls:
// pfxPath, pfxPassphrase, warnBeforeDays, 30 when missing), when that file
// reads as JSON, its PFX file opens with the pass phrase and the
// certificate's end lies more than warnBeforeDays days after `now`.
// nullopt otherwise: the run makes a new one.
std::optional<KeptCertificate> keptCertificate(const std::string& nodeSettingsFile,
                                               std::chrono::system_clock::time_point now);

}  // namespace pyxa::installer
