// Remote migration execution: checks a `migration` frame's package, runs its
// text under the schema owner's role on a connection of its own (migration
// login, closed right after), and builds the `migration_result` frame.
#pragma once

#include "pyxa-node/db/local_db.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>

namespace pyxa::node {

// Checks the frame against the package rules and the settings record's
// `migrationDatabase` (steps that need no database), in their order; gives
// the failure result frame of the first check that fails, or nullopt when the
// migration may run. Writes no log line and opens nothing.
std::optional<boost::json::object> checkMigration(const boost::json::object& settings,
                                                  const boost::json::object& frame);

// Runs one migration. `settings` is the agent's settings record (its
// `migrationDatabase` group is read); `frame` is the `migration` frame as
// received. Gives the `migration_result` frame to send: on success `type`,
// `request_id`, `name`, `success` true, `checksum` (lower case), `version`;
// on failure `type`, `request_id`, `name`, `error` {message, code}. Logs
// "Pyxa Node: миграция \"<name>\" применена" or "... не выполнена — <message>"
// through `log` only once the database was reached for. Runs on the calling
// coroutine's executor; the connection is closed before the result is given.
boost::asio::awaitable<boost::json::object> runMigration(boost::json::object settings, boost::json::object frame,
                                                         DbLog log);

}  // namespace pyxa::node
