// A throwaway PostgreSQL 15 cluster for tests: initdb in a temp folder, its
// own port on 127.0.0.1, removed when the object goes. Started as the
// `postgres` system account when the test runs as root (PostgreSQL refuses root).
//
// Authentication: the superuser `postgres` is trusted from 127.0.0.1; every
// other login needs its password (scram-sha-256).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace pyxa::test {

class PgCluster {
 public:
  // Makes and starts a new cluster; throws std::runtime_error on failure.
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  std::string superuser() const { return "postgres"; }

  // libpq connection string for `database` as `user` (password optional).
  std::string conninfo(const std::string& database, const std::string& user = "postgres",
                       const std::string& password = "") const;

  // Runs SQL through psql as the superuser; throws with psql's output on failure.
  std::string psql(const std::string& database, const std::string& sql) const;
  // Runs a SQL file through psql as the superuser (ON_ERROR_STOP).
  void psqlFile(const std::string& database, const std::filesystem::path& file) const;
  // CREATE DATABASE, then optionally loads `schemaFile` into it.
  void createDatabase(const std::string& name, const std::filesystem::path& schemaFile = {}) const;

  void stop();   // fast shutdown; the data stays
  void start();  // starts again on the same port
  void restart() { stop(); start(); }
  bool running() const { return running_; }

 private:
  std::string asOwner(const std::string& command) const;
  std::filesystem::path dir_;
  int port_ = 0;
  bool running_ = false;
};

// Runs a shell command, returns its combined output; sets `status` to its exit code.
std::string runCommand(const std::string& command, int& status);

}  // namespace pyxa::test
