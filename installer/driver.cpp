#include "installer/driver.hpp"

#include "installer/build_settings.hpp"
#include "installer/data_folders.hpp"
#include "installer/host_log_tail.hpp"
#include "installer/install_log.hpp"
#include "installer/staged_install.hpp"
#include "installer/payload.hpp"
#include "installer/provision/certificate.hpp"
#include "installer/provision/kept_certificate.hpp"
#include "installer/provision/services.hpp"
#include "installer/provision/shortcut.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <filesystem>
#include <vector>

namespace pyxa::installer {

namespace {

// Thrown by fatal() once the operator has pressed Enter; runInstaller turns
// it into the stage's exit code.
struct InstallAborted {
  ExitCode code;
};

class Console {
 public:
  Console(const InstallerIo& io, InstallLog& log) : io_(io), log_(log) {}

  // One line on the console, and the same in the run's log.
  void line(std::string_view text) const {
    std::string out(text);
    out += '\n';
    io_.write(out);
    log_.line(text);
  }
  InstallLog& log() const { return log_; }
  // A label and its value, one blank between.
  void labelled(std::string_view label, std::string_view value) const {
    line(std::string(label) + " " + std::string(value));
  }
  void rule() const { line(std::string(76, '=')); }

  [[noreturn]] void fatal(std::string_view label, const std::string& error, ExitCode code) const {
    line("");
    line("ОШИБКА [" + std::string(label) + "]: " + error);
    line("Установка остановлена. Тестовая база Pyxa не удалялась.");
    stop(code);
  }
  // The last line of every failed run: the window stays until Enter.
  [[noreturn]] void stop(ExitCode code) const {
    line("Нажмите Enter.");
    io_.waitForEnter();
    throw InstallAborted{code};
  }

