// The shift service's HTTP(S) listener and its request handler: the JSON
// body reader, the API routes with their guards, the page's static files.
#pragma once

#include "pg/pool.hpp"
#include "pyxa-shift/auth.hpp"
#include "pyxa-shift/password.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pyxa::shift {

// A start failure; its text goes to the error output as it stands.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process's two standard streams, one line per call.
struct Console {
  LogFn out;
  LogFn err;
  static Console standard();
};

struct AppRequest {
  std::string method;
  std::string target;         // path and query as received
  std::string remoteAddress;  // "unknown" when not available
  std::string contentType;
  std::string contentEncoding;
  std::string authorization;
  std::string ifNoneMatch;
  std::string ifModifiedSince;
  std::string body;
};

struct AppReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The request handler: body reader, API routes, static files, 404.
class ShiftApp {
 public:
  ShiftApp(std::shared_ptr<pg::Pool> pool, ShiftAuth& auth, std::filesystem::path publicDir, Console console);
  boost::asio::awaitable<AppReply> handle(const AppRequest& request);

 private:
  template <class Handler>
  boost::asio::awaitable<AppReply> route(Handler& handler);
  boost::asio::awaitable<AppReply> list(const char* sql);
  boost::asio::awaitable<AppReply> login(const AppRequest& request, const boost::json::value* body);
  boost::asio::awaitable<AppReply> action(const AppRequest& request, const boost::json::value* body,
                                          const char* type);

  std::shared_ptr<pg::Pool> pool_;
  ShiftAuth& auth_;
  std::filesystem::path publicDir_;
  Console console_;
};

// The running service: the instance that start() gives.
class ShiftServer {
 public:
  // Builds the pool, the sign-in object and the handler, reads the TLS files
  // and listens. Throws StartError.
  static std::unique_ptr<ShiftServer> start(boost::asio::io_context& io, ShiftSettings settings,
                                            const std::filesystem::path& configFile, Console console,
                                            std::filesystem::path publicDir = {});
  ~ShiftServer();

  // Closes the listener, closes idle connections, lets running requests
  // finish, then ends the pool.
  boost::asio::awaitable<void> stop();

  unsigned short port() const;
  pg::Pool& pool() { return *pool_; }
  ShiftApp& app() { return *app_; }

 private:
  struct Impl;
  explicit ShiftServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<pg::Pool> pool_;
  ShiftApp* app_ = nullptr;
};

}  // namespace pyxa::shift
