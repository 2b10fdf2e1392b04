# The Windows cross build as a test: configures and builds the tree with the
# mingw-w64 toolchain as a test build (no central address or node secret
# given; the libraries' prefix named or made by scripts/windows-deps.sh),
# then checks that the programs are Windows x64 images that need no DLL
# beyond the system's (the shipped ones none beyond its known DLLs), and that the installer's archive holds every file of
# the installed folder.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DPACK_TOOL=... -P cross_build.cmake
cmake_policy(SET CMP0057 NEW)
cmake_policy(SET CMP0007 NEW)
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BUILD_DIR}" -G Ninja -DCMAKE_BUILD_TYPE=Release
          -DPYXA_WERROR=ON "-DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
          "-DPYXA_PACK_TOOL=${PACK_TOOL}" -DPYXA_TEST_BUILD=ON
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "Windows configure failed: ${rc}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" -j2 RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "Windows build failed: ${rc}")
endif()

# The programs the installation runs may name only Windows' known DLLs in
# their import tables (the loader takes those from System32 whatever the
# search order); the other system DLLs they use are delay-loaded after the
# search is limited to System32. The test helpers may import those directly.
set(known kernel32.dll msvcrt.dll advapi32.dll user32.dll ws2_32.dll shell32.dll ole32.dll)
set(shipped pyxa-installer-TEST.exe PyxaService.exe db-auto-setup.exe db-check.exe pyxa-node.exe pyxa-shift.exe)
foreach(program ${shipped} pyxa-standin.exe pyxa-platform-check.exe pyxa-libraries-check.exe)
  set(allowed ${known})
  if(NOT program IN_LIST shipped)
    list(APPEND allowed bcrypt.dll crypt32.dll secur32.dll mswsock.dll)
  endif()
  set(file "${BUILD_DIR}/bin/${program}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${program} was not built")
  endif()
  execute_process(COMMAND x86_64-w64-mingw32-objdump -f -p "${file}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(rc OR NOT dump MATCHES "file format pei-x86-64")
    message(FATAL_ERROR "${program} is not a Windows x64 image")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  foreach(line ${imports})
    string(REPLACE "DLL Name: " "" dll "${line}")
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST allowed)
      message(FATAL_ERROR "${program} imports ${dll}, which Windows does not carry or which is not a known DLL")
    endif()
  endforeach()
  message(STATUS "${program}: Windows x64, imports ${imports}")
endforeach()

execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${BUILD_DIR}/installer/payload/payload.zip"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
string(REPLACE "\n" ";" entries "${listing}")
list(REMOVE_ITEM entries "")
set(expected PyxaService.exe db-auto-setup.exe db-check.exe pyxa-node/pyxa-node.exe pyxa-shift/pyxa-shift.exe
             pyxa-shift/public/index.html pyxa.ico package.json NOTICES.txt payload-manifest.sha256)
if(rc OR NOT entries STREQUAL expected)
  message(FATAL_ERROR "the installer's archive holds ${entries}, not ${expected}")
endif()
message(STATUS "payload.zip: ${entries}")
