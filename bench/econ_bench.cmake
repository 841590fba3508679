# Peers: the webrtc-audio-processing module called directly, and speexdsp.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ECON_BENCH_PEERS REQUIRED IMPORTED_TARGET webrtc-audio-processing speexdsp)
target_link_libraries(${name} PRIVATE PkgConfig::ECON_BENCH_PEERS)
