# Peer: libavutil's SAD.
find_package(PkgConfig REQUIRED)
pkg_check_modules(H264_ME_BENCH_AV REQUIRED IMPORTED_TARGET libavutil)
target_link_libraries(${name} PRIVATE PkgConfig::H264_ME_BENCH_AV)
