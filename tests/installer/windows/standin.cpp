// A Windows stand-in for what Wine lacks, copied under the name of the tool
// it replaces: powershell.exe and the browser (msedge.exe). It appends its
// arguments, each ended by \x1f, as one line to %PYXA_STANDIN_LOG%\<own
// name>.log, and does what the installer's scripts ask of PowerShell on a
// machine where the installer holds administrator rights:
// - the administrator test prints "True";
// - the certificate script makes what its cmdlets make: a self-signed RSA
//   2048 / SHA-256 certificate "CN=Pyxa Local" for 127.0.0.1 and localhost,
//   valid five years, written with its key as PKCS#12 protected by
//   PYXA_CERT_PASS to PYXA_CERT_PFX and alone (DER) to PYXA_CERT_CER, and
//   added to the machine's trusted root store; a failing step ends it with
//   its message on the error output and exit code 1, as the script's
//   $ErrorActionPreference='Stop' would;
// - the shortcut script and anything else end with exit code 0.
// Under two more names it serves the Wine run's checks: pyxa-load-check.exe
// loads a DLL from its own folder, pyxa-sddl.exe prints a path's security
// descriptor.
#include <windows.h>
#include <wincrypt.h>
#include <aclapi.h>
#include <sddl.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void write(DWORD stream, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::wstring env(const wchar_t* name) {
  wchar_t value[4096] = {};
  const DWORD n = ::GetEnvironmentVariableW(name, value, 4096);
  if (n == 0 || n >= 4096) throw std::runtime_error(utf8(name) + " is not set");
  return value;
}

void writeFile(const std::wstring& path, const unsigned char* data, int size) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write " + utf8(path.c_str()));
  DWORD written = 0;
  const bool ok = ::WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr) && written == DWORD(size);
  ::CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot write " + utf8(path.c_str()));
}

void check(bool ok, const char* step) {
  if (!ok) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error(std::string(step) + ": " + reason);
  }
}

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

void makeCertificate() {
  const std::wstring pfxPath = env(L"PYXA_CERT_PFX"), cerPath = env(L"PYXA_CERT_CER");
  const std::string pass = utf8(env(L"PYXA_CERT_PASS").c_str());

  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(2048));
  check(key != nullptr, "New-SelfSignedCertificate");
  Owned<X509, X509_free> cert(X509_new());
  check(cert && X509_set_version(cert.get(), 2), "New-SelfSignedCertificate");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "New-SelfSignedCertificate");
  serial[0] &= 0x7F;
  Owned<BIGNUM, BN_free> number(BN_bin2bn(serial, sizeof serial, nullptr));
  check(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())), "New-SelfSignedCertificate");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Pyxa Local"),
                                   -1, -1, 0) == 1,
        "New-SelfSignedCertificate");
  check(X509_set_issuer_name(cert.get(), name) == 1, "New-SelfSignedCertificate");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 5L * 365 * 24 * 3600 + 24 * 3600);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "New-SelfSignedCertificate");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> san(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
  check(san && X509_add_ext(cert.get(), san.get(), -1) == 1, "New-SelfSignedCertificate");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "New-SelfSignedCertificate");

  Owned<PKCS12, PKCS12_free> p12(
      PKCS12_create(pass.c_str(), "Pyxa Local", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
  check(p12 != nullptr, "Export-PfxCertificate");
  unsigned char* der = nullptr;
  int size = i2d_PKCS12(p12.get(), &der);
  check(size > 0, "Export-PfxCertificate");
  writeFile(pfxPath, der, size);
  OPENSSL_free(der);

  der = nullptr;
  size = i2d_X509(cert.get(), &der);
  check(size > 0, "Export-Certificate");
  writeFile(cerPath, der, size);

  HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  const bool added = root && ::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, static_cast<DWORD>(size),
                                                                CERT_STORE_ADD_NEW, nullptr);
  const DWORD error = ::GetLastError();
  if (root) ::CertCloseStore(root, 0);
  OPENSSL_free(der);
  if (!added) throw std::runtime_error("Import-Certificate: error " + std::to_string(error));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const wchar_t* name = std::wcsrchr(self, L'\\');
  name = name ? name + 1 : self;

  std::string line;
  std::wstring all;
  for (int i = 1; i < argc; ++i) {
    line += utf8(argv[i]) + "\x1f";
    all += argv[i];
    all += L' ';
  }
  line += "\n";
  wchar_t logDir[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"PYXA_STANDIN_LOG", logDir, MAX_PATH) > 0) {
    const std::wstring log = std::wstring(logDir) + L"\\" + name + L".log";
    HANDLE h = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      ::CloseHandle(h);
    }
  }

  // As pyxa-load-check.exe: loads the DLL named by its argument from its own
  // folder, as a program without a restricted search would find it there;
  // exit code 0 when it was loaded.
  if (_wcsicmp(name, L"pyxa-load-check.exe") == 0)
    return argc > 1 && ::LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR) ? 0 : 1;
  // As pyxa-sddl.exe: prints the owner and access list of the path its
  // argument names, as SDDL text (what the system keeps for it).
  if (_wcsicmp(name, L"pyxa-sddl.exe") == 0) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    wchar_t* text = nullptr;
    if (argc < 2 || ::GetNamedSecurityInfoW(argv[1], SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                            nullptr, nullptr, &sd) != ERROR_SUCCESS ||
        !::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr))
      return 1;
    write(STD_OUTPUT_HANDLE, utf8(text) + "\r\n");
    ::LocalFree(text);
    ::LocalFree(sd);
    return 0;
  }
  if (_wcsicmp(name, L"powershell.exe") != 0) return 0;
  if (all.find(L"IsInRole") != std::wstring::npos) write(STD_OUTPUT_HANDLE, "True\r\n");
  if (all.find(L"New-SelfSignedCertificate") != std::wstring::npos) {
    try {
      makeCertificate();
    } catch (const std::exception& e) {
      write(STD_ERROR_HANDLE, std::string(e.what()) + "\r\n");
      return 1;
    }
  }
  return 0;
}
