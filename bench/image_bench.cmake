# Peers: libyuv (no pkg-config file) and libswscale.
find_package(PkgConfig REQUIRED)
find_library(IMAGE_BENCH_YUV yuv REQUIRED)
pkg_check_modules(IMAGE_BENCH_SWS REQUIRED IMPORTED_TARGET libswscale libavutil)
target_link_libraries(${name} PRIVATE ${IMAGE_BENCH_YUV} PkgConfig::IMAGE_BENCH_SWS)
