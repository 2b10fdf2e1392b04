/*
 * Serves the shift API and the page's files over HTTPS, or plain HTTP when allowed.
 * ShiftServer::start builds the database pool, ShiftAuth and ShiftApp, loads TLS material unless
 * insecure HTTP is allowed, binds the acceptor and spawns acceptLoop. Each accepted socket runs in
 * its own runConnection coroutine, which registers a Connection in Impl's list and passes the
 * socket to serveTls or servePlain with a Listener holding the app and the shared stopping flag.
 * ShiftApp::handle reads the JSON body, tries the login, logout, list and action routes, then
 * static files, then answers 404. stop sets the stopping flag, closes the acceptor and idle
 * connections, and waits on the drained timer until the list is empty and the accept loop has
 * ended; only then does it end the pool and the password checker.
 */
#include "pyxa-shift/server.hpp"

#include "common/ascii.hpp"
#include "common/escaped.hpp"
#include "common/settings.hpp"
#include "common/tls_server_context.hpp"
#include "common/utf8.hpp"
#include "pg/values.hpp"
#include "platform/loop.hpp"
#include "platform/platform.hpp"
#include "pyxa-shift/body_reader.hpp"
#include "pyxa-shift/config.hpp"
#include "pyxa-shift/connection.hpp"
#include "pyxa-shift/queue.hpp"
#include "pyxa-shift/static_files.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>

