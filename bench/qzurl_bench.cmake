# The response-header parser runs beside libhttp-parser.
target_link_libraries(${name} PRIVATE http_parser)
