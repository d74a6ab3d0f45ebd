# Install rules that depend on the prefix given at install time
# (`cmake --install --prefix`), not the one configured.

# A directory as a file that names it should: absolute ones as they are,
# relative ones under the install prefix, which the install fills in.
function(zeph_installed_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "@ZEPH_INSTALL_PREFIX@/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Installs template (configured now with @ONLY, so its @ZEPH_INSTALL_PREFIX@
# is left) as destination/name, with @ZEPH_INSTALL_PREFIX@ replaced at
# install time by the prefix in use. DESTDIR is left out of it: the file
# names where things are once the staged tree is in place.
function(zeph_install_configured template destination name)
  set(ZEPH_INSTALL_PREFIX "@ZEPH_INSTALL_PREFIX@")
  set(half ${CMAKE_CURRENT_BINARY_DIR}/install-time/${name}.in)
  set(whole ${CMAKE_CURRENT_BINARY_DIR}/install-time/${name})
  configure_file(${template} ${half} @ONLY)
  install(CODE "set(ZEPH_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${half}\" \"${whole}\" @ONLY)")
  install(FILES ${whole} DESTINATION ${destination})
endfunction()

# The system prefix needs no RUNPATH (the loader's own directories hold the
# library), and distributions refuse one there.
function(zeph_install_no_runpath_in_system_prefix target destination)
  if(WIN32)
    return()
  endif()
  if(IS_ABSOLUTE "${destination}")
    set(file "\$ENV{DESTDIR}${destination}/$<TARGET_FILE_NAME:${target}>")
  else()
    set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  endif()
  install(CODE "if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
  file(RPATH_REMOVE FILE \"${file}\")
endif()")
endfunction()
