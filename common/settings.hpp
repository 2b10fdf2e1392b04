// The settings record shared by both components: built-in defaults, a JSON
// settings file and prefixed environment variables, in rising precedence.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pyxa::settings {

// How an environment variable's text becomes a setting's value.
enum class EnvKind {
  text,      // taken unchanged
  integer,   // base-10 integer at the start of the text, else NaN
  flag,      // true only for "1" or "true"
  verifyOff  // false only for "0" (certificate-verification switches)
};

struct EnvBinding {
  const char* variable;  // e.g. "PYXANODE_CONTROL_PORT"
  const char* key;       // dotted path into the record, e.g. "proxy.port"
  EnvKind kind;
};

// Thrown by readFileConfig when a file exists but does not read or parse.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns `base` with `override` merged over it: nested objects merge key by
// key; null and "" are skipped; anything else (false, 0, arrays) replaces.
boost::json::value deepMerge(const boost::json::value& base, const boost::json::value& override);

// The integer at the start of `text` (leading blanks and one sign allowed,
// trailing characters ignored), or a NaN double when there is none.
boost::json::value parseLeadingInteger(std::string_view text);

// Reads the environment through `getenv` (std::getenv by default) and writes
// every set, non-empty variable of `bindings` into `record`, in order.
using EnvReader = std::function<std::optional<std::string>(const char*)>;
void applyEnvironment(boost::json::object& record, std::span<const EnvBinding> bindings,
                      const EnvReader& getenv = {});

// The settings file's contribution: an empty object when the file is missing
// or its top level is not an object. Throws FileError with the reader's or
// parser's message when it exists but cannot be read or parsed.
boost::json::object readFileConfig(const std::filesystem::path& file);

// Typed readers that apply a using part's fallback to a value of the wrong type.
// `key` may be dotted ("proxy.port").
const boost::json::value* find(const boost::json::object& record, std::string_view key);
std::string getText(const boost::json::object& record, std::string_view key, std::string_view fallback = {});
// A setting read as a number: a JSON number, or a text that reads wholly as a
// decimal number (blanks around it and one "+" allowed: " 47101 ", "2.5e3");
// none for anything else, the empty text and non-finite values included.
std::optional<double> numberOf(const boost::json::value* v);
// A whole number read as numberOf reads it (an integer, a double holding a
// whole number, or a text such as "47101"); otherwise `fallback`.
long long getInteger(const boost::json::object& record, std::string_view key, long long fallback);
// True only for the JSON boolean true.
bool isTrue(const boost::json::object& record, std::string_view key);
// False only for the JSON boolean false.
bool isNotFalse(const boost::json::object& record, std::string_view key);

}  // namespace pyxa::settings
