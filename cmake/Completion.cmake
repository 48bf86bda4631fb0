# Bash completion: one script, installed where bash-completion looks for a
# command's completion on first use (share/bash-completion/completions/<program>),
# under the first program's name, with a relative symbolic link for each of
# the others.
set(Y8_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
list(GET Y8_INSTALLED_PROGRAMS 0 y8_completion_file)
install(FILES completion/y8tools.bash DESTINATION ${Y8_COMPLETION_DIR} RENAME ${y8_completion_file})
foreach(program IN LISTS Y8_INSTALLED_PROGRAMS)
  if(NOT program STREQUAL y8_completion_file)
    install(CODE "file(CREATE_LINK ${y8_completion_file}
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${Y8_COMPLETION_DIR}/${program}\" SYMBOLIC)")
  endif()
endforeach()