namespace asio = boost::asio;
namespace json = boost::json;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace pyxa::shift {

namespace {

// Completion token for this file's awaits: the error code comes back as the first tuple element
// instead of being thrown, so a failed accept or a cancelled drained wait returns normally.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Queries for the three list routes, run by list with no parameters; only kMarks caps its rows, at
// 5000.
constexpr const char* kTasks =
    "SELECT task_id, task_number, task_date, shift_no, stage, status, comment, lines FROM shift_tasks "
    "ORDER BY task_date ASC NULLS LAST, source_order ASC NULLS LAST";
constexpr const char* kMarks =
    "SELECT row_uid, version, mark_id, project, order_no, shifr, dp, mark, name, qty, unit_weight_kg, status, area, "
    "tech_operations, updated_at FROM shift_marks "
    "ORDER BY project ASC NULLS LAST, shifr ASC NULLS LAST, mark ASC NULLS LAST LIMIT 5000";
constexpr const char* kOperations =
    "SELECT row_uid, operation_code, operation_name, description, equipment FROM shift_operations "
    "ORDER BY sort_order ASC NULLS LAST, operation_name ASC NULLS LAST";

// Start error for when HTTPS is in force but there is neither a PFX path nor both PEM paths;
// raised by makeTlsContext.
constexpr const char* kMissingTls =
    "Pyxa Shift: HTTPS включён по умолчанию, но не заданы tls.pfxPath либо tls.keyPath/tls.certPath";

// One message is one line: line breaks inside it (libpq's messages carry a
// second line and tabs) become single blanks.
void writeLine(void (*write)(std::string_view), const std::string& line) {
  std::string text;
  text.reserve(line.size() + 1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\n' && line[i] != '\r') {
      text += line[i];
      continue;
    }
    // A break swallows every CR, LF, tab and blank after it, and blanks already written before it
    // are trimmed, so "err  \n\tdetail\n" becomes "err detail"; a break at the very end adds no
    // blank.
    while (i + 1 < line.size() && (line[i + 1] == '\n' || line[i + 1] == '\r' || line[i + 1] == '\t' ||
                                   line[i + 1] == ' '))
      ++i;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (i + 1 < line.size()) text += ' ';
  }
  // This newline is the only line break in the output, and write is called once per message.
  text += '\n';
  write(text);
}

// The body is taken as text that is already serialized; an empty body is allowed because list
// fills it in afterwards.
AppReply jsonReply(int status, std::string body) {
  AppReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// Every API error body has the shape {"error": message}.
AppReply errorReply(int status, const char* message) {
  json::object body{{"error", message}};
  return jsonReply(status, json::serialize(body));
}

// A member of the body when the body is an object; missing otherwise.
std::optional<json::value> member(const json::value* body, std::string_view name) {
  // A null body (none, or not read as JSON) and a non-object body both give nullopt, so handlers
  // treat them as missing fields; a found member is returned as a copy.
  if (!body || !body->is_object()) return std::nullopt;
  if (const json::value* v = body->get_object().if_contains(name)) return *v;
  return std::nullopt;
}

// The token of an "Authorization: Bearer <token>" header, or "".
std::string bearerToken(std::string_view header) {
  constexpr std::string_view prefix = "Bearer ";
  // The prefix match is exact and case-sensitive: "bearer x" or "Bearer" alone give "", and so
  // does "Bearer " with nothing after it; callers treat "" as not signed in.
  if (header.substr(0, prefix.size()) != prefix) return {};
  return std::string(header.substr(prefix.size()));
}

// Reads one TLS file whole; a read error becomes a StartError naming the setting, the path as
// UTF-8 and the system's error text.
std::string readWholeFile(const std::string& setting, const std::filesystem::path& file) {
  std::string data;
  if (const std::error_code ec = platform::readFile(file, data))
    throw StartError("Pyxa Shift: не удалось прочитать " + setting + " (" + platform::pathToUtf8(file) +
                     "): " + platform::errorText(ec));
  return data;
}

// The start error for a fault of the TLS material, named by its setting.
std::string tlsFaultText(const tls::MaterialError& e, bool pfx) {
  using tls::MaterialFault;
  std::string what;
  // The wording depends on the fault and, for a key mismatch or a certificate fault, on whether a
  // PFX file was used, since then only tls.pfxPath is involved; the library's reason is appended.
  switch (e.fault()) {
    case MaterialFault::pfxUnreadable: what = "файл tls.pfxPath не читается как PKCS#12"; break;
    case MaterialFault::pfxLocked:
    case MaterialFault::pfxUnsupported: what = "не удалось открыть tls.pfxPath"; break;
    case MaterialFault::keyUnreadable: what = "не удалось загрузить tls.keyPath"; break;
    case MaterialFault::caUnreadable: what = "не удалось загрузить tls.caPath"; break;
    case MaterialFault::keyMismatch:
      what = pfx ? "в tls.pfxPath нет пригодного ключа и сертификата" : "ключ tls.keyPath не подходит к сертификату";
      break;
    case MaterialFault::pfxIncomplete:
    case MaterialFault::certUnreadable:
    case MaterialFault::refused:
    case MaterialFault::chainRefused:
      what = pfx ? "в tls.pfxPath нет пригодного ключа и сертификата" : "не удалось загрузить tls.certPath";
      break;
  }
  return "Pyxa Shift: " + what + ": " + e.reason();
}

// The listener's TLS context from a PFX file or PEM key and certificate.
std::shared_ptr<ssl::context> makeTlsContext(const TlsFiles& files, const std::filesystem::path& configFile) {
  // A PFX path alone is enough; without one, both PEM paths are needed or the start fails.
  if (files.pfxPath.empty() && (files.keyPath.empty() || files.certPath.empty())) throw StartError(kMissingTls);

  tls::ServerMaterial material;
  // A PFX path wins, and the PEM paths are then not read. Each path goes through resolvePath
  // together with the config file's path.
  if (!files.pfxPath.empty()) {
    material.pfx = readWholeFile("tls.pfxPath", resolvePath(configFile, files.pfxPath));
    material.passphrase = files.pfxPassphrase;
  } else {
    material.certPem = readWholeFile("tls.certPath", resolvePath(configFile, files.certPath));
    material.keyPem = readWholeFile("tls.keyPath", resolvePath(configFile, files.keyPath));
  }
  // The CA file is optional and is read in either mode.
  if (!files.caPath.empty()) material.caPem = readWholeFile("tls.caPath", resolvePath(configFile, files.caPath));
  try {
    return tls::makeServerContext(material);
  } catch (const tls::MaterialError& e) {
    // Material that was read but is rejected becomes a StartError; whether a PFX was used picks
    // the wording.
    throw StartError(tlsFaultText(e, material.pfx.has_value()));
  }
}


}  // namespace

// The generic 500 reply; callers log the cause, and it is never sent to the client.
AppReply internalError() { return errorReply(500, "Внутренняя ошибка"); }

// Each line is flattened by writeLine before it reaches stdout or stderr.
Console Console::standard() {
  return Console{[](const std::string& line) { writeLine(platform::writeStdout, line); },
                 [](const std::string& line) { writeLine(platform::writeStderr, line); }};
}

// --- the request handler ---

ShiftApp::ShiftApp(std::shared_ptr<pg::Pool> pool, ShiftAuth& auth, std::filesystem::path publicDir, Console console)
    : pool_(std::move(pool)), auth_(auth), publicDir_(std::move(publicDir)), console_(std::move(console)) {}

// Handlers and coroutine arguments are named values owned by the caller's
// frame: temporaries inside a co_await expression are not safe with GCC 12.
template <class Handler>
asio::awaitable<AppReply> ShiftApp::route(Handler& handler) {
  // failure collects the text from either catch, so both kinds share one log line and one 500.
  // Exceptions not derived from std::exception are not caught here.
  std::string failure;
  try {
    co_return co_await handler();
  } catch (const pg::Error& e) {
    // A text holding a NUL cannot be stored as sent: bad input, not a fault.
    if (e.code == "22021") co_return errorReply(400, "Некорректный запрос");
    failure = e.logText();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  console_.err("Pyxa Shift: ошибка метода — " + failure);
  co_return internalError();
}

// The SQL is copied into a string and the empty parameter set is named, so both live in the
// coroutine frame across the query await.
asio::awaitable<AppReply> ShiftApp::list(const char* sql) {
  auto handler = [this, sql]() -> asio::awaitable<AppReply> {
    const std::string text = sql;
    const pg::Params none;
    pg::Result rows = co_await pool_->query(text, none);
    AppReply reply = jsonReply(200, {});
    // A capacity hint only, rows() times 256 bytes; appendRows can grow the body beyond it.
    reply.body.reserve(static_cast<std::size_t>(rows.rows()) * 256);
    pg::appendRows(reply.body, rows);
    co_return reply;
  };
  co_return co_await route(handler);
}

// Login and password go to ShiftAuth::login as optional JSON values, present or not, with the
// client address. Failure answers 401 with the body the result supplies; success answers 200 with
// the token and the session's action names.
asio::awaitable<AppReply> ShiftApp::login(const AppRequest& request, const json::value* body) {
  auto handler = [this, &request, body]() -> asio::awaitable<AppReply> {
    const auto loginName = member(body, "login");
    const auto password = member(body, "password");
    LoginResult result = co_await auth_.login(request.remoteAddress, loginName, password);
    if (!result.ok) co_return jsonReply(401, json::serialize(result.failureBody()));
    json::object reply{{"success", true}, {"token", result.token}, {"actions", result.actions}};
    co_return jsonReply(200, json::serialize(reply));
  };
  co_return co_await route(handler);
}

// The guards run before route and outside it: a missing or dead token answers 401, and a session
// without typeName answers 403, both before the database is touched.
asio::awaitable<AppReply> ShiftApp::action(const AppRequest& request, const json::value* body, const char* typeName) {
  const std::string type = typeName;
  // Session guard, then action guard; the session is copied before any wait.
  std::string token = bearerToken(request.authorization);
  // The pointer is used only before the first await; everything after works on the copy.
  const Session* live = token.empty() ? nullptr : auth_.checkSession(token);
  if (!live) co_return errorReply(401, "Не выполнен вход");
  Session session = *live;
  if (std::find(session.actions.begin(), session.actions.end(), type) == session.actions.end())
    co_return errorReply(403, "Нет права на это действие");

  // type and session are captured by reference; they live in this coroutine's frame, which stays
  // suspended until route returns.
  auto handler = [this, body, &type, &session]() -> asio::awaitable<AppReply> {
    // objectRef, localTime and eventUid are copied as given, each possibly missing; the payload
    // gets only the fields of its event type, each copied only when present.
    QueueEvent event;
    event.userId = session.userId;
    event.eventType = type;
    event.objectRef = member(body, "objectRef");
    event.localTime = member(body, "localTime");
    event.eventUid = member(body, "eventUid");
    json::object payload;
    auto copy = [&](const char* name) {
      if (auto v = member(body, name)) payload[name] = *v;
    };
    if (type == "accept") {
      copy("qty");
      copy("stage");
      copy("version");
    } else if (type == "operation") {
      copy("code");
      auto completed = member(body, "completed");
      // completed is true unless the body holds the boolean false: missing gives true, the string
      // "false" gives true, false gives false.
      payload["completed"] = !(completed && completed->is_bool() && !completed->get_bool());
      copy("version");
    } else {
      copy("note");
      copy("version");
    }
    event.payload = json::value(std::move(payload));
    // The reply echoes the eventUid that pushEvent reports.
    PushResult pushed = co_await pushEvent(*pool_, event);
    json::object reply{{"success", true}, {"eventUid", pushed.eventUid}};
    co_return jsonReply(200, json::serialize(reply));
  };
  co_return co_await route(handler);
}

asio::awaitable<AppReply> ShiftApp::handle(const AppRequest& request) {
  // 1. The JSON body reader, for every request.
  BodyOutcome read = readJsonBody(request.contentType, request.contentEncoding, request.body);
  // Body reading runs first for every request, static ones included: a malformed body answers 400
  // before any routing, and a reader failure is logged and answered 500.
  if (read.kind == BodyOutcome::Kind::malformed) co_return errorReply(400, "Некорректный запрос");
  if (read.kind == BodyOutcome::Kind::failed) {
    console_.err("Pyxa Shift: необработанная ошибка — " + read.error);
    co_return internalError();
  }
  // Any other outcome leaves body null, which member treats as every field missing.
  const json::value* body = read.kind == BodyOutcome::Kind::ok ? &read.body : nullptr;

  // 2. API routes: any letter case, at most one trailing slash.
  std::string path = lowerAscii(std::string_view(request.target).substr(0, request.target.find('?')));
  // Only one slash goes: "/API/Tasks/?x=1" becomes "/api/tasks", but "/api/tasks//" stays
  // "/api/tasks/" and matches no route.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string& method = request.method;
  // HEAD counts as GET, so a HEAD on a list route runs the same query.
  bool get = method == "GET" || method == "HEAD";
  if (method == "POST" && path == "/api/login") co_return co_await login(request, body);
  if (method == "POST" && path == "/api/logout") {
    std::string token = bearerToken(request.authorization);
    // Logout answers 200 whether or not a token was sent and whether or not it was live.
    if (!token.empty()) auth_.logout(token);
    co_return jsonReply(200, "{\"success\":true}");
  }
  if (get && (path == "/api/tasks" || path == "/api/marks" || path == "/api/operations")) {
    std::string token = bearerToken(request.authorization);
    // Lists need only a live session, not any action right.
    if (token.empty() || !auth_.checkSession(token)) co_return errorReply(401, "Не выполнен вход");
    co_return co_await list(path == "/api/tasks" ? kTasks : path == "/api/marks" ? kMarks : kOperations);
  }
  if (method == "POST" && path == "/api/accept") co_return co_await action(request, body, "accept");
  if (method == "POST" && path == "/api/operation") co_return co_await action(request, body, "operation");
  if (method == "POST" && path == "/api/defect") co_return co_await action(request, body, "defect");

  // 3. Static files.
  StaticReply file = serveStatic(publicDir_, {request.method, request.target, request.ifNoneMatch,
                                              request.ifModifiedSince});
  // serveStatic gets the raw target, not the lowered path, so file names keep their case; an
  // unhandled reply falls through to 404.
  if (file.handled) co_return AppReply{file.status, std::move(file.headers), std::move(file.body)};

  // 4. Nothing answered.
  AppReply notFound;
  notFound.status = 404;
  notFound.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  // The 404 text shows the method and the lowered path without its query.
  notFound.body = "Не найдено: " + utf8::text(method) + " " + utf8::text(path);
  co_return notFound;
}

// --- the listener ---

struct ShiftServer::Impl {
  // failures logs through the console's error function; the acceptor is opened later, in start,
  // and only stop waits on drained.
  Impl(asio::io_context& io, Console con)
      : io(io), console(std::move(con)), failures(console.err), acceptor(io), drained(io) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> runConnection(tcp::socket socket);
  // Called when a connection leaves and when the accept loop ends; it wakes stop only when no
  // connection is left, and stop rechecks both conditions itself.
  void connectionEnded() {
    if (connections.empty()) drained.cancel();
  }
  // The completion handler of the service's coroutines: what escapes one is logged.
  auto escaped() const {
    return reportEscaped([err = console.err](const std::string& what) { err("Pyxa Shift: необработанная ошибка — " + what); });
  }

  asio::io_context& io;
  Console console;
  PeerLog failures;  // failed handshakes, reads and accepts
  PasswordChecker checker;
  std::shared_ptr<pg::Pool> pool;
  std::unique_ptr<ShiftAuth> auth;
  std::unique_ptr<ShiftApp> app;
  std::shared_ptr<ssl::context> tls;  // null for plain HTTP
  tcp::acceptor acceptor;
  asio::steady_timer drained;  // cancelled when the last connection ends during stop
  // Each entry points at a Connection in a runConnection frame; it is added on entry and removed
  // by that frame's Unregister on any exit.
  std::list<Connection*> connections;  // loop only
  // stopping is shared by reference with every Listener; acceptEnded tells stop that no more
  // connections will be created.
  bool stopping = false;
  bool acceptEnded = false;
};

asio::awaitable<void> ShiftServer::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asTuple);
    // Once stop closes the acceptor, the pending accept completes and the loop ends, whatever its
    // error code.
    if (stopping || !acceptor.is_open()) break;
    if (ec) {
      failures.failed({}, "не удалось принять соединение", ec);
      // Out of descriptors and the like: pause briefly instead of spinning.
      asio::steady_timer pause(io, std::chrono::milliseconds(50));
      co_await pause.async_wait(asTuple);
      continue;
    }
    // Each connection runs detached on the io_context; what escapes it is logged through
    // escaped().
    asio::co_spawn(io, runConnection(std::move(socket)), escaped());
  }
  // acceptEnded is set before connectionEnded, so if no connection is open stop wakes and finds
  // both conditions met.
  acceptEnded = true;
  connectionEnded();
}

