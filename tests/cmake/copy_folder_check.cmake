# pyxa_copy_folder in a small project of its own: after the first build, after
# the copies are deleted, and after a source file changes, the destination
# holds every file of the source with its current content.
#   cmake -DHELPERS=<cmake/PyxaHelpers.cmake> -DWORK_DIR=<scratch folder> -P copy_folder_check.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(src "${WORK_DIR}/src")
set(build "${WORK_DIR}/build")
file(WRITE "${src}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(copy_folder_check NONE)
include(\"${HELPERS}\")
pyxa_copy_folder(page \"\${CMAKE_SOURCE_DIR}/public\" \"\${CMAKE_BINARY_DIR}/bin/public\")
")
file(WRITE "${src}/public/index.html" "page 1")
file(WRITE "${src}/public/css/site.css" "css 1")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    message(FATAL_ERROR "${ARGN} failed: ${out}")
  endif()
endfunction()

# step: what is done before the build; then the copies that must hold.
set(steps
  "first build|page 1|css 1"
  "bin deleted|page 1|css 1"
  "one copy deleted|page 1|css 1"
  "page changed|page 2|css 1")
run("${CMAKE_COMMAND}" -S "${src}" -B "${build}" -G Ninja)
foreach(step IN LISTS steps)
  string(REPLACE "|" ";" fields "${step}")
  list(GET fields 0 name)
  list(GET fields 1 page)
  list(GET fields 2 css)
  if(name STREQUAL "bin deleted")
    file(REMOVE_RECURSE "${build}/bin")
  elseif(name STREQUAL "one copy deleted")
    file(REMOVE "${build}/bin/public/css/site.css")
  elseif(name STREQUAL "page changed")
    file(WRITE "${src}/public/index.html" "page 2")
  endif()
  run("${CMAKE_COMMAND}" --build "${build}")
  foreach(pair "index.html=${page}" "css/site.css=${css}")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 file)
    list(GET pair 1 want)
    set(copy "${build}/bin/public/${file}")
    if(NOT EXISTS "${copy}")
      message(FATAL_ERROR "${name}: ${file} was not copied")
    endif()
    file(READ "${copy}" got)
    if(NOT got STREQUAL want)
      message(FATAL_ERROR "${name}: ${file} holds '${got}', expected '${want}'")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
