# SPDX-License-Identifier: Apache-2.0
# quarnel_add_interfaces(TARGET FILE...)
#
# Generates C++ from each interface description FILE (a .qidl file) with
# quarnel-idl, at build time, and adds it to TARGET: FILE's stem gives
# STEM.qidl.h and STEM.qidl.cpp in TARGET's build folder, under qidl/,
# which joins TARGET's include path. A source of TARGET includes
# "STEM.qidl.h". TARGET links quarnel::platform as usual.
#
# Works in quarnel's own tree and from the installed package
# (find_package(quarnel) includes this file).
function(quarnel_add_interfaces target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "quarnel_add_interfaces: ${target} is no target")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/qidl/${target})
  foreach(file IN LISTS ARGN)
    get_filename_component(path ${file} ABSOLUTE)
    get_filename_component(name ${file} NAME)
    if(NOT name MATCHES "\\.qidl$")
      message(FATAL_ERROR "quarnel_add_interfaces: ${file} is no .qidl file")
    endif()
    string(REGEX REPLACE "\\.qidl$" "" stem ${name})
    # A description may import the files beside it: any of them changing
    # generates again.
    get_filename_component(folder ${path} DIRECTORY)
    file(GLOB siblings ${folder}/*.qidl)
    add_custom_command(
      OUTPUT ${out}/${stem}.qidl.h ${out}/${stem}.qidl.cpp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND $<TARGET_FILE:quarnel::quarnel-idl> generate -o ${out} ${path}
      DEPENDS ${path} ${siblings} quarnel::quarnel-idl
      COMMENT "Generating C++ from ${name}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out}/${stem}.qidl.h ${out}/${stem}.qidl.cpp)
  endforeach()
  # Public, so that the users of a library that holds a service see its
  # generated headers too.
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${out}>)
endfunction()
