find_package(PkgConfig REQUIRED)
pkg_check_modules(QZLOOP_BENCH_PEERS REQUIRED IMPORTED_TARGET libevent libuv)
target_link_libraries(${name} PRIVATE PkgConfig::QZLOOP_BENCH_PEERS)
