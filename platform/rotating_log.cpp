#include "platform/rotating_log.hpp"

#include "platform/platform.hpp"

namespace pyxa::platform {
namespace fs = std::filesystem;

namespace {

// Moves `file` to "<file>.1" when it has reached `maxBytes`; the error of a
// move that fails, none when nothing was due.
std::error_code rotateIfDue(const fs::path& file, std::uint64_t maxBytes) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size < maxBytes) return {};  // no file yet, or not due
  fs::path older = file;
  older += ".1";
  fs::remove(older, ec);  // a failure here shows in the rename below
  fs::rename(file, older, ec);
  return ec;
}

}  // namespace

RotatingLog::RotatingLog(fs::path file, std::uint64_t maxBytes) : file_(std::move(file)), maxBytes_(maxBytes) {}

RotatingLog::Outcome RotatingLog::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  Outcome out;
  if (const std::error_code ec = rotateIfDue(file_, maxBytes_)) {
    if (!rotationFailing_)
      out.rotationFailure = "не удалось переименовать " + pathToUtf8(file_) + " в " + pathToUtf8(file_) + ".1: " +
                            errorText(ec);
    rotationFailing_ = true;
  } else {
    // Moved, or below the limit again (someone else moved or removed it).
    rotationFailing_ = false;
  }
  out.append = appendToFile(file_, line);
  return out;
}

}  // namespace pyxa::platform
