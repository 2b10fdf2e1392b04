// application/x-www-form-urlencoded text (a URL's query) as the WHATWG URL
// Standard parses and writes it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyxa::form {

// The name/value pairs of a form text, in order, repeats kept ("+" is a
// space, bad "%" sequences stay as they are, invalid UTF-8 becomes U+FFFD,
// empty pieces are skipped).
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs parseForm(std::string_view text);
// The pairs written back by the same standard's serializer.
std::string serializeForm(const FormPairs& pairs);

}  // namespace pyxa::form
