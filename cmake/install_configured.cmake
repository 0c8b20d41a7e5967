# Run by `cmake --install`: fills a template with the directories of the
# prefix this install uses (the one given by --prefix, if any), so that the
# file names the places the install really put things, and installs it.
# From the install rule: MBS_TEMPLATE, MBS_OUTPUT, MBS_DESTINATION,
# MBS_VERSION, and MBS_DIRS as NAME=dir pairs (BINDIR=bin, ...).
#
# In the template, @MBS_FULL_<NAME>@ is the directory's absolute path and
# @MBS_PC_<NAME>@ the same written from ${prefix} (for pkg-config files);
# a directory configured as an absolute path stays as it is in both.
set(PROJECT_VERSION "${MBS_VERSION}")
foreach(pair IN LISTS MBS_DIRS)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 dir)
  if(IS_ABSOLUTE "${dir}")
    set(MBS_FULL_${name} "${dir}")
    set(MBS_PC_${name} "${dir}")
  else()
    set(MBS_FULL_${name} "${CMAKE_INSTALL_PREFIX}/${dir}")
    set(MBS_PC_${name} "\${prefix}/${dir}")
  endif()
endforeach()
if(NOT IS_ABSOLUTE "${MBS_DESTINATION}")
  set(MBS_DESTINATION "${CMAKE_INSTALL_PREFIX}/${MBS_DESTINATION}")
endif()
configure_file("${MBS_TEMPLATE}" "${MBS_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${MBS_DESTINATION}" TYPE FILE FILES "${MBS_OUTPUT}")
