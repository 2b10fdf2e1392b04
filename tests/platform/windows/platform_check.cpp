// The Win32 half of the platform layer checked on Windows (run under Wine by
// tests/installer/wine_run.sh): argument quoting as the C runtime parses it
// back, appended environment, working folder, captured output (with and
// without standard error), exit codes, TerminateProcess, PATH search, free
// space and console text; the programs' part: arguments and files under
// non-ASCII names, file stamps, load figures, TCP keep-alive and the system's
// trusted roots (a certificate trusted in the machine's ROOT store verifies);
// protected files and folders with their owners and writers, the system
// folder's tools, administrator rights and an exclusively held port.
#include "platform/file_security.hpp"
#include "platform/loop.hpp"
#include "platform/platform.hpp"
#include "platform/rotating_log.hpp"

#include <boost/asio/connect.hpp>

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace pyxa::platform;

namespace {

int failures = 0;

// Pieces appended one by one (GCC 12 warns falsely on "literal" + string&&).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const auto piece : pieces) out.append(piece);
  return out;
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    writeStdout(cat({"FAIL: ", what, "\n"}));
  }
}

std::string utf8(const wchar_t* w) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w), std::wcslen(w)));
}

// Child modes: echo the arguments as the runtime parsed them, then the
// variable and the folder; or end with a code; or sleep.
int child(int argc, wchar_t** argv) {
  const std::wstring mode = argv[1];
  if (mode == L"--exit") return std::stoi(utf8(argv[2]));
  if (mode == L"--arguments") {
    std::string out;
    for (const auto& a : programArguments(0, nullptr)) out += cat({"[", a, "]"});
    writeStdout(out);
    return 0;
  }
  if (mode == L"--sleep") {
    ::Sleep(30000);
    return 0;
  }
  if (mode == L"--hold") {
    // Holds the file open as a viewer without delete sharing does, then
    // says so through a marker file, and waits to be ended.
    const std::wstring file = argv[2];
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    if (appendToFile(std::filesystem::path(file + L".held"), "held")) return 3;
    ::Sleep(60000);
    ::CloseHandle(h);
    return 0;
  }
  std::string out;
  for (int i = 2; i < argc; ++i) out += cat({"[", utf8(argv[i]), "]"});
  out += cat({"|", getEnv("PYXA_CHECK").value_or("unset")});
  wchar_t cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  out += cat({"|", utf8(cwd), "\n"});
  writeStdout(out);
  writeStderr("to-stderr\n");
  return 0;
}

// A self-signed certificate for `name`, made here.
X509* selfSigned(const char* name) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  EVP_PKEY_free(key);
  return cert;
}

// "" when `cert` verifies against `store`, else OpenSSL's reason.
std::string verifyError(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  std::string error;
  if (X509_verify_cert(ctx) != 1) error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  return error;
}

// The system's roots as the programs load them: a certificate put into the
// machine's ROOT store (as the installer does) verifies, one that is not
// there does not, and Wine's store (filled from the host's) is not empty.
void checkTrustedRoots() {
  // Names of this run only: a subject that an older run left in the store
  // would be found first and verify nothing.
  const std::string run = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
  X509* trusted = selfSigned(("pyxa-check trusted " + run).c_str());
  X509* stranger = selfSigned(("pyxa-check stranger " + run).c_str());
  unsigned char* der = nullptr;
  const int length = i2d_X509(trusted, &der);
  auto openMachineRoot = [] {
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  };
  // Closed at once: Wine writes a registry store's changes when it is closed.
  HCERTSTORE machine = openMachineRoot();
  check(machine && ::CertAddEncodedCertificateToStore(machine, X509_ASN_ENCODING, der, static_cast<DWORD>(length),
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr),
        "certificate added to LocalMachine\\ROOT");
  if (machine) ::CertCloseStore(machine, 0);

  X509_STORE* store = X509_STORE_new();
  check(addSystemRootCertificates(store), "system roots read");
  const int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  check(count > 1, cat({"roots in the store: ", std::to_string(count)}));
  const std::string error = verifyError(store, trusted);
  check(error.empty(), cat({"a certificate of LocalMachine\\ROOT verifies: ", error}));
  check(!verifyError(store, stranger).empty(), "a certificate outside the store does not verify");
  X509_STORE_free(store);
  X509_free(trusted);
  X509_free(stranger);

  // The certificate leaves the store again.
  if ((machine = openMachineRoot())) {
    PCCERT_CONTEXT added = ::CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(length));
    PCCERT_CONTEXT found =
        added ? ::CertFindCertificateInStore(machine, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, added, nullptr) : nullptr;
    check(found && ::CertDeleteCertificateFromStore(found), "certificate removed from LocalMachine\\ROOT");
    if (added) ::CertFreeCertificateContext(added);
    ::CertCloseStore(machine, 0);
  }
  OPENSSL_free(der);
}

