/*
 * Runs the local listener that workstations connect to. fromSettings turns the settings record
 * into options. start checks the TLS material through CertificateWatch unless plain HTTP is
 * allowed, opens the acceptor and spawns acceptLoop, which hands each accepted socket to
 * serveWorkstation with the context current at that moment. Impl holds the shared state and is
 * kept alive by the accept loop's own shared_ptr; the DoorLink it shares with connections carries
 * the handler, which stop clears.
 */
#include "pyxa-node/door/entry_door.hpp"

#include "common/settings.hpp"
#include "platform/loop.hpp"
#include "platform/platform.hpp"
#include "pyxa-node/config.hpp"
#include "pyxa-node/door/certificate.hpp"
#include "pyxa-node/door/session.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/runtime_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace pyxa::node {

EntryDoorOptions EntryDoorOptions::fromSettings(const NodeSettings& settings) {
  EntryDoorOptions o;
  o.listenHost = settings.text("localListenHost");
  // A missing port setting gives DEFAULT_LOCAL_HTTP_PORT.
  o.port = static_cast<int>(settings.integer("localHttpPort", DEFAULT_LOCAL_HTTP_PORT));
  o.insecureHttp = settings.isTrue("localAllowInsecureHttp");
  // An empty setting stays an empty path, meaning none; any other value is resolved through
  // resolvePath.
  auto path = [&](std::string_view key) -> fs::path {
    const std::string text = settings.text(key);
    return text.empty() ? fs::path() : settings.resolvePath(platform::pathFromUtf8(text));
  };
  o.pfxPath = path("localTls.pfxPath");
  o.keyPath = path("localTls.keyPath");
  o.certPath = path("localTls.certPath");
  o.caPath = path("localTls.caPath");
  o.pfxPassphrase = settings.text("localTls.pfxPassphrase");
  o.warnBeforeDays = 30;
  // Only a number other than 0 replaces the default of 30; a missing or non-numeric value keeps
  // it.
  if (const std::optional<double> days = pyxa::settings::numberOf(settings.find("localTls.warnBeforeDays")); days && *days != 0)
    o.warnBeforeDays = *days;
  return o;
}

// ---- EntryDoor ---------------------------------------------------------------

struct EntryDoor::Impl {
  asio::io_context& io;
  EntryDoorOptions options;
  std::shared_ptr<Logger> log;
  std::shared_ptr<RuntimeState> state;
  std::shared_ptr<DoorLink> link;  // shared with the workstation connections
  std::shared_ptr<CertificateWatch> certificate;  // the TLS context and its watch
  std::unique_ptr<tcp::acceptor> acceptor;
  std::string listenHost;
  bool stopped = false;

  // link and certificate are built from the member options, which is declared before them and so
  // already initialised; by then the parameter o has been moved from.
  Impl(asio::io_context& io_, EntryDoorOptions o, std::shared_ptr<Logger> l, std::shared_ptr<RuntimeState> s,
       EntryDoorHandler& h)
      : io(io_),
        options(std::move(o)),
        log(std::move(l)),
        state(std::move(s)),
        link(std::make_shared<DoorLink>(
            DoorLink{&h, options.listenHost, options.port, options.insecureHttp, log, options.outputStall,
                     options.keepAliveIdle, options.answerBacklogBytes, options.doorBacklogBytes})),
        certificate(std::make_shared<CertificateWatch>(io, options, log, state)) {}

  asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self);  // `self` keeps the door alive
};

asio::awaitable<void> EntryDoor::Impl::acceptLoop([[maybe_unused]] std::shared_ptr<Impl> self) {
  asio::steady_timer pause(io);
  // stop sets stopped and closes the acceptor, which ends the pending accept with
  // operation_aborted.
  while (!stopped && acceptor) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // Checked before the error, so a socket accepted just as stop ran is dropped, not served.
    if (stopped) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Logged at most once a minute through the shared fault log, with the pause below between
      // attempts.
      link->faults.noteAccept(*log, ec);
      // Out of descriptors and the like: wait a little instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Failures of the option and endpoint calls are ignored; ignored is overwritten by
    // remote_endpoint, so the check below reflects only that call and shows an unknown peer as ?.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    // The context is read per connection, so a reload affects only connections accepted after it;
    // plain HTTP passes a null context.
    serveWorkstation(link, std::move(socket), options.insecureHttp ? nullptr : certificate->context(),
                     ignored ? std::string("?") : peer.address().to_string());
  }
}