 private:
  const InstallerIo& io_;
  InstallLog& log_;
};

// The services stay registered; they are only stopped, and waited for,
// so that no file of the installation is in use when it is replaced.
Error stopOldServices(InstallRun& run) {
  if (auto error = stopService("PyxaNode", run.io.sleep)) return error;
  return stopService("PyxaShift", run.io.sleep);
}

// The archive goes into the staging folder, is checked there and only then
// takes the install folder's place; until then the previous installation
// is untouched.
Error unpack(InstallRun& run) {
  const Error error = unpackStaged(run.layout.installFolder, run.io.payload);
  if (error) discardStaged(run.layout.installFolder);
  return error;
}

Error verify(InstallRun& run) {
  const Error error = verifyPayloadManifest(stagingFolder(run.layout.installFolder));
  if (error) discardStaged(run.layout.installFolder);
  return error;
}

Error databaseRoles(InstallRun& run) {
  const std::string& install = run.layout.installFolder;
  return setupDbRoles(dbRoleToolPath(install), install, run.settings.config, run.roles);
}

SettingsInputs settingsInputs(const InstallRun& run) {
  return SettingsInputs{run.settings.config, run.roles, run.pfxPath, run.pfxPassphrase, run.layout.logsFolder};
}

platform::FileSecurity& fileSecurity(const InstallRun& run) {
  return run.io.fileSecurity ? *run.io.fileSecurity : platform::systemFileSecurity();
}

Error exchange(InstallRun& run) {
  const Error error = swapInStaged(run.layout.installFolder, fileSecurity(run));
  if (error) discardStaged(run.layout.installFolder);
  return error;
}

// What an administrator added to an installed settings file stays; what
// the installer writes is written anew.
Error nodeSettingsFile(InstallRun& run) {
  const std::string& file = nodeService(run.layout).settingsFile;
  return writeJSON(file, withKeptMembers(nodeSettingsDocument(settingsInputs(run), buildSettings()), file),
                   fileSecurity(run));
}

Error shiftSettingsFile(InstallRun& run) {
  const std::string& file = shiftService(run.layout).settingsFile;
  return writeJSON(file, withKeptMembers(shiftSettingsDocument(settingsInputs(run)), file), fileSecurity(run));
}

Error localCertificate(InstallRun& run) {
  // A certificate of an earlier run that is still valid for long enough is
  // kept: workstations that trusted it see no new one.
  if (auto kept = keptCertificate(nodeService(run.layout).settingsFile, std::chrono::system_clock::now())) {
    run.pfxPath = kept->pfxPath;
    run.pfxPassphrase = kept->passphrase;
    return std::nullopt;
  }
  CertificateResult made;
  if (auto error = createTrustedLocalCertificate(run.layout.certsFolder, made)) return error;
  run.pfxPath = made.pfxPath;
  run.pfxPassphrase = made.passphrase;
  return std::nullopt;
}

// The files were created closed to everyone else; icacls states the same
// list once more, and a failure stops the run rather than report success
// over a secret left open.
Error secureNodeSettings(InstallRun& run) { return secureFile(nodeService(run.layout).settingsFile); }
Error secureShiftSettings(InstallRun& run) { return secureFile(shiftService(run.layout).settingsFile); }

Error serviceStage(const InstallRun& run, const ServicePlan& plan) {
  return registerService(plan.name, plan.displayName, serviceHostPath(run.layout), plan.program, plan.settingsFile,
                         plan.hostLog);
}
Error nodeServiceStage(InstallRun& run) { return serviceStage(run, nodeService(run.layout)); }
Error shiftServiceStage(InstallRun& run) { return serviceStage(run, shiftService(run.layout)); }

Error shortcut(InstallRun& run) { return createPyxaShortcut(run.layout.installFolder, kAppAddress); }

const Stage kStages[] = {
    {"Службы", "Остановка служб Pyxa", kExitStopServices, stopOldServices},
    {"Распаковка", "Распаковка", kExitUnpacking, unpack},
    {"Целостность", "Проверка целостности", kExitIntegrity, verify},
    {"Распаковка", "Замена файлов установки", kExitExchange, exchange},
    {"PostgreSQL", "Роли PostgreSQL", kExitDatabaseRoles, databaseRoles},
    {"HTTPS", "Сертификат HTTPS", kExitCertificate, localCertificate},
    {"Pyxa Node", "Настройки Pyxa Node", kExitNodeSettings, nodeSettingsFile},
    {"Pyxa Shift", "Настройки Pyxa Shift", kExitShiftSettings, shiftSettingsFile},
    {"Pyxa Node", "Доступ к настройкам Pyxa Node", kExitNodeSettingsAccess, secureNodeSettings},
    {"Pyxa Shift", "Доступ к настройкам Pyxa Shift", kExitShiftSettingsAccess, secureShiftSettings},
    {"Pyxa Node", "Служба Pyxa Node", kExitNodeService, nodeServiceStage},
    {"Pyxa Shift", "Служба Pyxa Shift", kExitShiftService, shiftServiceStage},
    {"PWA Pyxa", "Значок Pyxa", kExitShortcut, shortcut},
};

// The progress line printed as a stage starts: its number, the count and
// its name, so that the seconds of a run are never silent.
std::string progressLine(std::size_t index, const Stage& stage) {
  std::string text = "[";
  text += std::to_string(index + 1);
  text += '/';
  text += std::to_string(std::size(kStages));
  text += "] ";
  text += stage.progress;
  return text;
}

// The install folder lies below Program Files, which only administrators
// may change; a failure to make it shows in the unpacking. The data folders
// are made protected, and refused when someone else made them first.
Error createFolders(const InstallRun& run) {
  std::error_code ignored;
  std::filesystem::create_directories(platform::pathFromUtf8(run.layout.installFolder), ignored);
  return protectDataFolders(run.layout, fileSecurity(run), run.io.ownAccount);
}

// The summary of a run whose services were registered and started but did
// not all come up: each state, and for each service that is not running the
// last lines of its host log (where the host writes why its program ended).
// The application is not opened; the run ends as after any error.
[[noreturn]] void notRunning(const Console& console, std::span<const ServicePlan> plans,
                             std::span<const std::string> states) {
  console.rule();
  console.line(" СЛУЖБЫ НЕ РАБОТАЮТ");
  console.labelled(" Pyxa Node: ", states[0]);
  console.labelled(" Pyxa Shift:", states[1]);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (states[i] == "RUNNING") continue;
    const ServicePlan& plan = plans[i];
    console.line(" " + plan.displayName + " (" + plan.name + ") не работает после запуска: " + states[i] + ".");
    const auto tail = hostLogTail(plan.hostLog, kHostLogTailLines);
    if (tail.empty()) {
      console.line(" Журнал " + plan.hostLog + " пуст или не читается.");
      continue;
    }
    console.line(" Последние строки " + plan.hostLog + ":");
    for (const auto& line : tail) console.line("   " + line);
  }
  console.rule();
  console.line("Установка не завершена: служба не работает. Тестовая база Pyxa не удалялась.");
  console.stop(kExitServiceNotRunning);
}

int install(const InstallerIo& io, const Console& console) {
  if (!isAdmin()) {
    if (io.elevatedCopy)
      console.fatal("Права администратора", "копия установщика, запущенная с правами администратора, их не получила",
                    kExitAdminRights);
    if (!io.executable) console.fatal("Права администратора", "не удалось определить путь установщика", kExitAdminRights);
    if (auto error = restartAsAdmin(*io.executable)) console.fatal("Права администратора", *error, kExitAdminRights);
    return kExitSuccess;
  }

  console.rule();
  console.line(" PYXA — УСТАНОВКА");
  console.labelled(" Версия:", kVersionLabel);
  console.line(" Никаких кодов подключения и технических настроек вводить не нужно.");
  console.rule();

  InstallRun run{io, {}, {}, {}, {}, {}};
  const auto candidates = localConfigCandidates(platform::getEnv("ProgramData"), io.executable);
  CandidateCheck check;
  if (io.fileSecurity) check.security = io.fileSecurity;
  check.ownAccount = io.ownAccount;
  check.onSkipped = [&console](const std::string& line) { console.line(line); };
  if (auto error = loadLocalPyxaConfig(candidates, run.settings, check)) console.fatal("Тестовая Pyxa", *error, kExitSettings);
  if (auto error = testInstallationGuard(run.settings.config)) console.fatal("Тестовая Pyxa", *error, kExitSettings);
  console.labelled("Найдена тестовая база:", run.settings.config.Database.Name);
  console.labelled("Настройки:", run.settings.path);

  console.log().mask(run.settings.config.Database.Password);
  run.layout = computeLayout(platform::getEnv("ProgramFiles"), platform::getEnv("ProgramData"));
  if (auto error = createFolders(run)) console.fatal(kDataFoldersLabel, *error, kExitDataFolders);
  // The log never stops the run: a file that cannot be written is said in
  // the error output only.
  if (auto error = console.log().open(platform::pathFromUtf8(run.layout.logsFolder)))
    platform::writeStderr("журнал установки: " + *error + "\n");

  const std::uint64_t free = io.diskFreeBytes(run.layout.installFolder);
  if (free > 0 && free < kMinFreeBytes) console.fatal("Свободное место", "нужно не менее 700 МБ", kExitFreeSpace);

  // PYXA_INSTALLER_TIMING=1: each stage's wall time on the error output.
  const bool timing = platform::getEnv("PYXA_INSTALLER_TIMING").value_or("") == "1";
  for (std::size_t i = 0; i < installStages().size(); ++i) {
    const Stage& stage = installStages()[i];
    console.line(progressLine(i, stage));
    const auto started = std::chrono::steady_clock::now();
    const Error error = stage.run(run);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    // The secrets a stage made never reach the log.
    console.log().mask(run.pfxPassphrase);
    console.log().mask(run.roles.AppPassword);
    console.log().mask(run.roles.MigrationPassword);
    console.log().line(std::string("этап ") + stage.progress + ": " + std::to_string(us / 1000) + " мс" +
                       (error ? ", ошибка" : ""));
    if (timing) {
      platform::writeStderr("stage " + std::to_string(i) + " " + stage.label + " " + std::to_string(us) + " us\n");
    }
    if (error) console.fatal(stage.label, *error, stage.exitCode);
  }

  io.sleep(std::chrono::seconds(2));
  const ServicePlan plans[] = {nodeService(run.layout), shiftService(run.layout)};
  const std::string states[] = {serviceState(plans[0].name), serviceState(plans[1].name)};
  if (states[0] != "RUNNING" || states[1] != "RUNNING") notRunning(console, plans, states);
  console.rule();
  console.line(" ГОТОВО");
  console.labelled(" Pyxa Node: ", states[0]);
  console.labelled(" Pyxa Shift:", states[1]);
  console.line(" Значок Pyxa создан на рабочем столе и в меню Пуск.");
  console.line(" Открытие: почта + временный пароль, затем свой пароль.");
  console.line(" Встроенные роли берутся из базы pyxa_test и установщиком не изменяются.");
  console.rule();
  openPyxa(kAppAddress);
  io.sleep(std::chrono::seconds(2));
  return kExitSuccess;
}

}  // namespace

