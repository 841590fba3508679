# Writes the build stamp header; leaves it untouched when nothing changed, so
# only a new date, commit or builder recompiles the stamp.
string(TIMESTAMP date "%Y-%m-%d" UTC)
if(NOT BUILDER)
  execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT commit)
    set(commit unknown)
  endif()
  execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(BUILDER "${user} from ${commit}")
endif()
set(text "// Generated at build time by build_stamp.cmake.
#pragma once
#define QZ_BUILD_DATE \"${date}\"
#define QZ_BUILD_CONFIGURATION \"${CONFIGURATION}\"
#define QZ_BUILDER \"${BUILDER}\"
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
