# One static library per folder. Sources are every *.cpp / *.c of the folder
# except tests (*_test.cpp); tests beside them form one gtest program per folder.
#
# A library whose sources register start-up entries (options, conversions,
# plug-ins, actions) is linked whole-archive, found by itself: those entries
# sit in objects nothing else references, and the static linker would drop
# them. Such a library `x` is an interface target that brings its archive
# `x_archive` whole, so naming `x` plainly, from anywhere and any number of
# times, links each object once. Other libraries are plain archives.

set(QZ_SOURCE_ROOT ${CMAKE_SOURCE_DIR})
set(QZ_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
# What marks a source as registering: the registration macros (also those
# built on them) and the section.
set(QZ_REGISTRATION_PATTERN "QZ_INITDATA|\"qz_initdata\"|ACTION_REGISTER_FAMILY|STATE_REGISTER_GROUP")
# Ctest's time-out of every test, in seconds; TEST_TIMEOUT raises it.
set(QZ_TEST_TIMEOUT 120)
# Touched when a plain library starts registering, so the next build reconfigures.
set(QZ_RECONFIGURE_STAMP ${CMAKE_BINARY_DIR}/qz_reconfigure.stamp)
if(NOT EXISTS ${QZ_RECONFIGURE_STAMP})
  file(TOUCH ${QZ_RECONFIGURE_STAMP})
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QZ_RECONFIGURE_STAMP})

# True in `out` when one of the files registers start-up entries.
function(qz_sources_register out)
  set(found FALSE)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} hits REGEX "${QZ_REGISTRATION_PATTERN}" LIMIT_COUNT 1)
    if(hits)
      set(found TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# qz_library(<name> [DIRS <subdir>...] [DEPS <lib>...] [SYSTEM_LIBS <lib>...] [TEST_LIBS <lib>...]
#            [SOURCES <generated file>...] [TEST_TIMEOUT <seconds>])
# DIRS lets modules that call each other in a cycle (the runtime's logging,
# printing, allocation and locks) form one library instead of a link cycle.
# SOURCES adds files the build generates (under the build tree, which is on
# the include path like the source tree). Further target_* calls on a
# registering library go to <name>_archive.
function(qz_library name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DIRS;DEPS;SYSTEM_LIBS;TEST_LIBS;SOURCES" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  set(srcs)
  set(tests)
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    file(GLOB t CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_test.cpp)
    list(APPEND srcs ${s})
    list(APPEND tests ${t})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  qz_sources_register(registers ${srcs})
  if(registers)
    set(archive ${name}_archive)
    add_library(${archive} STATIC ${srcs} ${ARG_SOURCES})
    set_target_properties(${archive} PROPERTIES OUTPUT_NAME ${name})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive}>")
  else()
    set(archive ${name})
    # A build that finds a registration here must reconfigure first.
    set(check ${CMAKE_CURRENT_BINARY_DIR}/${name}.plain)
    add_custom_command(OUTPUT ${check}
      COMMAND ${CMAKE_COMMAND} -DLIBRARY=${name} -DSTAMP=${check} -DRECONFIGURE=${QZ_RECONFIGURE_STAMP}
        "-DPATTERN=${QZ_REGISTRATION_PATTERN}" "-DSOURCES=${srcs}" -P ${QZ_CMAKE_DIR}/qz_check_plain.cmake
      DEPENDS ${srcs} ${QZ_CMAKE_DIR}/qz_check_plain.cmake VERBATIM)
    add_library(${name} STATIC ${srcs} ${ARG_SOURCES} ${check})
  endif()
  set_property(GLOBAL APPEND PROPERTY QZ_ALL_LIBS ${name})
  target_include_directories(${archive} PUBLIC ${QZ_SOURCE_ROOT} ${CMAKE_BINARY_DIR})
  target_compile_options(${archive} PRIVATE ${QZ_WARNINGS})
  target_link_libraries(${archive} PUBLIC ${ARG_DEPS} ${ARG_SYSTEM_LIBS} Threads::Threads)
  if(QZ_TESTS)
    if(tests)
      add_executable(${name}_test ${tests})
      set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      target_compile_options(${name}_test PRIVATE ${QZ_WARNINGS})
      target_compile_definitions(${name}_test PRIVATE
        QZ_SOURCE_DIR="${QZ_SOURCE_ROOT}" QZ_TESTDATA_DIR="${QZ_SOURCE_ROOT}/../shared/testdata"
        QZ_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
      target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_LIBS}
        GTest::gtest GTest::gmock GTest::gtest_main)
      if(NOT ARG_TEST_TIMEOUT)
        set(ARG_TEST_TIMEOUT ${QZ_TEST_TIMEOUT})
      endif()
      qz_gtest_program(${name}_test TIMEOUT ${ARG_TEST_TIMEOUT} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        ENVIRONMENT "QZ_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
    endif()
  endif()
endfunction()

# Programs whose cases still run one process a case: run whole, a case
# fails after earlier ones.
set(QZ_GTEST_CASES_APART
  # The microphone's tone no longer reaches the peer after earlier calls.
  callaudio_core_test
  # Off-screen and on-screen applications in one program.
  ui_helpers_test
  # Links live as long as their process; the fixture keeps sixteen.
  transport_test
  # A log output is freed through the small allocator an earlier case switched.
  qzc_test
  # Leaks reported at exit and avatar uploads that fail after earlier cases.
  controller_test im_avatar_core_test
)

# qz_gtest_program(<target> [TIMEOUT <seconds>] [WORKING_DIRECTORY <dir>] [ENVIRONMENT <NAME=value>...])
# A googletest program is one test of the suite, run whole: its cases start
# it once and share what their suites set up once, which costs a third of a
# process a case. TIMEOUT (QZ_TEST_TIMEOUT by default) bounds each case; the
# program as a whole has an hour.
function(qz_gtest_program target)
  cmake_parse_arguments(ARG "" "TIMEOUT;WORKING_DIRECTORY" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${QZ_TEST_TIMEOUT})
  endif()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(target IN_LIST QZ_GTEST_CASES_APART)
    # Listing a sanitised binary's tests takes seconds on a loaded machine,
    # and a listing past its time-out stops the whole ctest run.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENVIRONMENT}")
    return()
  endif()
  add_test(NAME ${target}
    COMMAND ${QZ_SYSTEM_PYTHON} ${QZ_SOURCE_ROOT}/tests/support/run_gtest_program.py ${ARG_TIMEOUT}
      $<TARGET_FILE:${target}> --gtest_also_run_disabled_tests
    WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  # 77: every case the program ran was skipped (its outside data is absent, say).
  set_tests_properties(${target} PROPERTIES TIMEOUT 3600 SKIP_RETURN_CODE 77)
  if(ARG_ENVIRONMENT)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# qz_program(<name> LIBS <lib>... SOURCES <file>...)
function(qz_program name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QZ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# Adds every child folder of the current one that has a CMakeLists.txt, so a
# new module folder joins the build without editing its parent.
function(qz_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