Layout computeLayout(const std::optional<std::string>& programFiles, const std::optional<std::string>& programData,
                     PathStyle style) {
  const std::string filesRoot = programFiles && !programFiles->empty() ? *programFiles
                                : style.windows                      ? "C:\\Program Files"
                                                                     : "/opt";
  const std::string dataRoot = programData && !programData->empty() ? *programData
                               : style.windows                     ? "C:\\ProgramData"
                                                                   : "/var/opt";
  Layout layout;
  layout.installFolder = joinPath({filesRoot, "Pyxa", "Factory"}, style);
  layout.dataFolder = joinPath({dataRoot, "Pyxa", "Factory"}, style);
  layout.logsFolder = joinPath({layout.dataFolder, "logs"}, style);
  layout.certsFolder = joinPath({layout.dataFolder, "certs"}, style);
  return layout;
}

namespace {

ServicePlan servicePlan(const Layout& layout, const char* name, const char* displayName, const char* component) {
  const std::string folder = joinPath({layout.installFolder, component}, kNativePaths);
  return ServicePlan{
      name,
      displayName,
      joinPath({folder, std::string(component) + kExeSuffix}, kNativePaths),
      joinPath({folder, std::string(component) + ".config.json"}, kNativePaths),
      joinPath({layout.logsFolder, std::string(component) + "-service.log"}, kNativePaths),
  };
}

}  // namespace

