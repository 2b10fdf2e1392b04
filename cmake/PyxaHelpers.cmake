# Warning flags, set once for every target of the project.
function(pyxa_warnings target)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra>")
  if(PYXA_WERROR)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:-Werror>")
  endif()
endfunction()

# pyxa_library(name SOURCES ... LIBS ...): a static library of the project.
function(pyxa_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  pyxa_warnings(${name})
endfunction()

# pyxa_program(name SOURCES ... LIBS ...): a program placed in bin/.
function(pyxa_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(WIN32)
    # DLLs from System32 only, set before anything else runs.
    target_sources(${name} PRIVATE "${CMAKE_SOURCE_DIR}/platform/win32/dll_search.cpp")
  endif()
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  pyxa_warnings(${name})
endfunction()

# pyxa_test(name SOURCES ... LIBS ... [LABELS ...]): one GoogleTest program,
# registered with CTest; test programs live in tests/ of the build folder.
function(pyxa_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} pyxa_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  pyxa_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "PYXA_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYXA_BIN_DIR=${PYXA_BIN_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# pyxa_copy_folder(target source destination): a target built by default that
# copies every file of `source` into `destination`. Each copy is a declared
# output of the step, so a copy that goes missing is made again by the next
# build, and a changed source file is copied anew.
function(pyxa_copy_folder target source destination)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${source}/*")
  set(copies "")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH name "${source}" "${file}")
    list(APPEND copies "${destination}/${name}")
  endforeach()
  add_custom_command(
    OUTPUT ${copies}
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${source}" "${destination}"
    DEPENDS ${files}
    COMMENT "Copying ${source} to ${destination}")
  add_custom_target(${target} ALL DEPENDS ${copies})
endfunction()

# pyxa_links_boost(target out): whether target links pyxa_boost, directly or
# through the libraries it links.
function(pyxa_links_boost target out)
  set(pending ${target})
  set(seen "")
  set(found FALSE)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL "pyxa_boost")
      set(found TRUE)
      break()
    endif()
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${current} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${current} LINK_LIBRARIES)
      if(libs)
        list(APPEND pending ${libs})
      endif()
    endif()
    get_target_property(libs ${current} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND pending ${libs})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# pyxa_precompile_boost_users(): every target of the tree that links
# pyxa_boost compiles against one precompiled header (cmake/pyxa_pch.hpp),
# made once in pyxa_pch: Asio, Beast and Boost.JSON are then parsed once per
# build instead of once per unit. The header is only valid for units with
# pyxa_boost's compile definitions, hence the check; the compiler's
# -Winvalid-pch (an error with PYXA_WERROR) reports any mismatch.
# GCC 12 at -O3 inlines differently in a unit built on the precompiled
# header and then reports false -Warray-bounds and -Wstringop-overflow
# findings inside std::string's operator+ (the same units parsed from the
# headers compile clean); these two warnings are left out for such units
# with GCC before 13.
function(pyxa_precompile_boost_users)
  add_library(pyxa_pch STATIC "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  target_link_libraries(pyxa_pch PRIVATE pyxa_boost)
  target_precompile_headers(pyxa_pch PRIVATE "${CMAKE_SOURCE_DIR}/cmake/pyxa_pch.hpp")
  set(dirs "${CMAKE_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_directory_property(subdirs DIRECTORY "${dir}" SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_directory_property(targets DIRECTORY "${dir}" BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      # The libFuzzer targets add their own instrumentation: not the same flags.
      if(target STREQUAL "pyxa_pch" OR target STREQUAL "pyxa_boost" OR target MATCHES "_fuzz$"
         OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      pyxa_links_boost(${target} uses_boost)
      if(uses_boost)
        target_precompile_headers(${target} REUSE_FROM pyxa_pch)
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
          target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()
