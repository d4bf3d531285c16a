cmake_minimum_required(VERSION 3.16)
# Fails the build when a source of a folder includes a header of a folder it
# may not use, so that dependencies keep pointing one way.
#   cmake -DFOLDER=dos -DALLOWED=dos;util -DPROJECT_FOLDERS=... \
#         -DSOURCES=a.cc;a.h -DSTAMP=f -P check_includes.cmake
# Includes of other libraries ("gtest/gtest.h") are not the project's and
# are left alone.
foreach(source ${SOURCES})
  file(STRINGS "${source}" includes REGEX "^#include \"[^/\"]+/")
  foreach(line ${includes})
    string(REGEX MATCH "^#include \"([^/\"]+)/" _ "${line}")
    if(CMAKE_MATCH_1 IN_LIST PROJECT_FOLDERS AND
       NOT CMAKE_MATCH_1 IN_LIST ALLOWED)
      message(FATAL_ERROR
        "${source}: ${line}\n${FOLDER}/ may use only: ${ALLOWED}")
    endif()
  endforeach()
endforeach()
file(TOUCH "${STAMP}")
