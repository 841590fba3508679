# Peer: libavcodec's H.264 decoder on one thread.
find_package(PkgConfig REQUIRED)
pkg_check_modules(H264_BENCH_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(${name} PRIVATE PkgConfig::H264_BENCH_AV)
target_compile_definitions(${name} PRIVATE QZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