ServicePlan nodeService(const Layout& layout) { return servicePlan(layout, "PyxaNode", "Pyxa Node", "pyxa-node"); }
ServicePlan shiftService(const Layout& layout) {
  return servicePlan(layout, "PyxaShift", "Pyxa Shift", "pyxa-shift");
}
std::string serviceHostPath(const Layout& layout) {
  return joinPath({layout.installFolder, std::string("PyxaService") + kExeSuffix}, kNativePaths);
}

InstallerIo defaultInstallerIo() {
  InstallerIo io;
  io.write = platform::writeStdout;
  io.waitForEnter = platform::waitForLine;
  io.sleep = realSleep;
  io.diskFreeBytes = [](const std::string& path) { return platform::diskFreeBytes(platform::pathFromUtf8(path)); };
  if (auto exe = platform::executablePath()) io.executable = platform::pathToUtf8(*exe);
  io.ownAccount = platform::currentUserSid();
  return io;
}

std::span<const Stage> installStages() { return kStages; }

BuildSettings buildSettings() { return BuildSettings{kCentralAddress, kNodeSecret}; }

int runInstaller(const InstallerIo& io) {
  InstallLog log;
  log.mask(buildSettings().nodeSecret);
  const Console console(io, log);
  // Every tool run goes into the log with its command line and exit code,
  // for this run only.
  setToolObserver([&log](const std::string& commandLine, const std::string& outcome) {
    log.line("запуск " + commandLine + ": " + outcome);
  });
  int code = kExitSuccess;
  try {
    code = install(io, console);
  } catch (const InstallAborted& aborted) {
    code = aborted.code;
  }
  log.line("код завершения " + std::to_string(code));
  setToolObserver(nullptr);
  return code;
}

}  // namespace pyxa::installer
