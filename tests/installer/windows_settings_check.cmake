# The Windows build and the settings its installer writes: without the
# central servers' address and the node secret it refuses to configure unless
# it is a test build, whose installer is named pyxa-installer-TEST.exe; the
# secret a test build draws never passes for a given one later.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DPACK_TOOL=... -P windows_settings_check.cmake
cmake_minimum_required(VERSION 3.25)
set(secret "Secret_of-the-test-build-0123456789abcdefgh")
# folder | -D options, comma-separated | what must come of it: "refused", or
# the installer's file name and the address it writes
set(cases
  "plain||refused"
  "plain|PYXA_CENTRAL_ADDRESS=central.example|refused"
  "secret-only|PYXA_NODE_SECRET=${secret}|refused"
  "test|PYXA_TEST_BUILD=ON|pyxa-installer-TEST.exe 127.0.0.1"
  "test|PYXA_TEST_BUILD=OFF|refused"
  "given|PYXA_CENTRAL_ADDRESS=central.example,PYXA_NODE_SECRET=${secret}|pyxa-installer.exe central.example"
  "given-test|PYXA_TEST_BUILD=ON,PYXA_CENTRAL_ADDRESS=central.example,PYXA_NODE_SECRET=${secret}|pyxa-installer-TEST.exe central.example")

file(REMOVE_RECURSE "${WORK_DIR}")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 folder)
  list(GET fields 1 options)
  list(GET fields 2 expected)
  set(args)
  string(REPLACE "," ";" options "${options}")
  foreach(option IN LISTS options)
    list(APPEND args "-D${option}")
  endforeach()
  set(build "${WORK_DIR}/${folder}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G Ninja
            "-DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake" "-DPYXA_PACK_TOOL=${PACK_TOOL}" ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "refused")
    if(NOT rc OR NOT out MATCHES "PYXA_TEST_BUILD=ON")
      message(FATAL_ERROR "${case}: configured, expected a refusal naming the test build option:\n${out}")
    endif()
    continue()
  endif()
  if(rc)
    message(FATAL_ERROR "${case}: refused:\n${out}")
  endif()
  string(REPLACE " " ";" expected "${expected}")
  list(GET expected 0 installer)
  list(GET expected 1 address)
  file(STRINGS "${build}/build.ninja" made REGEX "^build bin/pyxa-installer")
  string(REGEX REPLACE "^build ([^:]*):.*" "\\1" made "${made}")
  if(NOT made STREQUAL "bin/${installer}")
    message(FATAL_ERROR "${case}: the build makes '${made}', expected bin/${installer}")
  endif()
  file(READ "${build}/installer/generated/installer/build_settings.hpp" settings)
  if(NOT settings MATCHES "kCentralAddress = \"${address}\"")
    message(FATAL_ERROR "${case}: the installer does not write ${address}:\n${settings}")
  endif()
  if(NOT settings MATCHES "kNodeSecret = \"[A-Za-z0-9_-]+\"")
    message(FATAL_ERROR "${case}: no node secret:\n${settings}")
  endif()
  if(folder MATCHES "^given" AND NOT settings MATCHES "kNodeSecret = \"${secret}\"")
    message(FATAL_ERROR "${case}: the given secret is not written:\n${settings}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
