# The Windows cross build makes only what runs on Windows: the platform
# layer, the PostgreSQL client layer, the node agent, the shift service, the
# role tools, the service host and the installer (whose archive carries every
# program, the page, package.json, the icon and the notices). Included by the top-level CMakeLists.txt when WIN32.

# The installer writes the central servers' address and the node secret into
# the agent's settings; one made without them could never reach those
# servers. Only a build that says it is a test build may leave them out, and
# its installer is named pyxa-installer-TEST.exe.
option(PYXA_TEST_BUILD "Test build: the installer may lack PYXA_CENTRAL_ADDRESS and PYXA_NODE_SECRET and is named pyxa-installer-TEST.exe" OFF)
if(NOT PYXA_TEST_BUILD AND ("${PYXA_CENTRAL_ADDRESS}" STREQUAL "" OR "${PYXA_NODE_SECRET}" STREQUAL ""))
  message(FATAL_ERROR "The Windows installer needs -DPYXA_CENTRAL_ADDRESS=<host> and "
    "-DPYXA_NODE_SECRET=<43 characters of URL-safe base64>; a build for tests without them "
    "is asked for with -DPYXA_TEST_BUILD=ON and makes pyxa-installer-TEST.exe")
endif()

find_package(Threads REQUIRED)
# Static zlib, so the programs need no DLL beside them.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# OpenSSL 3, libpq 15 and brotli as static libraries, from the prefix that
# scripts/windows-deps.sh builds from Debian's source packages (run here when
# no prefix is given; on a machine that has it cached it only names it).
set(PYXA_WINDOWS_DEPS "" CACHE PATH
  "Prefix holding the Windows builds of OpenSSL, libpq and brotli (empty: made by scripts/windows-deps.sh)")
set(windows_deps "${PYXA_WINDOWS_DEPS}")
if(windows_deps STREQUAL "")
  set(deps_script "${CMAKE_SOURCE_DIR}/scripts/windows-deps.sh")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${deps_script}")
  execute_process(COMMAND "${deps_script}" OUTPUT_VARIABLE deps_out RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "scripts/windows-deps.sh failed (${rc})")
  endif()
  string(STRIP "${deps_out}" deps_out)
  string(REGEX REPLACE "^.*\n" "" windows_deps "${deps_out}")
endif()
message(STATUS "Windows libraries: ${windows_deps}")

# pyxa_prefix_library(target archive [link dependencies...]): one static
# archive of the prefix as an imported target under the name the Linux build
# uses, so the modules' CMakeLists serve both builds unchanged.
function(pyxa_prefix_library target archive)
  set(file "${windows_deps}/lib/lib${archive}.a")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: PYXA_WINDOWS_DEPS must name a prefix made by scripts/windows-deps.sh")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${windows_deps}/include" INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
# The DLLs the programs use that are not among Windows' known DLLs (which
# the loader takes from System32 whatever the search order) are
# delay-loaded: a DLL in the import table is loaded before the program's
# first instruction, from the program's own folder first, where anyone who
# can write there (a downloads folder) may have put one. A delay-loaded DLL
# loads on its first call, after platform/win32/dll_search.cpp has limited
# the search to System32. pyxa_delay_<name>: the import library made again
# as a delay-load library from the names the toolchain's library exports.
foreach(dll bcrypt crypt32 secur32 mswsock)
  set(delay_lib "${CMAKE_BINARY_DIR}/delay-load/lib${dll}_delay.a")
  if(NOT EXISTS "${delay_lib}")
    set(import_lib "/usr/x86_64-w64-mingw32/lib/lib${dll}.a")
    execute_process(COMMAND x86_64-w64-mingw32-nm "${import_lib}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "nm could not read ${import_lib}")
    endif()
    string(REGEX MATCHALL "I __imp_[A-Za-z0-9_@]+" names "${symbols}")
    list(REMOVE_DUPLICATES names)
    set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
    foreach(name ${names})
      string(REPLACE "I __imp_" "" name "${name}")
      string(APPEND def "${name}\n")
    endforeach()
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/delay-load")
    file(WRITE "${CMAKE_BINARY_DIR}/delay-load/${dll}.def" "${def}")
    execute_process(COMMAND x86_64-w64-mingw32-dlltool --input-def "${CMAKE_BINARY_DIR}/delay-load/${dll}.def"
                            --dllname "${dll}.dll" --output-delaylib "${delay_lib}" RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "dlltool could not make ${delay_lib}")
    endif()
  endif()
  add_library(pyxa_delay_${dll} STATIC IMPORTED GLOBAL)
  set_target_properties(pyxa_delay_${dll} PROPERTIES IMPORTED_LOCATION "${delay_lib}")
endforeach()

pyxa_prefix_library(OpenSSL::Crypto crypto ws2_32 pyxa_delay_crypt32 pyxa_delay_bcrypt Threads::Threads)
pyxa_prefix_library(OpenSSL::SSL ssl OpenSSL::Crypto)
pyxa_prefix_library(PostgreSQL::PostgreSQL pq OpenSSL::SSL pyxa_delay_secur32 shell32 ws2_32)
pyxa_prefix_library(pyxa_brotlicommon brotlicommon)
pyxa_prefix_library(pyxa_brotlidec brotlidec pyxa_brotlicommon)
pyxa_prefix_library(pyxa_brotlienc brotlienc pyxa_brotlicommon)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::BROTLI PROPERTIES INTERFACE_LINK_LIBRARIES "pyxa_brotlidec;pyxa_brotlienc")

# Boost.JSON compiled from its headers: the host's Boost headers are plain
# C++ and serve the cross compiler too (reached through a link so that no
# other host header comes along).
set(PYXA_BOOST_INCLUDE "/usr/include" CACHE PATH "Folder that holds the boost/ headers")
set(boost_link "${CMAKE_BINARY_DIR}/boost-headers")
file(MAKE_DIRECTORY "${boost_link}")
if(NOT EXISTS "${boost_link}/boost")
  file(CREATE_LINK "${PYXA_BOOST_INCLUDE}/boost" "${boost_link}/boost" SYMBOLIC)
endif()
add_library(pyxa_boost_json STATIC "${CMAKE_SOURCE_DIR}/cmake/boost_json_src.cpp")
target_include_directories(pyxa_boost_json SYSTEM PUBLIC "${boost_link}")
target_compile_definitions(pyxa_boost_json PUBLIC BOOST_ALL_NO_LIB)
add_library(Boost::json ALIAS pyxa_boost_json)

# Asio and Beast compiled once, as in the Linux build.
add_library(pyxa_boost STATIC "${CMAKE_SOURCE_DIR}/cmake/boost_src.cpp")
target_compile_definitions(pyxa_boost PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS _WIN32_WINNT=0x0A00)
target_link_libraries(pyxa_boost PUBLIC pyxa_boost_json OpenSSL::SSL OpenSSL::Crypto Threads::Threads ws2_32 pyxa_delay_mswsock pyxa_delay_bcrypt)

# Every program linked statically: no DLL of the compiler's runtime beside it.
# A release build leaves out the symbol tables, a third of each program's
# size, which the installer would otherwise carry.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
string(APPEND CMAKE_EXE_LINKER_FLAGS_RELEASE " -s")
foreach(dir common pg db-tools pyxa-node pyxa-shift platform service-host installer tests/platform/windows tests/installer/windows tests/service-host/windows
            tests/cmake/windows)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endforeach()
