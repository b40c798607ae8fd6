# Run by CPack on the staged tree, before it is packed (CPACK_PRE_BUILD_SCRIPTS).
#
# The install step makes /etc/quorvel for installs from source. The Debian
# package leaves it out and its postinst makes it instead, and its postrm
# removes it on purge: a directory that dpkg knew of would be kept on removal
# with a warning whenever it holds the administrator's configuration file.
set(_staged "${CPACK_TEMPORARY_DIRECTORY}")
file(REMOVE_RECURSE "${_staged}/etc/quorvel")
file(GLOB _etc_left "${_staged}/etc/*")
if(NOT _etc_left)
  file(REMOVE_RECURSE "${_staged}/etc")
endif()
