# SPDX-License-Identifier: Apache-2.0
# quarnel_configure_at_install(TEMPLATE OUTPUT COMPONENT): makes OUTPUT from
# TEMPLATE when COMPONENT is installed rather than when the project is
# configured, so that the @QUARNEL_...@ paths in it name where the files
# really land, also with `cmake --install --prefix DIR`. The paths set here are absolute paths under
# the install prefix (without DESTDIR, which only stages the files).
function(quarnel_configure_at_install template output component)
  install(CODE "
    function(quarnel_full_path out dir)
      if(IS_ABSOLUTE \"\${dir}\")
        set(\${out} \"\${dir}\" PARENT_SCOPE)
      else()
        set(\${out} \"\${CMAKE_INSTALL_PREFIX}/\${dir}\" PARENT_SCOPE)
      endif()
    endfunction()
    quarnel_full_path(QUARNEL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    quarnel_full_path(QUARNEL_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}/quarnel\")
    set(QUARNEL_NAMES_PROGRAM \"\${QUARNEL_LIBEXECDIR}/quarnel-names\")
    configure_file(\"${template}\" \"${output}\" @ONLY)
  " COMPONENT ${component})
endfunction()