EntryDoor::EntryDoor(asio::io_context& io, EntryDoorOptions options, std::shared_ptr<Logger> log,
                     std::shared_ptr<RuntimeState> state, EntryDoorHandler& handler)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(log), std::move(state), handler)) {}

// Stopping here ends the accept loop and the watch, even though Impl may outlive the door through
// the loop's reference.
EntryDoor::~EntryDoor() { stop(); }

void EntryDoor::start() {
  Impl& d = *impl_;
  d.stopped = false;
  // An empty listen host means 127.0.0.1.
  d.listenHost = d.options.listenHost.empty() ? "127.0.0.1" : d.options.listenHost;
  if (d.options.insecureHttp) {
    if (d.state) {
      d.state->localInsecureHttp = true;
      d.state->localTlsExpiresAt.reset();
    }
    d.log->error(
        "ВНИМАНИЕ: Pyxa Node запущен с НЕЗАЩИЩЁННЫМ HTTP для рабочих мест — разрешено только явным решением "
        "предприятия");
  } else {
    // Loaded before the port is opened, so missing, unreadable or expired material fails start
    // without ever listening.
    d.certificate->load();
  }
  if (d.listenHost == "0.0.0.0" || d.listenHost == "::")
    d.log->error("ВНИМАНИЕ: Pyxa Node явно настроен слушать все сетевые интерфейсы (" + d.listenHost + ")");

  const std::string where = d.listenHost + ":" + std::to_string(d.options.port);
  boost::system::error_code ec;
  tcp::resolver resolver(d.io);
  // A passive, numeric-service resolve; only the first resolved endpoint is used.
  auto results = resolver.resolve(d.listenHost, std::to_string(d.options.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    throw std::runtime_error("входная дверь не открылась на " + where + " — " +
                             (ec ? ec.message() : std::string("адрес не найден")));
  const tcp::endpoint endpoint = results.begin()->endpoint();
  auto acceptor = std::make_unique<tcp::acceptor>(d.io);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) ec = platform::holdPortExclusively(*acceptor);
  if (!ec) {
    // For :: the socket is made dual-stack so it accepts IPv4 too; a failure there is dropped by
    // the clear below and does not stop the bind.
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified())
      acceptor->set_option(asio::ip::v6_only(false), ec);
    ec.clear();
    acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec)
    throw std::runtime_error("входная дверь не открылась на " + where + " — " +
                             (ec == asio::error::address_in_use ? "порт уже занят другой программой" : ec.message()));
  d.acceptor = std::move(acceptor);
  d.log->log("Pyxa Node: слушает рабочие места: " + std::string(d.options.insecureHttp ? "http://" : "https://") +
             d.listenHost + ":" + std::to_string(d.acceptor->local_endpoint(ec).port()));
  asio::co_spawn(d.io, d.acceptLoop(impl_), logEscaped(d.log, std::string(DOOR_FAULT)));

  if (!d.options.insecureHttp) d.certificate->watch();
}

void EntryDoor::stop() {
  Impl& d = *impl_;
  d.stopped = true;
  // link is shared with open connections, so they see the cleared handler too.
  d.link->handler = nullptr;
  if (d.acceptor) {
    boost::system::error_code ec;
    d.acceptor->close(ec);
  }
  d.certificate->stop();
}

int EntryDoor::boundPort() const {
  boost::system::error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

bool EntryDoor::reloadTlsContext() {
  // False before start and for plain HTTP, without reading the files.
  if (!impl_->acceptor || impl_->options.insecureHttp) return false;
  return impl_->certificate->reload();
}

// Also runs for plain HTTP or before start; with no TLS settings it logs the resulting error.
void EntryDoor::checkCertificateNow() { impl_->certificate->dailyCheck(); }

}  // namespace pyxa::node
