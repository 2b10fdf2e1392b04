# Warning flags, set once for every target of the project.
function(pyxa_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(PYXA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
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
