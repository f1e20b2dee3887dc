# SPDX-License-Identifier: Apache-2.0
# quarnel_gzip(SOURCE TARGET): compresses SOURCE (a file of this source or
# build folder) into <build folder>/<name>.gz, as Debian compresses manual
# pages and changelogs (gzip -9, no name or time stamp, so that the bytes
# are the same at every build), as part of the build target TARGET, which
# is made on first use. The compressed file's path is set in
# QUARNEL_GZIPPED.
function(quarnel_gzip source target)
  get_filename_component(name ${source} NAME)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/gzip/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${source} VERBATIM)
  if(NOT TARGET ${target})
    add_custom_target(${target} ALL)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY SOURCES ${copy}.gz)
  set(QUARNEL_GZIPPED ${copy}.gz PARENT_SCOPE)
endfunction()
