# The libopenh264 tool writes the two-layer stream; the test tree already
# has it, the release tree builds it here.
if(NOT TARGET openh264_tool)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(H264_SVC_BENCH_OPENH264 REQUIRED IMPORTED_TARGET openh264)
  find_package(OpenSSL REQUIRED)
  add_executable(openh264_tool ${CMAKE_SOURCE_DIR}/tests/support/h264/openh264_tool.c)
  target_compile_options(openh264_tool PRIVATE ${QZ_WARNINGS})
  target_link_libraries(openh264_tool PRIVATE PkgConfig::H264_SVC_BENCH_OPENH264 OpenSSL::Crypto)
endif()
add_dependencies(${name} openh264_tool)
target_compile_definitions(${name} PRIVATE H264_SVC_BENCH_TOOL="$<TARGET_FILE:openh264_tool>")
