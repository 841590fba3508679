# Peer: libopenh264's encoder (and its decoder, to measure its PSNR).
find_package(PkgConfig REQUIRED)
pkg_check_modules(H264_BENCH_OPENH264 REQUIRED IMPORTED_TARGET openh264)
target_link_libraries(${name} PRIVATE PkgConfig::H264_BENCH_OPENH264)
