# The installed tree (relocatable: `cmake --install <build> --prefix <dir>`):
#
#   <prefix>/lib/talvio/versions/<version>/bin/talvio      the program
#   <prefix>/lib/talvio/versions/<version>/bin/talvio-web-process  the web engine's helpers' launcher
#   <prefix>/lib/talvio/versions/<version>/lib/...         its decoding module
#   <prefix>/lib/talvio/versions/<version>/share/...       its icon and .desktop file
#   <prefix>/lib/talvio/current -> versions/<version>     the version that runs
#   <prefix>/bin/talvio -> ../lib/talvio/current/bin/talvio
#   <prefix>/share/applications/app.talvio.desktop.desktop
#   <prefix>/share/icons/hicolor/128x128/apps/app.talvio.desktop.png
#
# The page's files are embedded in the program. An update archive holds one
# version folder's contents and is unpacked beside the running version.
set(TALVIO_DESKTOP_ENTRY_IN ${PROJECT_SOURCE_DIR}/config/talvio.desktop.in)

# Installs `target` as the program of the tree, in the install component
# `component`; a further argument EXCLUDE_FROM_ALL keeps it out of a plain
# `cmake --install`.
function(talvio_install_tree target version component)
  set(vdir lib/talvio/versions/${version})
  set(ARGN_EXCLUDE ${ARGN})
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${vdir}/bin RENAME talvio COMPONENT ${component} ${ARGN_EXCLUDE})
  # The launcher of the web engine's helpers, looked for beside the program.
  install(PROGRAMS $<TARGET_FILE:talvio-web-process> DESTINATION ${vdir}/bin COMPONENT ${component} ${ARGN_EXCLUDE})
  # The modules (decoding, sound, credential store, HTTP transfers) are loaded on first use from the lib
  # folder beside bin.
  foreach(module IN LISTS TALVIO_MODULES)
    install(FILES $<TARGET_FILE:${module}> DESTINATION ${vdir}/lib COMPONENT ${component} ${ARGN_EXCLUDE})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/config/icons/128x128.png DESTINATION ${vdir}/share/icons
    RENAME ${TALVIO_IDENTIFIER}.png COMPONENT ${component} ${ARGN_EXCLUDE})
  install(FILES ${PROJECT_SOURCE_DIR}/config/icons/128x128.png DESTINATION share/icons/hicolor/128x128/apps
    RENAME ${TALVIO_IDENTIFIER}.png COMPONENT ${component} ${ARGN_EXCLUDE})
  # The links and the desktop entry name the prefix chosen at install time.
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(MAKE_DIRECTORY \"\${root}/bin\" \"\${root}/share/applications\")
    file(REMOVE \"\${root}/lib/talvio/current\" \"\${root}/bin/talvio\")
    file(CREATE_LINK \"versions/${version}\" \"\${root}/lib/talvio/current\" SYMBOLIC)
    file(CREATE_LINK \"../lib/talvio/current/bin/talvio\" \"\${root}/bin/talvio\" SYMBOLIC)
    set(TALVIO_EXEC \"\${CMAKE_INSTALL_PREFIX}/bin/talvio\")
    set(TALVIO_ICON \"${TALVIO_IDENTIFIER}\")
    configure_file(\"${TALVIO_DESKTOP_ENTRY_IN}\" \"\${root}/share/applications/${TALVIO_IDENTIFIER}.desktop\" @ONLY)
    configure_file(\"${TALVIO_DESKTOP_ENTRY_IN}\" \"\${root}/lib/talvio/versions/${version}/share/${TALVIO_IDENTIFIER}.desktop\" @ONLY)
  " COMPONENT ${component} ${ARGN_EXCLUDE})
endfunction()

# The update archive of `target` as `version`: a gzip-compressed tar of the
# version folder's contents, written to `out` by the custom target `name`.
function(talvio_update_archive name target out all)
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${name}-stage)
  set(module_files)
  foreach(module IN LISTS TALVIO_MODULES)
    list(APPEND module_files $<TARGET_FILE:${module}>)
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/bin ${stage}/lib ${stage}/share/icons
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${stage}/bin/talvio
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:talvio-web-process> ${stage}/bin/
    COMMAND ${CMAKE_COMMAND} -E copy ${module_files} ${stage}/lib/
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/config/icons/128x128.png
            ${stage}/share/icons/${TALVIO_IDENTIFIER}.png
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar czf ${out} --format=gnutar bin lib share
    DEPENDS ${target} talvio-web-process ${TALVIO_MODULES}
    VERBATIM)
  if(all)
    add_custom_target(${name} ALL DEPENDS ${out})
  else()
    add_custom_target(${name} DEPENDS ${out})
  endif()
endfunction()

talvio_install_tree(talvio ${PROJECT_VERSION} app)
talvio_update_archive(update-archive talvio ${CMAKE_BINARY_DIR}/talvio-${PROJECT_VERSION}.tar.gz OFF)
