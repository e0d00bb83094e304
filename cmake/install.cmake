# Installing: `cmake --install build [--prefix P]` puts the programs a user
# runs in P/bin, the programs vemo-play runs (the show, the command
# interpreter, the music player) in P/libexec/vemo, the default show in
# P/share/vemo/show, the show built for the web (which vemokit web puts in a
# page) in P/share/vemo/web-player, the manual pages made from the programs'
# --help, and
# the shell's completion of vemo-play and vemokit.
include(GNUInstallDirs)

install(TARGETS vemo-play vemokit vemo-modgen showgen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vemo.exe vemo-cmd vemomuz RUNTIME DESTINATION ${VEMO_INSTALL_PROGRAMS_DIR})
install(TARGETS vemo_window_module LIBRARY DESTINATION ${VEMO_INSTALL_PROGRAMS_DIR})
# The default show is set up at the end of the configuration (see
# tools/showgen), so its installation is too.
function(vemo_install_show)
  if(TARGET default_show)
    install(DIRECTORY ${CMAKE_BINARY_DIR}/show/ DESTINATION ${VEMO_INSTALL_SHOW_DIR} USE_SOURCE_PERMISSIONS)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vemo_install_show)
install(FILES ${CMAKE_SOURCE_DIR}/docs/music.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(VEMO_WEB_BUILT)
  install(DIRECTORY ${VEMO_WEB_PLAYER_DIR}/ DESTINATION ${VEMO_INSTALL_WEB_PLAYER_DIR})
endif()

# The manual pages, made at build time by help2man from each program's
# --help and --version (not in a sanitizer build, whose programs are slow
# and say the same).
find_program(HELP2MAN help2man)
if(HELP2MAN AND NOT VEMO_SANITIZE)
  set(pages)
  foreach(entry
      "vemo-play|play a vemo show on a VGA display of its own, or record it"
      "vemokit|make and check the data files of a vemo show"
      "vemo-cmd|the command interpreter that runs a vemo show's batch file"
      "vemomuz|the resident music player of a vemo show"
      "vemo-modgen|build an XM module from a tune in vemo's tracker notation"
      "showgen|render the pictures and frames of vemo's default show")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 description)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    set(include)
    set(include_file)
    if(program STREQUAL "vemokit")
      # The kit's page holds the help of every one of its commands.
      set(include_file ${CMAKE_BINARY_DIR}/man/vemokit.h2m)
      add_custom_command(
        OUTPUT ${include_file}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${CMAKE_COMMAND} -DVEMOKIT=$<TARGET_FILE:vemokit> -DOUT=${include_file}
                -P ${CMAKE_SOURCE_DIR}/cmake/vemokit_man.cmake
        DEPENDS vemokit ${CMAKE_SOURCE_DIR}/cmake/vemokit_man.cmake
        VERBATIM)
      set(include --include=${include_file})
    endif()
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${description} ${include}
              --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program} ${include_file}
      COMMENT "Writing the manual page of ${program}"
      VERBATIM)
    list(APPEND pages ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
elseif(NOT HELP2MAN)
  message(STATUS "help2man not found: no manual pages (scripts/deps.sh installs it)")
endif()

# Completion for bash, found by bash-completion under the command's name.
foreach(program vemo-play vemokit)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/completion/vemo.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()