asio::awaitable<void> ShiftServer::Impl::runConnection(tcp::socket socket) {
  boost::system::error_code ec;
  // A failed endpoint lookup only changes the logged address; turning off Nagle may fail silently.
  auto endpoint = socket.remote_endpoint(ec);
  std::string remote = ec ? "unknown" : endpoint.address().to_string();
  socket.set_option(tcp::no_delay(true), ec);

  Connection state;
  connections.push_back(&state);
  // Destructor-based, so the Connection leaves the list and stop can wake even when serving
  // throws.
  struct Unregister {
    Impl* impl;
    Connection* state;
    ~Unregister() {
      impl->connections.remove(state);
      impl->connectionEnded();
    }
  } unregister{this, &state};

  // The Listener holds references to the app, console, stopping flag and failure log, all owned by
  // Impl.
  const Listener listener{*app, console, stopping, failures};
  if (tls) {
    co_await serveTls(std::move(socket), *tls, state, remote, listener);
  } else {
    co_await servePlain(std::move(socket), state, remote, listener);
  }
}

std::unique_ptr<ShiftServer> ShiftServer::start(asio::io_context& io, ShiftSettings settings,
                                                const std::filesystem::path& configFile, Console console,
                                                std::filesystem::path publicDir) {
  auto impl = std::make_unique<Impl>(io, console);

  // 1. Pool, sign-in object, request handler.
  LogFn err = console.err;
  // The pool's callback logs only idle-connection failures, and only when the console has an error
  // function; other events are ignored.
  impl->pool = std::make_shared<pg::Pool>(io.get_executor(), settings.pool,
                                          [err](pg::PoolEvent event, const std::string& message) {
                                            if (event == pg::PoolEvent::idleFailed && err)
                                              err("Pyxa Shift: соединение с базой данных закрыто — " + message);
                                          });
  impl->auth = std::make_unique<ShiftAuth>(impl->pool, settings.lock, console.err, impl->checker);
  // An empty publicDir means the public folder next to the program.
  if (publicDir.empty()) publicDir = platform::programDir() / "public";
  impl->app = std::make_unique<ShiftApp>(impl->pool, *impl->auth, std::move(publicDir), console);

  // 2.-4. Host, protocol, TLS material.
  const std::string& host = settings.host;
  std::string protocol = "https";
  // HTTPS is the default; only allowInsecureHttp skips the TLS files, and it logs a warning on the
  // error stream.
  if (settings.allowInsecureHttp) {
    console.err(
        "Pyxa Shift: ВНИМАНИЕ — включён HTTP без шифрования. Это допустимо только по явному решению предприятия "
        "(REQ-5.8).");
    protocol = "http";
  } else {
    impl->tls = makeTlsContext(settings.tls, configFile);
  }

  // 5. Listen.
  if (!settings.port)
    throw StartError("Pyxa Shift: порт должен быть числом от 0 до 65535, получено: " + settings.portShown);
  // settings.port is empty when the configured value was not a valid port, and portShown keeps
  // that text for the message. Port 0 lets the system choose.
  const unsigned short port = *settings.port;
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  // Only the first resolved endpoint is used.
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec || endpoints.empty())
    throw StartError("Pyxa Shift: не удалось слушать " + host + ":" + std::to_string(port) + " — " + ec.message());
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  impl->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded; the exclusive port hold comes between open
  // and bind, and a busy port gets its own message.
  if (!ec) ec = platform::holdPortExclusively(impl->acceptor);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw StartError("Pyxa Shift: не удалось слушать " + host + ":" + std::to_string(port) + " — " +
                     (ec == asio::error::address_in_use ? "порт уже занят другой программой" : ec.message()));
  // The port is read back from the socket, so with port 0 the log shows the real one.
  unsigned short bound = impl->acceptor.local_endpoint().port();
  console.out("Pyxa Shift: " + protocol + "://" + host + ":" + std::to_string(bound) +
              " (REQ-11.15 — собственный адрес, не через Pyxa Node)");

  // impl moves into the ShiftServer below but the object itself stays put, so raw stays valid
  // while the server lives.
  Impl* raw = impl.get();
  asio::co_spawn(io, raw->acceptLoop(), raw->escaped());
  return std::unique_ptr<ShiftServer>(new ShiftServer(std::move(impl)));
}

