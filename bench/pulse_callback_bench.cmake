# Every stream handler the program installs goes through a timing
# trampoline: the io's own and the plain client's alike.
target_link_options(${name} PRIVATE "LINKER:--wrap=pa_stream_set_write_callback"
  "LINKER:--wrap=pa_stream_set_read_callback")
