# Peer: libavcodec's H.263 encoder on one thread.
find_package(PkgConfig REQUIRED)
pkg_check_modules(H263_ENCODE_BENCH_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(${name} PRIVATE PkgConfig::H263_ENCODE_BENCH_AV)
