# Peers: speexdsp (also linked by the audio library), libswresample and
# spandsp's DTMF generator.
find_package(PkgConfig REQUIRED)
pkg_check_modules(AUDIO_BENCH_PEERS REQUIRED IMPORTED_TARGET libswresample libavutil spandsp)
target_link_libraries(${name} PRIVATE PkgConfig::AUDIO_BENCH_PEERS)
