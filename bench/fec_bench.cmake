# Peer: Intel ISA-L's Reed-Solomon erasure code.
target_link_libraries(${name} PRIVATE isal)
