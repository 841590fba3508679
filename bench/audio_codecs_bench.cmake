# Peer: spandsp's G.711 and G.722 coders.
find_package(PkgConfig REQUIRED)
pkg_check_modules(AUDIO_CODECS_BENCH_PEERS REQUIRED IMPORTED_TARGET spandsp)
target_link_libraries(${name} PRIVATE PkgConfig::AUDIO_CODECS_BENCH_PEERS)