// Keeps the pool and the app reachable for pool() and app() without going through Impl.
ShiftServer::ShiftServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  pool_ = impl_->pool;
  app_ = impl_->app.get();
}

ShiftServer::~ShiftServer() = default;

// Gives 0 when the acceptor has no local endpoint, such as after stop has closed it.
unsigned short ShiftServer::port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

asio::awaitable<void> ShiftServer::stop() {
  Impl& impl = *impl_;
  // Set first, so acceptLoop breaks on its aborted accept and every Listener sees the stop.
  impl.stopping = true;
  boost::system::error_code ec;
  // Closing ends the pending accept, and its error is ignored. The loop below walks a copy of the
  // list, so a close that removes its own entry cannot disturb the walk.
  impl.acceptor.close(ec);
  // Idle connections close now; busy ones close after their reply.
  for (auto* connection : std::vector<Connection*>(impl.connections.begin(), impl.connections.end()))
    if (!connection->busy && connection->close) connection->close();
  // The timer is reset to never expire before each wait, and both conditions are rechecked after
  // every wake.
  while (!impl.connections.empty() || !impl.acceptEnded) {
    impl.drained.expires_at(asio::steady_timer::time_point::max());
    co_await impl.drained.async_wait(asTuple);
  }
  // The pool ends only after every connection has finished, so no request still uses it.
  impl.pool->end();
  impl.checker.stop();
}

}  // namespace pyxa::shift
