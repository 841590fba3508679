# Peers: spandsp's G.711 and G.722 coders, ffmpeg's iLBC decoder, faad2.
find_package(PkgConfig REQUIRED)
pkg_check_modules(AUDIO_CODECS_BENCH_PEERS REQUIRED IMPORTED_TARGET spandsp libavcodec libavutil)
target_link_libraries(${name} PRIVATE PkgConfig::AUDIO_CODECS_BENCH_PEERS faad)
