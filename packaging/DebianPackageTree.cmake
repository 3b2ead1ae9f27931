# DebianPackageTree: makes each package's installed tree what Debian policy asks of a package, as debhelper would, before CPack packs it.
# CPack runs it (CPACK_PRE_BUILD_SCRIPTS) on its staging directory, which holds one installed
# tree per component. `cmake --install` never runs it: an install from source keeps its plain
# manual page and unstripped files, and has no use for Debian's documentation files.

# Executables lose their symbols and the compiler's .comment and .note sections, static libraries
# their debug information and time stamps (dh_strip).
function(_strip_tree tree)
  file(GLOB executables "${tree}/usr/bin/*")
  foreach(file IN LISTS executables)
    execute_process(COMMAND ${CPACK_KESTRELON_STRIP} --strip-unneeded --remove-section=.comment
                            --remove-section=.note ${file} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  file(GLOB_RECURSE archives "${tree}/usr/lib/*.a")
  foreach(file IN LISTS archives)
    execute_process(COMMAND ${CPACK_KESTRELON_STRIP} --strip-debug --remove-section=.comment
                            --remove-section=.note --enable-deterministic-archives ${file}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endfunction()

# gzip -9n stores neither the file's name nor its time, so the same tree packs to the same bytes.
function(_compress file)
  execute_process(COMMAND gzip -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${file}.gz PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# Manual pages are compressed (dh_compress); every package carries the copyright file and the
# changelog (dh_installdocs, dh_installchangelogs), and its lintian overrides where it has any.
function(_document_tree tree package)
  file(GLOB_RECURSE pages "${tree}/usr/share/man/*")
  foreach(page IN LISTS pages)
    _compress(${page})
  endforeach()
  set(doc "${tree}/usr/share/doc/${package}")
  file(COPY ${CPACK_KESTRELON_PACKAGING_DIR}/copyright ${CPACK_KESTRELON_PACKAGING_DIR}/changelog DESTINATION ${doc}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  _compress(${doc}/changelog)
  set(overrides "${CPACK_KESTRELON_PACKAGING_DIR}/${package}.lintian-overrides")
  if(EXISTS ${overrides})
    file(MAKE_DIRECTORY "${tree}/usr/share/lintian/overrides")
    file(COPY_FILE ${overrides} "${tree}/usr/share/lintian/overrides/${package}")
    file(CHMOD "${tree}/usr/share/lintian/overrides/${package}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endfunction()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} key)
  set(tree "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  _strip_tree(${tree})
  _document_tree(${tree} ${CPACK_DEBIAN_${key}_PACKAGE_NAME})
endforeach()
