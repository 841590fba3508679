# Build-time savings applied once every target exists: test code compiled
# with QZ_TEST_CODE_OPTIONS, and precompiled headers shared by targets that
# parse the same heavy headers (Qt, googletest).
#
# A precompiled header is reused only between targets compiled alike, so the
# targets fall into groups by what they reach (Qt Widgets, Qt Gui, Qt Core,
# googletest) and whether they are test code; each group's header is built
# once, by a small object library of its own, with the same options.

# Qt's and googletest's headers that most of their users include.
set(QZ_PCH_QT_CORE <QObject> <QPointer> <QString> <QStringList> <QTimer> <QDateTime> <QLocale> <QUrl>
  <QCoreApplication> <QFile> <QRegularExpression>)
set(QZ_PCH_QT_GUI <QColor> <QImage> <QPainter> <QPainterPath> <QGuiApplication> <QMouseEvent> <QKeyEvent>)
set(QZ_PCH_QT_WIDGETS <QWidget> <QLabel> <QVBoxLayout> <QHBoxLayout> <QGridLayout> <QPushButton> <QLineEdit>
  <QApplication> <QDialog> <QMenu> <QFrame>)
set(QZ_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)
set(QZ_PCH_STD <string> <vector> <memory> <optional> <functional> <map> <algorithm>)

# Some libraries compile with -pthread, which defines _REENTRANT, and a
# header precompiled without it would not be used: all sharers get it. A
# header that cannot be used is only a lost saving, never a failed build.
set(QZ_PCH_OPTIONS -pthread -Wno-error=invalid-pch)

# Every target defined in `dir` and the folders below it.
function(qz_collect_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    qz_collect_targets(more ${child})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The imported libraries of interest that `target` reaches through its links
# (in `out`: any of Qt6::Widgets, Qt6::Gui, Qt6::Core, GTest).
function(qz_reached out target)
  get_property(known GLOBAL PROPERTY QZ_REACHED_${target} SET)
  if(known)
    get_property(found GLOBAL PROPERTY QZ_REACHED_${target})
    set(${out} ${found} PARENT_SCOPE)
    return()
  endif()
  # Marked first, so that a cycle of links ends.
  set_property(GLOBAL PROPERTY QZ_REACHED_${target} "")
  set(found)
  get_target_property(type ${target} TYPE)
  set(links)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${target} LINK_LIBRARIES)
  endif()
  get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(item IN LISTS links iface)
    if(NOT item)
      continue()
    endif()
    # $<LINK_LIBRARY:WHOLE_ARCHIVE,x_archive> names its target last.
    string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Z_]+,(.+)>$" "\\1" item "${item}")
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" item "${item}")
    if(item MATCHES "^Qt6::(Widgets|Gui|Core)$")
      list(APPEND found "${item}")
    elseif(item MATCHES "^GTest::")
      # Only where googletest was found for the whole tree.
      if(TARGET GTest::gtest)
        list(APPEND found GTest)
      endif()
    elseif(TARGET "${item}")
      get_target_property(imported "${item}" IMPORTED)
      if(imported AND item MATCHES "^Qt6::")
        # Qt's other modules bring Core; Test and DBus nothing of our sets.
        list(APPEND found Qt6::Core)
      elseif(NOT imported)
        qz_reached(sub "${item}")
        list(APPEND found ${sub})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set_property(GLOBAL PROPERTY QZ_REACHED_${target} "${found}")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# True when `target` is test code: every target of tests/ and fuzz/, and each
