// Stop requests, TCP keep-alive and trusted roots on Windows.
#include "platform/loop.hpp"

#include <boost/asio/post.hpp>

#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace pyxa::platform {

// ---- Stop requests ----
// The console's handler runs on a thread of its own: it posts the stop to
// the loop. For the console's closing and the shutdown the system ends the
// process as soon as the handler returns, so the handler waits (within the
// five seconds the system allows) until the StopRequests goes, which is
// after the loop's run has ended.

namespace {

struct Watch {
  boost::asio::io_context* ioc = nullptr;
  std::function<void()> onStop;
  std::atomic<bool> requested{false};
  std::mutex mutex;
  std::condition_variable ended;
  bool gone = false;
};

std::mutex g_mutex;
std::shared_ptr<Watch> g_watch;  // the one StopRequests of the process

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event == CTRL_LOGOFF_EVENT) return TRUE;  // a user's log-off, not this process's end
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(g_mutex);
    watch = g_watch;
  }
  if (!watch) return FALSE;  // the system's default: the process ends
  if (!watch->requested.exchange(true)) boost::asio::post(*watch->ioc, [watch] { watch->onStop(); });
  if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    std::unique_lock lock(watch->mutex);
    watch->ended.wait_for(lock, std::chrono::milliseconds(4500), [&] { return watch->gone; });
  }
  return TRUE;
}

}  // namespace

struct StopRequests::State {
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
};

StopRequests::StopRequests(boost::asio::io_context& ioc, std::function<void()> onStop)
    : state_(std::make_unique<State>()) {
  state_->watch->ioc = &ioc;
  state_->watch->onStop = std::move(onStop);
  {
    std::lock_guard lock(g_mutex);
    g_watch = state_->watch;
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopRequests::~StopRequests() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  {
    std::lock_guard lock(g_mutex);
    if (g_watch == state_->watch) g_watch.reset();
  }
  Watch& watch = *state_->watch;
  std::lock_guard lock(watch.mutex);
  watch.gone = true;
  watch.ended.notify_all();
}

// ---- TCP keep-alive ----

std::error_code enableTcpKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                                   std::chrono::seconds interval, int) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
  values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0)
    return std::error_code(::WSAGetLastError(), std::system_category());
  return {};
}

std::error_code setTcpUserTimeout(boost::asio::ip::tcp::socket&, std::chrono::milliseconds) { return {}; }

// ---- Listening ports ----

std::error_code holdPortExclusively(boost::asio::ip::tcp::acceptor& acceptor) {
  const BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return std::error_code(::WSAGetLastError(), std::system_category());
  return {};
}

// ---- Trusted roots ----

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Appends the certificates of one system store that OpenSSL can read.
void readStore(HCERTSTORE store, std::vector<X509Ptr>& out) {
  if (!store) return;
  for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(store, c)) != nullptr;) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) out.emplace_back(cert);
  }
  ::CertCloseStore(store, 0);
}

const std::vector<X509Ptr>& systemRoots() {
  static const std::vector<X509Ptr> roots = [] {
    std::vector<X509Ptr> out;
    readStore(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                              CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
                              L"ROOT"),
              out);
    readStore(::CertOpenSystemStoreW(0, L"ROOT"), out);
    ERR_clear_error();  // what d2i_X509 could not read must not show up in a later TLS error
    return out;
  }();
  return roots;
}

}  // namespace

bool addSystemRootCertificates(x509_store_st* store) {
  const auto& roots = systemRoots();
  // A certificate found in both stores is added once; OpenSSL takes the second as present.
  for (const auto& cert : roots) X509_STORE_add_cert(store, cert.get());
  return !roots.empty();
}

}  // namespace pyxa::platform
