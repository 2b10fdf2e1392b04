/*
 * Rethrows the stored exception to read its what(); other thrown types get a fixed text.
 */
#include "common/escaped.hpp"

namespace pyxa {

std::string escapedText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "неизвестная ошибка";
  }
}

}  // namespace pyxa