# library's test program.
function(qz_is_test_code out target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(type ${target} TYPE)
  set(result FALSE)
  if(dir MATCHES "^${QZ_SOURCE_ROOT}/(tests|fuzz)(/|$)" OR
     (type STREQUAL "EXECUTABLE" AND target MATCHES "_test$"))
    set(result TRUE)
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The group's object library that builds its precompiled header.
function(qz_pch_group out test_code reached)
  set(qt)
  foreach(level Widgets Gui Core)
    if("Qt6::${level}" IN_LIST reached)
      set(qt ${level})
      break()
    endif()
  endforeach()
  set(gtest FALSE)
  if("GTest" IN_LIST reached)
    set(gtest TRUE)
  endif()
  if(NOT qt AND NOT gtest)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(TOLOWER "qz_pch_${qt}_gtest${gtest}_test${test_code}" group)
  if(NOT TARGET ${group})
    set(headers ${QZ_PCH_STD})
    set(libs Threads::Threads)
    if(qt)
      list(APPEND headers ${QZ_PCH_QT_CORE})
      list(APPEND libs Qt6::Core)
    endif()
    if(qt STREQUAL "Gui" OR qt STREQUAL "Widgets")
      list(APPEND headers ${QZ_PCH_QT_GUI})
      list(APPEND libs Qt6::Gui)
    endif()
    if(qt STREQUAL "Widgets")
      list(APPEND headers ${QZ_PCH_QT_WIDGETS})
      list(APPEND libs Qt6::Widgets)
    endif()
    if(gtest)
      list(APPEND headers ${QZ_PCH_GTEST})
      list(APPEND libs GTest::gtest GTest::gmock)
    endif()
    # The header is all there is to build; an object library needs a source.
    set(anchor ${CMAKE_BINARY_DIR}/qz_pch_anchor.cpp)
    if(NOT EXISTS ${anchor})
      file(WRITE ${anchor} "")
    endif()
    add_library(${group} OBJECT ${anchor})
    target_compile_options(${group} PRIVATE ${QZ_WARNINGS})
    if(test_code)
      target_compile_options(${group} PRIVATE ${QZ_TEST_CODE_OPTIONS})
    endif()
    target_compile_options(${group} PRIVATE ${QZ_PCH_OPTIONS})
    target_link_libraries(${group} PRIVATE ${libs})
    target_precompile_headers(${group} PRIVATE ${headers})
  endif()
  set(${out} ${group} PARENT_SCOPE)
endfunction()

# The user interface's libraries and their test programs compile their
# sources eight to a file: the Qt headers each source parses are then parsed
# once a batch, which takes a third to a half off their compile time. A
# source named in cmake/unity_apart.txt defines a file-local name that
# another source of its target defines as well, and compiles alone; `apart`
# holds those sources' full paths.
function(qz_unity_build target apart)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(SET normal NORMALIZE "${source}")
    if(normal IN_LIST apart)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# A Qt target none of whose sources, nor the headers named like them,
# declares an object, gadget or namespace for moc gets nothing from AUTOMOC
# but a moc pass and the compile of an empty file: it is turned off there.
# A target with a source the build generates keeps it.
function(qz_drop_idle_automoc target)
  get_target_property(automoc ${target} AUTOMOC)
  if(NOT automoc)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|h)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE)
    if(NOT EXISTS ${source})
      return()
    endif()
    cmake_path(REMOVE_EXTENSION source LAST_ONLY OUTPUT_VARIABLE stem)
    foreach(file IN ITEMS ${source} ${stem}.h ${stem}_p.h)
      if(EXISTS ${file})
        file(STRINGS ${file} found REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA" LIMIT_COUNT 1)
        if(found)
          return()
        endif()
      endif()
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES AUTOMOC OFF)
endfunction()

function(qz_apply_build_speed)
  qz_collect_targets(targets ${CMAKE_SOURCE_DIR})
  if(QZ_UNITY_BUILD)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QZ_CMAKE_DIR}/unity_apart.txt)
    file(STRINGS ${QZ_CMAKE_DIR}/unity_apart.txt unity_apart REGEX "^[^#]")
    list(TRANSFORM unity_apart PREPEND ${QZ_SOURCE_ROOT}/)
  endif()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR target MATCHES "^qz_pch_")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources MATCHES "\\.(cpp|cc)(;|$)")
      continue()
    endif()
    qz_is_test_code(test_code ${target})
    if(test_code)
      target_compile_options(${target} PRIVATE ${QZ_TEST_CODE_OPTIONS})
    endif()
    qz_drop_idle_automoc(${target})
    get_target_property(dir ${target} SOURCE_DIR)
    if(QZ_UNITY_BUILD AND dir MATCHES "^${QZ_SOURCE_ROOT}/phone/hollin/")
      qz_unity_build(${target} "${unity_apart}")
    endif()
    # Fuzz programs and benchmarks reach Qt only through the libraries they
    # link, and loading a header they never use costs more than it saves.
    if(QZ_PRECOMPILED_HEADERS AND NOT dir MATCHES "^${QZ_SOURCE_ROOT}/(fuzz|bench)(/|$)")
      qz_reached(reached ${target})
      qz_pch_group(group ${test_code} "${reached}")
      if(group)
        target_precompile_headers(${target} REUSE_FROM ${group})
        target_compile_options(${target} PRIVATE ${QZ_PCH_OPTIONS})
      endif()
    endif()
  endforeach()
endfunction()
