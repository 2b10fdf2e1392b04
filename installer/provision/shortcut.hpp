// The shortcut Pyxa.lnk (desktop and Start menu) that opens the application
// in a browser's app mode, and the first opening after the installation.
#pragma once

#include "installer/error.hpp"

#include <string>

namespace pyxa::installer {

inline constexpr const char* kNoBrowserError = "не найден Microsoft Edge или Google Chrome";

// The first existing of: Edge under ProgramFiles, under ProgramFiles(x86);
// Chrome under ProgramFiles, under ProgramFiles(x86), under LocalAppData.
// Empty when none exists. An unset variable leaves a relative path.
std::string findBrowser();

// The PowerShell script that writes both shortcuts through WScript.Shell
// from PYXA_BROWSER, PYXA_URL, PYXA_ICON and PYXA_ROOT.
const std::string& shortcutScript();

// Errors: kNoBrowserError, or "ярлык Pyxa: " followed by what PowerShell
// printed.
Error createPyxaShortcut(const std::string& installFolder, const std::string& address);

// Starts the browser with "--app=<address>" and does not wait; without a
// browser, or when it cannot start, nothing happens.
void openPyxa(const std::string& address);

}  // namespace pyxa::installer