// Keep-alive on a connected socket: the system reports it on.
void checkKeepAlive() {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(ioc), server(ioc);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  const std::error_code ec =
      enableTcpKeepAlive(client, std::chrono::seconds(30), std::chrono::seconds(10), 3);
  check(!ec, cat({"keep-alive: ", ec.message()}));
  BOOL on = FALSE;
  int size = sizeof on;
  check(::getsockopt(client.native_handle(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on), &size) == 0 &&
            on,
        "SO_KEEPALIVE on after enableTcpKeepAlive");
}

// Files under a non-ASCII name: appended, read, stamped; a rewrite of the
// same size with a later time changes the stamp.
void checkFiles() {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  const std::filesystem::path folder = std::filesystem::path(temp) / pathFromUtf8("pyxa-проверка ☃");
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / pathFromUtf8("журнал.log");
  std::filesystem::remove(file);
  check(!appendToFile(file, "один\n") && !appendToFile(file, "два\n"), "append under a non-ASCII name");
  std::string text;
  check(!readFile(file, text) && text == "один\nдва\n", cat({"appended text: ", text}));
  const auto first = regularFileStamp(file);
  check(first && first->size == text.size(), "stamp of the file");
  const std::int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  check(first && std::llabs(first->writeTimeNs - nowNs) < 600'000'000'000LL, "stamp's time is about now");
  check(!regularFileStamp(folder) && !regularFileStamp(folder / "missing"), "no stamp for a folder or a missing file");

  // Rewritten with the same length, then dated a minute later.
  std::error_code ec;
  OutputFile out = OutputFile::create(file, ec);
  check(!ec && !out.write("ОДИН\nДВА\n", text.size()) && !out.close(), "rewrite");
  HANDLE h = ::CreateFileW(file.wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  FILETIME later{};
  ::GetSystemTimeAsFileTime(&later);
  ULARGE_INTEGER t{};
  t.LowPart = later.dwLowDateTime;
  t.HighPart = later.dwHighDateTime;
  t.QuadPart += 60ULL * 10'000'000ULL;
  later.dwLowDateTime = t.LowPart;
  later.dwHighDateTime = t.HighPart;
  check(h != INVALID_HANDLE_VALUE && ::SetFileTime(h, nullptr, nullptr, &later), "file time set");
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  const auto second = regularFileStamp(file);
  check(second && first && second->size == first->size && second->writeTimeNs - first->writeTimeNs >= 50'000'000'000LL,
        "a later write time changes the stamp");
  std::filesystem::remove_all(folder);
}

// Protected files and folders, owners and writers as Windows (here Wine)
// reports them, the system folder's tools, administrator rights, and a port
// held exclusively.
void checkSecurity() {
  auto& security = systemFileSecurity();
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  const std::filesystem::path folder =
      std::filesystem::path(temp) / pathFromUtf8("pyxa-защита-" + std::to_string(::GetCurrentProcessId()));
  const std::string own = currentUserSid();
  check(own.rfind("S-1-", 0) == 0, cat({"own account ", own}));
  const auto trusted = [&](const std::string& sid) {
    return sid == kSystemSid || sid == kAdministratorsSid || sid == own;
  };
  check(!security.protectFolder(folder, Protection::privateFolder), "protected folder created");
  check(!security.protectFolder(folder, Protection::readableFolder), "existing folder protected");
  std::error_code ec;
  PathSecurity facts = security.inspect(folder, ec);
  check(!ec && facts.exists && facts.folder && !facts.reparsePoint && trusted(facts.ownerSid),
        cat({"protected folder: owner ", facts.ownerSid}));
  for (const auto& writer : facts.writerSids) check(trusted(writer), cat({"protected folder writer ", writer}));

  const std::filesystem::path file = folder / "секрет.json";
  check(!security.writeFile(file, "один", Protection::secretFile), "secret file written");
  check(!security.writeFile(file, "два", Protection::secretFile), "secret file replaced");
  std::string text;
  check(!readFile(file, text) && text == "два", cat({"secret file reads ", text}));
  facts = security.inspect(file, ec);
  check(!ec && facts.exists && !facts.folder && trusted(facts.ownerSid), cat({"secret file: owner ", facts.ownerSid}));
  for (const auto& writer : facts.writerSids) check(trusted(writer), cat({"secret file writer ", writer}));
  check(!std::filesystem::exists(folder / "секрет.json.new"), "no temporary file left");
  check(!security.inspect(folder / "нет", ec).exists && !ec, "missing path");
  std::filesystem::remove_all(folder, ec);

  const std::string tool = pathToUtf8(systemToolPath("sc.exe"));
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  check(tool == pathToUtf8(std::filesystem::path(system) / "sc.exe"), cat({"sc.exe from System32: ", tool}));
  check(isAdministrator(), "administrator token");

  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor first(ioc), second(ioc);
  boost::system::error_code bec;
  first.open(asio::ip::tcp::v4());
  check(!holdPortExclusively(first), "exclusive port option");
  first.bind({asio::ip::address_v4::loopback(), 0}, bec);
  if (!bec) first.listen(asio::socket_base::max_listen_connections, bec);
  check(!bec, "first listener");
  second.open(asio::ip::tcp::v4());
  second.set_option(asio::socket_base::reuse_address(true));
  second.bind({asio::ip::address_v4::loopback(), first.local_endpoint().port()}, bec);
  check(bool(bec), "a second socket cannot bind a port held exclusively");
}

// A log whose rotation cannot move the file while another process holds it
// without delete sharing: the lines stay in the current file, the failure is
// said once, and the move happens at the first line after the holder ends.
void checkRotationWhileHeld() {
  const auto folder = std::filesystem::temp_directory_path() / L"pyxa-rotation-check";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  const auto file = folder / L"журнал.log";
  auto older = file;
  older += L".1";
  RotatingLog log(file, 16);
  auto text = [](const std::filesystem::path& f) {
    std::string t;
    (void)readFile(f, t);
    return t;
  };
  check(!log.append("0123456789abcdef\n").append, "rotation: first line");

  ProcessSpec spec;
  spec.program = *executablePath();
  spec.args = {"--hold", pathToUtf8(file)};
  spec.output = Output::discard;
  Process holder = Process::start(spec, ec);
  check(!ec, "rotation: holder started");
  auto marker = file;
  marker += L".held";
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) ::Sleep(50);
  check(std::filesystem::exists(marker), "rotation: holder has the file open");

  const RotatingLog::Outcome first = log.append("kept one\n");
  const RotatingLog::Outcome second = log.append("kept two\n");
  check(!first.append && !first.rotationFailure.empty(), cat({"rotation: first failure said: ", first.rotationFailure}));
  check(!second.append && second.rotationFailure.empty(), "rotation: second failure not said again");
  check(text(file) == "0123456789abcdef\nkept one\nkept two\n", cat({"rotation: lines kept: ", text(file)}));
  check(!std::filesystem::exists(older), "rotation: no older generation while held");

  holder.terminate(0);
  holder.wait();
  const RotatingLog::Outcome after = log.append("fresh\n");
  check(!after.append && after.rotationFailure.empty(), cat({"rotation after the holder: ", after.rotationFailure}));
  check(text(file) == "fresh\n", cat({"rotation: new file: ", text(file)}));
  check(text(older) == "0123456789abcdef\nkept one\nkept two\n", cat({"rotation: older file: ", text(older)}));
  std::filesystem::remove_all(folder, ec);
}

// The event source as the installer registers it, read back from the
// registry; an entry written under it is accepted (Wine keeps no event log,
// so its text cannot be read back here).
void checkEventSource() {
  const std::filesystem::path host = L"C:\\Program Files\\Pyxa\\Factory\\PyxaService.exe";
  check(!registerEventSource(host) && !registerEventSource(host), "event source registered (twice)");
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Pyxa Factory";
  wchar_t file[MAX_PATH] = {};
  DWORD size = sizeof file;
  DWORD type = 0;
  const LSTATUS fileRead = ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                                         RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, file, &size);
  check(fileRead == ERROR_SUCCESS && type == REG_EXPAND_SZ && std::wstring(file) == host.wstring(),
        cat({"EventMessageFile: ", utf8(file)}));
  DWORD types = 0;
  size = sizeof types;
  const LSTATUS typesRead =
      ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &types, &size);
  check(typesRead == ERROR_SUCCESS && types == 7, cat({"TypesSupported: ", std::to_string(types)}));
  reportEvent(EventType::error, "проверка платформы");
}

