# Its peer is spdlog's asynchronous logger.
find_package(spdlog REQUIRED)
target_link_libraries(ui_shell_bench PRIVATE spdlog::spdlog)
