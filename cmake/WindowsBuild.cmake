# The Windows cross build makes only what runs on Windows: the platform
# layer, the service host and the installer (whose archive then carries the
# Windows programs this build makes, the page, package.json, the icon and
# the notices). Included by the top-level CMakeLists.txt when WIN32.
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