void checkLoad() {
  const auto before = cpuTimes();
  ::Sleep(200);
  const auto after = cpuTimes();
  check(before && after && before->total > 0 && before->idle <= before->total && after->total > before->total &&
            after->idle >= before->idle,
        "processor times");
  const MemoryFigures memory = memoryFigures();
  check(memory.totalBytes > 0 && memory.freeBytes > 0 && memory.freeBytes <= memory.totalBytes, "memory figures");
  std::thread worker([] {
    lowerThreadPriority();
    check(::GetThreadPriority(::GetCurrentThread()) == THREAD_PRIORITY_BELOW_NORMAL, "thread priority lowered");
  });
  worker.join();
  check(::GetThreadPriority(::GetCurrentThread()) == THREAD_PRIORITY_NORMAL, "other threads keep theirs");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]).starts_with(L"--")) return child(argc, argv);
  const auto self = executablePath();
  check(self.has_value(), "executablePath");

  const std::vector<std::string> args = {"two words", "", "quote\"d", "back\\\\", "end\\", "кириллица",
                                         "tab\there", "C:\\Program Files\\Pyxa\\"};
  ProcessSpec spec;
  spec.program = *self;
  spec.args = {"--echo"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  setEnv("PYXA_CHECK", std::string("old"));
  spec.env = {{"pyxa_check", "new value"}};  // names ignore case on Windows
  spec.workingDir = "C:\\windows";
  ProcessResult result;
  check(!run(spec, result), "start echo child");
  std::string expected;
  for (const auto& a : args) expected += cat({"[", a, "]"});
  expected += "|new value|C:\\windows\n";
  const std::string standardOutput = expected;
  expected += "to-stderr\n";
  check(result.exitCode == 0, "echo exit code");
  check(result.output == expected, cat({"echo output: ", result.output, " expected ", expected}));
  spec.output = Output::captureStdout;
  check(!run(spec, result) && result.output == standardOutput,
        cat({"standard output alone: ", result.output}));

  spec = {};
  spec.program = *self;
  spec.args = {"--exit", "7"};
  spec.output = Output::discard;
  check(!run(spec, result) && result.exitCode == 7, "exit code 7");

  spec.args = {"--sleep"};
  std::error_code ec;
  Process sleeper = Process::start(spec, ec);
  check(!ec, "start sleeper");
  int code = -1;
  std::thread waiter([&] { code = sleeper.wait(); });
  ::Sleep(200);
  sleeper.terminate(3);
  waiter.join();
  check(code == 3, cat({"terminated child reports the given code, got ", std::to_string(code)}));

  check(findOnPath("cmd.exe").has_value(), "cmd.exe on PATH");
  check(!findOnPath("pyxa-no-such-tool.exe").has_value(), "missing tool");
  spec.program = "pyxa-no-such-tool.exe";
  check(run(spec, result) == std::make_error_code(std::errc::no_such_file_or_directory), "missing tool start");
  check(!errorText(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())).empty(), "error text");

  check(diskFreeBytes("C:\\windows") > 0, "free bytes of C:");
  check(diskFreeBytes("Q:\\nowhere") == 0, "free bytes of a missing drive");

  spec = {};
  spec.program = *self;
  spec.args = {"--arguments", "кириллица ☃", "C:\\Папка\\файл.json"};
  spec.output = Output::captureStdout;
  const std::error_code started = run(spec, result);
  check(!started && result.output == "[--arguments][кириллица ☃][C:\\Папка\\файл.json]",
        cat({"programArguments: ", result.output, " ", started.message(), " exit ", std::to_string(result.exitCode)}));
  check(programDir() == self->parent_path(), "programDir");

  checkFiles();
  checkRotationWhileHeld();
  checkEventSource();
  checkLoad();
  checkKeepAlive();
  checkTrustedRoots();
  checkSecurity();

  writeStdout(cat({"Проверка платформы: ", failures == 0 ? "пройдена" : "НЕ пройдена", "\n"}));
  return failures == 0 ? 0 : 1;
}
