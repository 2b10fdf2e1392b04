/*
 * Runs a private PostgreSQL cluster for tests by driving initdb, pg_ctl and psql through the
 * shell. The constructor makes a temp folder, takes a port from freePort, runs initdb, writes its
 * own hba file and starts the server. The destructor stops the server at once and deletes the
 * folder. Server commands go through asOwner, which switches to the postgres account when running
 * as root, and every command goes through runCommand, which returns the combined output and the
 * exit status.
 */
#include "tests/support/pg_cluster.hpp"

#include "tests/support/test_env.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <sys/wait.h>

namespace pyxa::test {
namespace fs = std::filesystem;

namespace {
// Server programs come from this fixed folder, while psql is looked up on PATH.
const std::string kBin = "/usr/lib/postgresql/15/bin/";

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

std::string runCommand(const std::string& command, int& status) {
  std::string output;
  // The shell merges stderr into stdout, so the returned text holds error messages too.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  int raw = pclose(pipe);
  // A command killed by a signal did not exit normally and reports -1.
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

std::string PgCluster::asOwner(const std::string& command) const {
  // Wrapping the whole command in sh -c makes its redirections and pipes run as postgres too.
  if (geteuid() == 0) return "runuser -u postgres -- sh -c " + quote(command);
  return command;
}

PgCluster::PgCluster() {
  std::string pattern = (fs::temp_directory_path() / "pyxa-pg-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so the string must be writable.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  int status = 0;
  // The folder must belong to postgres before initdb, running as that account, can create data
  // inside it.
  if (geteuid() == 0) runCommand("chown postgres " + quote(dir_.string()), status);
  port_ = freePort();
  std::string out = runCommand(
      asOwner(kBin + "initdb -D " + quote((dir_ / "data").string()) +
              " -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null"),
      status);
  if (status != 0) throw std::runtime_error("initdb failed: " + out);
  // PostgreSQL uses the first matching line, so the postgres lines must come before the all lines:
  // the superuser is trusted and every other user needs scram-sha-256.
  writeFile(dir_ / "hba.conf",
            "local all postgres trust\n"
            "host all postgres 127.0.0.1/32 trust\n"
            "local all all scram-sha-256\n"
            "host all all 127.0.0.1/32 scram-sha-256\n");
  if (geteuid() == 0) runCommand("chown postgres " + quote((dir_ / "hba.conf").string()), status);
  start();
}

PgCluster::~PgCluster() {
  if (running_) {
    int status = 0;
    // Immediate mode and an ignored status let the destructor finish even when the server is
    // unhealthy, and remove_all with an error_code never throws.
    runCommand(asOwner(kBin + "pg_ctl -D " + quote((dir_ / "data").string()) + " -m immediate -w stop"), status);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void PgCluster::start() {
  int status = 0;
  // -k puts the Unix socket in the temp folder, and fsync=off trades crash safety for speed in
  // throwaway data.
  std::string options = "-p " + std::to_string(port_) + " -c listen_addresses=127.0.0.1 -k " +
                        dir_.string() + " -c hba_file=" + (dir_ / "hba.conf").string() +
                        " -c fsync=off -c max_connections=200";
  // -w -t 60 waits up to 60 seconds until the server accepts connections, and server.log keeps its
  // output for debugging.
  std::string out = runCommand(asOwner(kBin + "pg_ctl -D " + quote((dir_ / "data").string()) + " -l " +
                                       quote((dir_ / "server.log").string()) + " -o " + quote(options) +
                                       " -w -t 60 start"),
                               status);
  if (status != 0) throw std::runtime_error("pg_ctl start failed: " + out);
  // This is set only after a successful start, so the destructor never tries to stop a server that
  // never came up.
  running_ = true;
}

void PgCluster::stop() {
  int status = 0;
  std::string out =
      runCommand(asOwner(kBin + "pg_ctl -D " + quote((dir_ / "data").string()) + " -m fast -w stop"), status);
  if (status != 0) throw std::runtime_error("pg_ctl stop failed: " + out);
  running_ = false;
}

std::string PgCluster::conninfo(const std::string& database, const std::string& user,
                                const std::string& password) const {
  std::string info = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database + " user=" + user;
  if (!password.empty()) info += " password=" + password;
  return info;
}

std::string PgCluster::psql(const std::string& database, const std::string& sql) const {
  int status = 0;
  // -X skips psqlrc, and -A -t print bare unaligned rows, so a SELECT 1 returns "1\n".
  // ON_ERROR_STOP makes an SQL error give a non-zero exit.
  std::string out = runCommand("psql -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + std::to_string(port_) +
                                   " -U postgres -d " + quote(database) + " -c " + quote(sql),
                               status);
  if (status != 0) throw std::runtime_error("psql failed: " + out);
  return out;
}

void PgCluster::psqlFile(const std::string& database, const fs::path& file) const {
  int status = 0;
  std::string out = runCommand("psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + std::to_string(port_) +
                                   " -U postgres -d " + quote(database) + " -f " + quote(file.string()),
                               status);
  if (status != 0) throw std::runtime_error("psql -f failed: " + out);
}

void PgCluster::createDatabase(const std::string& name, const fs::path& schemaFile) const {
  // The double quotes keep the name's case exactly as given.
  psql("postgres", "CREATE DATABASE \"" + name + "\"");
  if (!schemaFile.empty()) psqlFile(name, schemaFile);
}

}  // namespace pyxa::test
