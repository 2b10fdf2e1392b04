/*
 * Builds the shared pieces of the installer tests: zip archives with a SHA-256 manifest, the
 * console's progress lines, environment changes undone on destruction, and a folder of shell
 * scripts named powershell.exe, sc.exe and icacls.exe that log each call and answer from
 * environment variables. The scripts write fields ended by \x1f and records ended by \x1e.
 * recordLines splits those files back, and calls and environments read them per tool.
 * RecordingFileSecurity notes each protection request before handing it to the system's file
 * security, while inspect answers from facts first.
 */
#include "tests/installer/fixtures.hpp"

#include <sys/stat.h>

#include <openssl/sha.h>

#include <fstream>
#include <sstream>

namespace pyxa::installer::test {

// Hashes the bytes of content with OpenSSL's one-shot SHA256 and spells the 32-byte digest as 64
// lowercase hex digits, high nibble first: a byte 0xA7 gives "a7".
std::string sha256Hex(const std::string& content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

// One line per entry in the order given, as "<hex digest>  <name>\n" with two spaces, the layout
// sha256sum uses. An empty list gives an empty string, and repeated names give repeated lines.
std::string manifestFor(const std::vector<ArchiveEntry>& entries) {
  std::string manifest;
  for (const auto& e : entries) manifest += sha256Hex(e.content) + "  " + e.name + "\n";
  return manifest;
}

void writeArchive(const fs::path& file, const std::vector<ArchiveEntry>& entries, bool manifest) {
  ZipWriter zip(file);
  for (const auto& e : entries) zip.addBytes(e.name, e.content, e.options);
  // The manifest goes in after every entry and with ZipWriter's default options, so it hashes
  // exactly the entries written above.
  if (manifest) zip.addBytes("payload-manifest.sha256", manifestFor(entries));
  zip.finish();
}

std::string progressLines(std::size_t count) {
  static const char* const kNames[] = {
      "Остановка служб Pyxa", "Распаковка", "Проверка целостности", "Замена файлов установки", "Роли PostgreSQL", "Сертификат HTTPS",
      "Настройки Pyxa Node", "Настройки Pyxa Shift", "Доступ к настройкам Pyxa Node",
      "Доступ к настройкам Pyxa Shift", "Служба Pyxa Node", "Служба Pyxa Shift", "Значок Pyxa"};
  std::string lines;
  // A count above 13 is capped by the table size. progressLines(2) gives "[1/13] <first
  // name>\n[2/13] <second name>\n", and progressLines(0) gives an empty string.
  for (std::size_t i = 0; i < count && i < std::size(kNames); ++i) {
    lines += '[';
    lines += std::to_string(i + 1);
    lines += "/13] ";
    lines += kNames[i];
    lines += '\n';
  }
  return lines;
}

// Restores each changed variable to the value it had before its first set. A saved nullopt means
// it was unset then, and it is passed back to setEnv as nullopt.
ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) platform::setEnv(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first set of a name records its original value, so setting X to "a" then "b" still
  // restores whatever X held before "a".
  if (!saved_.contains(name)) saved_[name] = platform::getEnv(name);
  platform::setEnv(name, value);
}

namespace {

// One script serves all three tools, choosing its behaviour by basename "$0". Every call appends
// its arguments to <tool>.log and its script variables to <tool>.env before the tool's case runs,
// so failing calls are logged too. In sc.exe, "${PYXA_SC_FAIL_ONLY:-$2}" equals the service name
// when the variable is unset, so a failure then hits every service; with it set to PyxaShift,
// create or start of PyxaNode goes ahead. stop, delete, a successful query and unlisted
// subcommands end with exit "${PYXA_SC_EXIT:-0}".
constexpr const char* kStandIn = R"sh(#!/bin/sh
tool=$(basename "$0")
log="$PYXA_STANDIN_LOG"
{
  for a in "$@"; do printf '%s\037' "$a"; done
  if [ -n "$PYXA_STANDIN_WATCH" ] && [ -e "$PYXA_STANDIN_WATCH" ]; then printf 'watch=present'; else printf 'watch=absent'; fi
  printf '\036\n'
} >> "$log/$tool.log"
# The variables the installer hands its scripts, one line per call.
for v in PYXA_CERT_PFX PYXA_CERT_CER PYXA_CERT_PASS PYXA_BROWSER PYXA_URL PYXA_ICON PYXA_ROOT; do
  eval "x=\${$v+set}"
  [ "$x" = set ] && eval "printf '%s=%s\037' $v \"\$$v\""
done >> "$log/$tool.env"
printf '\036\n' >> "$log/$tool.env"
case "$tool" in
  powershell.exe)
    case "$*" in
      *IsInRole*) printf '%s' "$PYXA_PS_ADMIN_WARNING" >&2; printf '%s' "$PYXA_PS_ADMIN_OUTPUT"
        exit "${PYXA_PS_ADMIN_EXIT:-0}" ;;
      *Start-Process*) exit "${PYXA_PS_RUNAS_EXIT:-0}" ;;
      *New-SelfSignedCertificate*)
        if [ -n "$PYXA_PS_CERT_FAIL" ]; then printf '%s\r\n' "$PYXA_PS_CERT_FAIL" >&2; exit 1; fi
        work=$(mktemp -d) || exit 1
        openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 1826 -subj '/CN=Pyxa Local' \
          -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost' -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/err" &&
        openssl pkcs12 -export -in "$work/cert.pem" -inkey "$work/key.pem" -out "$PYXA_CERT_PFX" \
          -passout env:PYXA_CERT_PASS 2>>"$work/err" &&
        openssl x509 -in "$work/cert.pem" -outform DER -out "$PYXA_CERT_CER" 2>>"$work/err"
        rc=$?
        if [ $rc -eq 0 ]; then
          # The machine's two stores: one fingerprint a line.
          fp=$(openssl x509 -in "$work/cert.pem" -noout -fingerprint -sha256)
          echo "$fp" >> "$log/store-My"; echo "$fp" >> "$log/store-Root"
        else
          cat "$work/err"
        fi
        rm -rf "$work"; exit $rc ;;
      *WScript.Shell*)
        if [ -n "$PYXA_PS_SHORTCUT_FAIL" ]; then printf '%s\r\n' "$PYXA_PS_SHORTCUT_FAIL" >&2; exit 1; fi
        printf 'target=%s\nargs=--app="%s"\nicon=%s\nroot=%s\n' "$PYXA_BROWSER" "$PYXA_URL" "$PYXA_ICON" "$PYXA_ROOT" \
          > "$log/Pyxa.lnk"
        exit 0 ;;
    esac
    exit 1 ;;
  sc.exe)
    # The service manager's record: <log>/service-<name> holds the state.
    state="$log/service-$2"
    case "$1" in
      query)
        eval "q=\"\$PYXA_SC_QUERY_$2\""
        if [ -n "$q" ]; then printf '%s' "$q"
        elif [ -e "$state" ]; then printf 'SERVICE_NAME: %s\r\n        STATE              : %s\r\n' "$2" "$(cat "$state")"
        else printf '[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed service.\r\n'; exit 1060
        fi ;;
      queryex)
        [ -n "$PYXA_SC_NO_QUERYEX" ] && exit 1
        eval "q=\"\$PYXA_SC_QUERYEX_$2\""
        if [ -n "$q" ]; then printf '%s' "$q"
        elif [ -e "$state" ]; then
          s=$(cat "$state"); pid=0; case "$s" in *RUNNING*) pid=4242 ;; esac
          printf 'SERVICE_NAME: %s\r\n        STATE              : %s\r\n        PID                : %s\r\n' "$2" "$s" "$pid"
        else printf '[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed service.\r\n'; exit 1060
        fi ;;
      config)
        [ -n "$PYXA_SC_NO_CONFIG" ] && exit 1
        if [ -e "$state" ]; then printf '[SC] ChangeServiceConfig SUCCESS\r\n'; exit 0; fi
        printf '[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed service.\r\n'; exit 1060 ;;
      create)
        if [ -n "$PYXA_SC_CREATE_FAIL" ] && [ "${PYXA_SC_FAIL_ONLY:-$2}" = "$2" ]; then printf '[SC] CreateService FAILED 1072:\r\n\r\n%s\r\n' "$PYXA_SC_CREATE_FAIL"; exit 1072; fi
        if [ -e "$state" ]; then printf '[SC] CreateService FAILED 1073:\r\n\r\nThe specified service already exists.\r\n'; exit 1073; fi
        echo '1  STOPPED' > "$state"; printf '[SC] CreateService SUCCESS\r\n'; exit 0 ;;
      start)
        if [ -n "$PYXA_SC_START_FAIL" ] && [ "${PYXA_SC_FAIL_ONLY:-$2}" = "$2" ]; then printf '[SC] StartService FAILED 1053:\r\n\r\n%s\r\n' "$PYXA_SC_START_FAIL"; exit 1053; fi
        [ -e "$state" ] || exit 1060
        echo '4  RUNNING' > "$state"; exit 0 ;;
      stop) [ -e "$state" ] || exit 1060; echo '1  STOPPED' > "$state" ;;
      delete) [ -e "$state" ] || exit 1060; rm -f "$state" ;;
    esac
    exit "${PYXA_SC_EXIT:-0}" ;;
  icacls.exe)
    if [ "${PYXA_ICACLS_EXIT:-0}" = 0 ]; then
      printf 'processed file: %s\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n' "$1"
    else
      printf '%s: Access is denied.\r\nSuccessfully processed 0 files; Failed processing 1 files\r\n' "$1"
    fi
    exit "${PYXA_ICACLS_EXIT:-0}" ;;
