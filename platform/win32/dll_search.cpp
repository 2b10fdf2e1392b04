// Compiled into every Windows program: DLLs load from System32 only, set
// before any static object of the program is made (constructor priority 101,
// the earliest a program may take). The DLLs the programs use that are not
// among the system's known DLLs are delay-loaded, so they come after this.
#include <windows.h>

namespace {
__attribute__((constructor(101))) void restrictDllSearchAtStart() {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
}  // namespace
