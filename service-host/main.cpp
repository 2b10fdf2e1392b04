// PyxaService --service <name> --node "<program>" --script "<settings file>" --log "<log>"
#include "platform/platform.hpp"
#include "service-host/service_host.hpp"

#include <string>
#include <vector>

#ifdef _WIN32
// Arguments arrive as UTF-16 here and are converted to UTF-8; argv[0] is skipped on both branches.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(pyxa::platform::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]))));
  return pyxa::service::hostMain(args, pyxa::service::systemServiceApi());
}
#else
// Other platforms pass the argument bytes on unchanged.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return pyxa::service::hostMain(args, pyxa::service::systemServiceApi());
}
#endif
