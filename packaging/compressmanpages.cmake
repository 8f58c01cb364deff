# Run by CPack on its staging tree: Debian wants manual pages compressed with gzip -9n, and the
# install rules put them in plain, as a prefix install wants them.
set(mandir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_KTARVEX_MANDIR}")
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${mandir}/*")
foreach(page IN LISTS pages)
  if(NOT IS_SYMLINK "${page}" AND NOT page MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot compress ${page}")
    endif()
  endif()
endforeach()
