/*
 * Decides whether a file, and every folder above it, can be believed. trustedAccount names the
 * accepted owners and writers, and distrustReason judges one path from the ownership and write
 * facts that platform::FileSecurity reports. distrustChain walks from the file up to its volume's
 * root, inspecting each level and stopping at the first reason found. A returned string explains
 * the refusal; nullopt means nothing was found against the path.
 */
#include "installer/trust.hpp"

#include "platform/platform.hpp"

#include <filesystem>

namespace pyxa::installer {

bool trustedAccount(std::string_view sid, std::string_view ownAccount) {
  // An empty ownAccount matches nothing, so an unknown (empty) owner SID never passes as the
  // installer's own account.
  return sid == platform::kSystemSid || sid == platform::kAdministratorsSid ||
         sid == platform::kTrustedInstallerSid || (!ownAccount.empty() && sid == ownAccount);
}

std::optional<std::string> distrustReason(const std::string& path, const platform::PathSecurity& facts,
                                          std::string_view ownAccount) {
  // A missing path gives no reason by itself, so a missing folder in a chain is skipped and the
  // walk goes on above it.
  if (!facts.exists) return std::nullopt;
  if (facts.reparsePoint) return path + " — ссылка или точка подключения (reparse point)";
  if (!trustedAccount(facts.ownerSid, ownAccount))
    return "владелец " + path + " — " + (facts.ownerSid.empty() ? std::string("неизвестен") : facts.ownerSid) +
           ", а не SYSTEM, Администраторы или TrustedInstaller";
  for (const std::string& writer : facts.writerSids) {
    // CREATOR OWNER in an entry that applies to the object itself grants
    // nothing to anyone.
    if (trustedAccount(writer, ownAccount) || writer == platform::kCreatorOwnerSid) continue;
    return path + " может изменять " + writer;
  }
  return std::nullopt;
}

std::optional<std::string> distrustChain(const std::string& file, const platform::FileSecurity& security,
                                         std::string_view ownAccount) {
  std::error_code ec;
  std::filesystem::path current = std::filesystem::absolute(platform::pathFromUtf8(file), ec);
  // If absolute() fails, the path is walked as given; a relative one then stops at its first
  // component, where parent_path() turns empty.
  if (ec) current = platform::pathFromUtf8(file);
  for (bool first = true;; first = false) {
    const std::string text = platform::pathToUtf8(current);
    const platform::PathSecurity facts = security.inspect(current, ec);
    if (ec) return "не удалось узнать владельца " + text + ": " + platform::errorText(ec);
    // A missing file ends the walk at once without judging its folders, because the caller reports
    // the file as missing.
    if (first && !facts.exists) return std::nullopt;
    if (auto reason = distrustReason(text, facts, ownAccount)) return reason;
    const std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = parent;
  }
}

}  // namespace pyxa::installer
