# Peer: lwIP's Internet checksum (liblwip-dev), linked by this benchmark only.
target_include_directories(${name} SYSTEM PRIVATE /usr/include/lwip)
target_link_libraries(${name} PRIVATE lwip)
