# Peer: libyuv (no pkg-config file).
find_library(VIDEO_ENGINE_BENCH_YUV yuv REQUIRED)
target_link_libraries(${name} PRIVATE ${VIDEO_ENGINE_BENCH_YUV})