esac
exit 1
)sh";

}  // namespace

// bin_ and log_ both sit under folder, but only the log folder is created here. Each tool gets the
// same script text and mode 0755 so the shell can run it by name from PATH.
WindowsTools::WindowsTools(const fs::path& folder) : bin_(folder / "tools"), log_(folder / "tool-log") {
  fs::create_directories(log_);
  for (const char* tool : {"powershell.exe", "sc.exe", "icacls.exe"}) {
    pyxa::test::writeFile(bin_ / tool, kStandIn);
    ::chmod((bin_ / tool).c_str(), 0755);
  }
}

void WindowsTools::addBrowser(const fs::path& file) const {
  // The log path is written into the script text inside double quotes, so the browser finds it
  // without any environment. Each run appends its arguments, each ended by \x1f, then one line
  // feed.
  const std::string log = browserLog().string();
  pyxa::test::writeFile(file, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\037' \"$a\"; done >> \"" + log +
                                  "\"\nprintf '\\n' >> \"" + log + "\"\n");
  ::chmod(file.c_str(), 0755);
}

// The scripts win the lookup. /usr/bin and /bin supply the sh, openssl, mktemp, cat and other
// commands the scripts themselves call.
std::string WindowsTools::path() const { return bin_.string() + ":/usr/bin:/bin"; }

