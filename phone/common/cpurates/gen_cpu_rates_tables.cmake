# Turns the processor tables (cpu_rates.txt) into C++ at build time.
# cmake -DIN=<cpu_rates.txt> -DOUT=<cpu_rates_tables.cpp> -P gen_cpu_rates_tables.cmake

cmake_minimum_required(VERSION 3.25)

file(STRINGS "${IN}" lines ENCODING UTF-8)
set(section "")
set(number 0)
foreach(section_name names newer older own)
  set(rows_${section_name} "")
  set(count_${section_name} 0)
endforeach()
set(field_count_names 2)
set(field_count_newer 9)
set(field_count_older 9)
set(field_count_own 6)

function(fail message)
  message(FATAL_ERROR "${IN}:${number}: ${message}")
endfunction()

set(whole "^[0-9]+$")
set(decimal "^[0-9]+(\\.[0-9]+)?$")
# Fails unless each named field matches the pattern.
function(check pattern what)
  foreach(v IN LISTS ARGN)
    if(NOT "${${v}}" MATCHES "${pattern}")
      fail("${v} is not ${what}")
    endif()
  endforeach()
endfunction()

foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(line MATCHES "^\\[(names|newer|older|own)\\]$")
    set(section "${CMAKE_MATCH_1}")
    continue()
  endif()
  if(section STREQUAL "")
    fail("a row before the first section")
  endif()
  if(line MATCHES "[\"\\\\;]")
    fail("quotes, backslashes and semicolons are not allowed")
  endif()
  string(REPLACE "|" ";" raw "${line}")
  set(fields "")
  foreach(f IN LISTS raw)
    string(STRIP "${f}" f)
    list(APPEND fields "${f}")
  endforeach()
  list(LENGTH fields n)
  if(NOT n EQUAL field_count_${section})
    fail("${n} fields where [${section}] has ${field_count_${section}}")
  endif()
  if(section STREQUAL "names")
    list(GET fields 0 table)
    list(GET fields 1 prefix)
    string(APPEND rows_names "    {\"${table}\", \"${prefix}\"},\n")
  elseif(section STREQUAL "own")
    list(GET fields 0 brand)
    list(GET fields 1 threads)
    list(GET fields 2 cores)
    list(GET fields 3 clock)
    list(GET fields 4 score1)
    list(GET fields 5 score2)
    check("${whole}" "a whole number" threads cores clock)
    check("${decimal}" "a number" score1 score2)
    string(APPEND rows_own "    {\"${brand}\", ${threads}, ${cores}, ${clock}, ${score1}f, ${score2}f},\n")
  else()
    list(GET fields 0 name)
    list(GET fields 1 class)
    list(GET fields 2 threads)
    list(GET fields 3 clock)
    list(GET fields 4 memory_type)
    list(GET fields 5 memory_clock)
    list(GET fields 6 suite)
    list(GET fields 7 score)
    list(GET fields 8 per_core)
    if(NOT class MATCHES "^(DT|M|WS)$")
      fail("class must be DT, M or WS")
    endif()
    check("${whole}" "a whole number" threads suite)
    check("${decimal}" "a number" score)
    if(NOT per_core MATCHES "^[01]$")
      fail("per-core must be 0 or 1")
    endif()
    if(per_core)
      set(per_core true)
    else()
      set(per_core false)
    endif()
    string(APPEND rows_${section}
      "    {\"${name}\", \"${class}\", ${threads}, \"${clock}\", \"${memory_type}\", \"${memory_clock}\", ${suite}, ${score}f, ${per_core}},\n")
  endif()
  math(EXPR count_${section} "${count_${section}} + 1")
endforeach()

# C++ has no empty arrays: an empty table holds one zero row and a count of 0.
if(count_newer EQUAL 0)
  set(rows_newer "    {nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0.0f, false},\n")
endif()
if(count_older EQUAL 0)
  set(rows_older "    {nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0.0f, false},\n")
endif()
if(count_own EQUAL 0)
  set(rows_own "    {nullptr, 0, 0, 0, 0.0f, 0.0f},\n")
endif()
if(count_names EQUAL 0)
  fail("no [names] rows")
endif()

set(text "// Generated from cpu_rates.txt at build time; edit that file instead.
#include \"phone/common/cpurates/cpu_rates_tables.h\"

const cpu_name_row cpu_name_rows[] = {
${rows_names}};
const size_t cpu_name_row_count = ${count_names};

const cpu_bench_row cpu_newer_rows[] = {
${rows_newer}};
const size_t cpu_newer_row_count = ${count_newer};

const cpu_bench_row cpu_older_rows[] = {
${rows_older}};
const size_t cpu_older_row_count = ${count_older};

const cpu_own_device_row cpu_own_device_rows[] = {
${rows_own}};
const size_t cpu_own_device_row_count = ${count_own};
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
