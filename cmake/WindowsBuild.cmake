# The Windows cross build makes only what runs on Windows: the platform
# layer, the service host and the installer (whose archive then carries the
# Windows programs this build makes, the page, package.json, the icon and
# the notices). Included by the top-level CMakeLists.txt when WIN32.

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

foreach(dir platform service-host installer tests/platform/windows tests/installer/windows tests/service-host/windows)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endforeach()