std::vector<std::pair<std::string, std::string>> WindowsTools::happyEnvironment() const {
  // PYXA_STANDIN_LOG points the scripts at log_. PYXA_SC_QUERY_<service> set to kRunningQuery
  // makes `sc query` print RUNNING for both services whatever state file exists.
  return {{"PATH", path()},
          {"PYXA_TEST_ADMIN", "1"},
          {"PYXA_STANDIN_LOG", log_.string()},
          {"PYXA_PS_ADMIN_OUTPUT", "True\r\n"},
          {"PYXA_PS_ADMIN_EXIT", "0"},
          {"PYXA_PS_RUNAS_EXIT", "0"},
          {"PYXA_SC_QUERY_PyxaNode", kRunningQuery},
          {"PYXA_SC_QUERY_PyxaShift", kRunningQuery},
          {"PYXA_SC_EXIT", "0"}};
}

namespace {

// Splits a record file into calls, each a list of fields. A missing file yields an empty list,
// since the first getline already fails.
std::vector<std::vector<std::string>> recordLines(const fs::path& file) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(file);
  std::string line;
  // A record ends with \x1e and a line feed (arguments may hold line feeds).
  while (std::getline(in, line, '\x1e')) {
    // Each record after the first starts with the line feed the script wrote after the previous
    // \x1e.
    if (!line.empty() && line.front() == '\n') line.erase(0, 1);
    // The text after the last \x1e is only that line feed, so it ends the loop instead of adding
    // an empty call.
    if (line.empty() && in.eof()) break;
    std::vector<std::string> call;
    std::size_t pos = 0;
    // Fields are ended by \x1f, and the piece after the last one is kept as well.
    // "a\x1fb\x1fwatch=absent" gives a, b and watch=absent; an env record that ends in \x1f gives
    // a trailing empty field.
    for (std::size_t sep; (sep = line.find('\x1f', pos)) != std::string::npos; pos = sep + 1) {
      call.push_back(line.substr(pos, sep - pos));
    }
    call.push_back(line.substr(pos));
    calls.push_back(call);
  }
  return calls;
}

}  // namespace

std::vector<std::vector<std::string>> WindowsTools::calls(const std::string& tool) const {
  // tool is used as the file stem, so it must be the name the script sees, such as "sc.exe".
  return recordLines(log_ / (tool + ".log"));
}

std::vector<std::map<std::string, std::string>> WindowsTools::environments(const std::string& tool) const {
  std::vector<std::map<std::string, std::string>> calls;
  // Each .env record ends its last variable with \x1f, so its trailing empty field has no '=' and
  // is skipped below.
  for (const auto& line : recordLines(log_ / (tool + ".env"))) {
    std::map<std::string, std::string> vars;
    for (const auto& item : line) {
      const auto eq = item.find('=');
      // The split is at the first '=', so a value may itself hold '='. A call with no script
      // variables gives an empty map.
      if (eq != std::string::npos) vars[item.substr(0, eq)] = item.substr(eq + 1);
    }
    calls.push_back(std::move(vars));
  }
  return calls;
}

platform::PathSecurity RecordingFileSecurity::inspect(const fs::path& path, std::error_code& ec) const {
  // facts is keyed by the exact path string with no normalising, so "a/b" and "a//b" are different
  // keys. A hit clears ec and returns without asking the system.
  if (const auto it = facts.find(path.string()); it != facts.end()) {
    ec.clear();
    return it->second;
  }
  return platform::systemFileSecurity().inspect(path, ec);
}

std::error_code RecordingFileSecurity::protectFolder(const fs::path& folder, platform::Protection protection) {
  // The request is recorded before the system call, so it stays in requests even when that call
  // returns an error.
  requests.push_back({"folder", folder.string(), std::string(platform::securityDescriptorText(protection))});
  return platform::systemFileSecurity().protectFolder(folder, protection);
}

std::error_code RecordingFileSecurity::writeFile(const fs::path& file, std::string_view data,
                                                 platform::Protection protection) {
  // Same order as protectFolder: the request is recorded first, then the file is written through
  // the system's file security.
  requests.push_back({"file", file.string(), std::string(platform::securityDescriptorText(protection))});
  return platform::systemFileSecurity().writeFile(file, data, protection);
}

}  // namespace pyxa::installer::test
