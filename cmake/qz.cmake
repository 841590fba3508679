# One static library per folder. Sources are every *.cpp / *.c of the folder
# except tests (*_test.cpp); tests beside them form one gtest program per folder.
#
# Libraries are linked whole-archive everywhere: modules register options,
# conversions and plug-ins from objects nothing else references, and those
# registrations must not be dropped by the static linker.

set(QZ_SOURCE_ROOT ${CMAKE_SOURCE_DIR})
# Ctest's time-out of every test, in seconds; TEST_TIMEOUT raises it.
set(QZ_TEST_TIMEOUT 120)

# qz_library(<name> [DIRS <subdir>...] [DEPS <lib>...] [SYSTEM_LIBS <lib>...] [TEST_LIBS <lib>...]
#            [TEST_TIMEOUT <seconds>])
# DIRS lets modules that call each other in a cycle (the runtime's logging,
# printing, allocation and locks) form one library instead of a link cycle.
function(qz_library name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DIRS;DEPS;SYSTEM_LIBS;TEST_LIBS" ${ARGN})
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
  add_library(${name} STATIC ${srcs})
  set_property(GLOBAL APPEND PROPERTY QZ_ALL_LIBS ${name})
  target_include_directories(${name} PUBLIC ${QZ_SOURCE_ROOT})
  target_compile_options(${name} PRIVATE ${QZ_WARNINGS})
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${name} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${dep}>")
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_SYSTEM_LIBS} Threads::Threads)
  if(QZ_TESTS)
    if(tests)
      add_executable(${name}_test ${tests})
      set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      target_compile_options(${name}_test PRIVATE ${QZ_WARNINGS})
      target_compile_definitions(${name}_test PRIVATE
        QZ_SOURCE_DIR="${QZ_SOURCE_ROOT}" QZ_TESTDATA_DIR="${QZ_SOURCE_ROOT}/../shared/testdata"
        QZ_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
      target_link_libraries(${name}_test PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>" ${ARG_TEST_LIBS}
        GTest::gtest GTest::gmock GTest::gtest_main)
      if(NOT ARG_TEST_TIMEOUT)
        set(ARG_TEST_TIMEOUT ${QZ_TEST_TIMEOUT})
      endif()
      gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        PROPERTIES ENVIRONMENT "QZ_BIN_DIR=${CMAKE_BINARY_DIR}/bin" TIMEOUT ${ARG_TEST_TIMEOUT})
    endif()
  endif()
endfunction()

# qz_program(<name> LIBS <lib>... SOURCES <file>...)
function(qz_program name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QZ_WARNINGS})
  foreach(dep IN LISTS ARG_LIBS)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${dep}>")
  endforeach()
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
