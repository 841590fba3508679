# The peer, std::regex, trips GCC 12's maybe-uninitialized warning inside its
# own headers when built with the sanitizers (the test tree); not our code.
target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
