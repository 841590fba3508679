# Build-time check of a library configured as a plain archive: a source that
# now registers start-up entries needs the whole-archive link, which only a
# new configure gives. Touches the stamp that makes the next build reconfigure.
foreach(src IN LISTS SOURCES)
  file(STRINGS ${src} hits REGEX "${PATTERN}" LIMIT_COUNT 1)
  if(hits)
    file(TOUCH ${RECONFIGURE})
    message(FATAL_ERROR "${src} registers start-up entries, so library ${LIBRARY} must be linked whole: "
      "build again, and the build reconfigures first")
  endif()
endforeach()
file(TOUCH ${STAMP})
