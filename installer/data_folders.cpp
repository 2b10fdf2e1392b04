#include "installer/data_folders.hpp"

#include "installer/driver.hpp"
#include "installer/trust.hpp"
#include "platform/platform.hpp"

#include <filesystem>
#include <vector>

namespace pyxa::installer {

namespace fs = std::filesystem;

namespace {

Error refusal(const std::string& reason) {
  return reason + " — установка не пишет в папку, которую мог подменить другой пользователь";
}

// A folder of the layout, as it is now: refused when it is a link, a file,
// or owned by an account the installer does not trust.
Error judgeExisting(const fs::path& folder, const platform::FileSecurity& security, std::string_view ownAccount) {
  std::error_code ec;
  const std::string text = platform::pathToUtf8(folder);
  const platform::PathSecurity facts = security.inspect(folder, ec);
  if (ec) return "не удалось узнать владельца " + text + ": " + platform::errorText(ec);
  if (!facts.exists) return std::nullopt;
  if (facts.reparsePoint) return refusal(text + " — ссылка или точка подключения (reparse point)");
  if (!facts.folder) return refusal(text + " — не папка");
  if (!trustedAccount(facts.ownerSid, ownAccount))
    return refusal("владелец " + text + " — " + facts.ownerSid + ", а не SYSTEM, Администраторы или TrustedInstaller");
  return std::nullopt;
}

}  // namespace

Error protectDataFolders(const Layout& layout, platform::FileSecurity& security, std::string_view ownAccount) {
  const fs::path data = platform::pathFromUtf8(layout.dataFolder);
  std::error_code ec;
  const fs::path absolute = fs::absolute(data, ec);
  const fs::path parent = (ec ? data : absolute).parent_path();

  // Every folder above, from the root down: no link or mount point on the
  // way may lead the writes elsewhere.
  std::vector<fs::path> above;
  for (fs::path p = parent; !p.empty(); p = p.parent_path()) {
    above.insert(above.begin(), p);
    if (p.parent_path() == p) break;
  }
  for (const fs::path& folder : above) {
    const platform::PathSecurity facts = security.inspect(folder, ec);
    if (ec) return "не удалось узнать владельца " + platform::pathToUtf8(folder) + ": " + platform::errorText(ec);
    if (facts.reparsePoint)
      return refusal(platform::pathToUtf8(folder) + " — ссылка или точка подключения (reparse point) на пути");
  }
  // The data folder's parent (<ProgramData>\Pyxa) belongs to the main
  // application as well; it keeps its access list, but whoever owns it could
  // replace what it holds.
  if (auto error = judgeExisting(parent, security, ownAccount)) return error;
  if (!fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return fileError("create", platform::pathToUtf8(parent), ec);
  }

  const struct {
    const std::string* folder;
    platform::Protection protection;
  } folders[] = {
      {&layout.dataFolder, platform::Protection::privateFolder},
      {&layout.logsFolder, platform::Protection::readableFolder},
      {&layout.certsFolder, platform::Protection::privateFolder},
  };
  for (const auto& f : folders) {
    const fs::path folder = platform::pathFromUtf8(*f.folder);
    if (auto error = judgeExisting(folder, security, ownAccount)) return error;
    if (auto failed = security.protectFolder(folder, f.protection)) return fileError("protect", *f.folder, failed);
  }
  return std::nullopt;
}

}  // namespace pyxa::installer
