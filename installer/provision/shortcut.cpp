/*
 * Finds an installed Edge or Chrome and either writes the Pyxa.lnk shortcuts through a PowerShell
 * script or starts the browser straight away in app mode. createPyxaShortcut and openPyxa each
 * call findBrowser on their own, so each sees the browsers present at the time of its call. The
 * script takes all its values from environment variables set for the PowerShell run.
 */
#include "installer/provision/shortcut.hpp"

#include "installer/paths.hpp"
#include "installer/provision/certificate.hpp"
#include "platform/platform.hpp"

#include <filesystem>

namespace pyxa::installer {

std::string findBrowser() {
  // An unset variable gives an empty string, so that candidate starts at its "Microsoft" or
  // "Google" component.
  const auto env = [](const char* name) { return platform::getEnv(name).value_or(""); };
  const std::string programFiles = env("ProgramFiles"), programFilesX86 = env("ProgramFiles(x86)"),
                    localAppData = env("LocalAppData");
  // Edge comes before Chrome, and the machine-wide folders come before the user's LocalAppData.
  const std::string candidates[] = {
      joinPath({programFiles, "Microsoft", "Edge", "Application", "msedge.exe"}, kNativePaths),
      joinPath({programFilesX86, "Microsoft", "Edge", "Application", "msedge.exe"}, kNativePaths),
      joinPath({programFiles, "Google", "Chrome", "Application", "chrome.exe"}, kNativePaths),
      joinPath({programFilesX86, "Google", "Chrome", "Application", "chrome.exe"}, kNativePaths),
      joinPath({localAppData, "Google", "Chrome", "Application", "chrome.exe"}, kNativePaths),
  };
  // The first candidate whose status call reports no error is taken.
  for (const auto& candidate : candidates) {
    std::error_code ec;
    (void)std::filesystem::status(platform::pathFromUtf8(candidate), ec);
    if (!ec) return candidate;
  }
  return {};
}

// Built once. The paths and the address reach the script through environment variables and not
// inside its text, so quotes in them need no escaping. $ErrorActionPreference='Stop' turns any
// cmdlet error into a failure of the run. An existing Pyxa.lnk is deleted before it is written
// again, and the icon is set only when pyxa.ico exists.
const std::string& shortcutScript() {
  static const std::string script =
      "$ErrorActionPreference='Stop'\n"
      "$browser=$env:PYXA_BROWSER\n"
      "$url=$env:PYXA_URL\n"
      "$icon=$env:PYXA_ICON\n"
      "$shell=New-Object -ComObject WScript.Shell\n"
      "$folders=@([Environment]::GetFolderPath('Desktop'),"
      " (Join-Path $env:APPDATA 'Microsoft\\Windows\\Start Menu\\Programs'))\n"
      "foreach($folder in $folders){\n"
      "  if(-not (Test-Path -LiteralPath $folder)){ New-Item -ItemType Directory -Path $folder -Force | Out-Null }\n"
      "  $path=Join-Path $folder 'Pyxa.lnk'\n"
      "  if(Test-Path -LiteralPath $path){ Remove-Item -LiteralPath $path -Force }\n"
      "  $link=$shell.CreateShortcut($path)\n"
      "  $link.TargetPath=$browser\n"
      "  $link.Arguments='--app=\"'+$url+'\"'\n"
      "  if(Test-Path -LiteralPath $icon){ $link.IconLocation=$icon }\n"
      "  $link.Description='Pyxa — управление производством'\n"
      "  $link.WorkingDirectory=$env:PYXA_ROOT\n"
      "  $link.Save()\n"
      "}\n";
  return script;
}

Error createPyxaShortcut(const std::string& installFolder, const std::string& address) {
  const std::string browser = findBrowser();
  // Without a browser, PowerShell is not run at all.
  if (browser.empty()) return std::string(kNoBrowserError);
  std::string output;
  // The variable names must match the four that shortcutScript reads.
  if (auto error = runPowerShellScript(shortcutScript(),
                                       {{"PYXA_BROWSER", browser},
                                        {"PYXA_URL", address},
                                        {"PYXA_ICON", joinPath({installFolder, "pyxa.ico"}, kNativePaths)},
                                        {"PYXA_ROOT", installFolder}},
                                       output)) {
    return "ярлык Pyxa: " + toolFailureText(*error, output);
  }
  return std::nullopt;
}

void openPyxa(const std::string& address) {
  const std::string browser = findBrowser();
  if (browser.empty()) return;
  platform::ProcessSpec spec;
  spec.program = platform::pathFromUtf8(browser);
  // Unlike in the shortcut, the address is not quoted here: it is passed as a separate argument.
  spec.args = {"--app=" + address};
  spec.output = platform::Output::discard;
  spec.noWindow = false;  // the browser shows its own window
  std::error_code ignored;
  (void)platform::Process::start(spec, ignored);  // not waited for
}

}  // namespace pyxa::installer
