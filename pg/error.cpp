/*
 * Classifies SQLSTATEs and client codes into ErrorKind, hides quoted input in data errors for
 * logs, and turns libpq's connect failure text into an Error. connectError first looks for the
 * server's FATAL line and matches its start against the known login refusals to recover the
 * SQLSTATE that libpq drops. Failing that, it searches the whole text for common socket failure
 * phrases to pick a client code such as ECONNREFUSED. errorKind then tells both kinds of code
 * apart: a client code starts with E and a capital and is not five characters long, while a
 * SQLSTATE is judged by its two-character class.
 */
#include "pg/error.hpp"

namespace pyxa::pg {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

ErrorKind errorKind(std::string_view code) {
  if (code.empty()) return ErrorKind::none;
  // Checked before the network rule, which ETIMEDOUT (nine characters, starting with E) would
  // otherwise match.
  if (code == "ETIMEDOUT") return ErrorKind::timeout;
  // Length five is excluded so that a SQLSTATE never counts as a client code; "ECONNREFUSED" (12
  // characters) is network, while a five-character code falls through to the class table.
  if (code.size() > 1 && code[0] == 'E' && code[1] >= 'A' && code[1] <= 'Z' && code.size() != 5) {
    return ErrorKind::network;
  }
  if (code.size() != 5) return ErrorKind::other;
  struct Class {
    std::string_view prefix;
    ErrorKind kind;
  };
  static constexpr Class classes[] = {
      {"08", ErrorKind::connection},   {"22", ErrorKind::data},
      {"23", ErrorKind::integrity},    {"25", ErrorKind::transactionState},
      {"28", ErrorKind::authorization}, {"3D", ErrorKind::catalog},
      {"40", ErrorKind::rollback},     {"42", ErrorKind::syntaxOrAccess},
      {"53", ErrorKind::resources},    {"57", ErrorKind::operatorIntervention},
      {"XX", ErrorKind::internal},
  };
  // The prefixes are distinct, so at most one matches: "23505" gives integrity, while "0A000"
  // matches none and gives other.
  for (const auto& c : classes) {
    if (code.starts_with(c.prefix)) return c.kind;
  }
  return ErrorKind::other;
}

std::string Error::logText() const {
  if (kind() != ErrorKind::data) return message;
  std::string out;
  bool quoted = false;
  // Each opening quote becomes a quote and an ellipsis, and what follows is dropped up to the
  // closing quote, which is kept: `...integer: "abc"` becomes `...integer: "…"`. An unclosed quote
  // drops the rest of the message.
  for (char c : message) {
    if (c == '"') {
      out += quoted ? "\"" : "\"…";
      quoted = !quoted;
    } else if (!quoted) {
      out += c;
    }
  }
  return out;
}

std::string trimmedMessage(const char* text) {
  // Null gives an empty message.
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

Error connectError(std::string_view libpqMessage) {
  // Copied into a std::string because a string_view need not end in NUL.
  std::string message = trimmedMessage(std::string(libpqMessage).c_str());
  std::string_view m = message;
  if (auto at = m.find("FATAL:  "); at != std::string_view::npos) {
    // Skips the 8 characters of "FATAL:  " (two spaces); only the rest of that line is kept.
    std::string_view server = m.substr(at + 8);
    server = server.substr(0, server.find('\n'));
    // The server's login refusals carry fixed SQLSTATEs; libpq keeps only the text.
    struct Known {
      std::string_view part;
      const char* code;
    };
    static constexpr Known known[] = {
        {"password authentication failed", "28P01"},
        {"no pg_hba.conf entry", "28000"},
        {"database \"", "3D000"},
        {"role \"", "28000"},
        {"the database system is starting up", "57P03"},
        {"the database system is shutting down", "57P03"},
        {"the database system is in recovery mode", "57P03"},
        {"sorry, too many clients already", "53300"},
        {"permission denied for database", "42501"},
    };
    std::string code;
    for (const auto& k : known) {
      // Entries ending in a quote match only when the line also says "does not exist": `database
      // "shop" does not exist` gives 3D000, while another refusal naming a role gets no code.
      if (server.starts_with(k.part) && (k.part.back() != '"' || contains(server, "does not exist"))) {
        code = k.code;
        break;
      }
    }
    // An unrecognised refusal keeps the server's text with an empty code, whose kind is none.
    return Error{std::string(server), code};
  }
  struct System {
    std::string_view part;
    const char* code;
  };
  static constexpr System system[] = {
      {"Connection refused", "ECONNREFUSED"},          {"timeout expired", "ETIMEDOUT"},
      {"could not translate host name", "ENOTFOUND"}, {"No route to host", "EHOSTUNREACH"},
      {"Network is unreachable", "ENETUNREACH"},       {"Connection reset by peer", "ECONNRESET"},
  };
  for (const auto& s : system) {
    // The first phrase found anywhere wins: "timeout expired" gives ETIMEDOUT, kind timeout.
    if (contains(m, s.part)) return Error{message, s.code};
  }
  return Error{message, ""};
}

}  // namespace pyxa::pg
