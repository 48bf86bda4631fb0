# Installing the tool set: the programs, their manual pages, and the volume
# library with a CMake package file; and the Debian package built from that.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Program name and the folder that holds its sources and its manual page.
set(Y8_PROGRAM_DIRS
  volshow=partition-tools/volshow
  volprep=partition-tools/volprep
  objwrap=partition-tools/objwrap
  volstore=partition-tools/volstore
  volerase=partition-tools/volerase
  volcompact=partition-tools/volcompact
  volresize=partition-tools/volresize
  volget=partition-tools/volget
  volcheck=partition-tools/volcheck
  volmount=partition-tools/volmount
  volbuild=partition-tools/volbuild
  floplist=floppy-tools/floplist
  flopput=floppy-tools/flopput
  flopdrop=floppy-tools/flopdrop
  bootflop=bootflop
  peconv=peconv
)
# Manual pages and the package's changelog are installed compressed, without
# a name or time in the gzip header, so that the same sources give the same bytes.
find_program(Y8_GZIP gzip REQUIRED)
set(Y8_COMPRESSED_DOCS "")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man ${CMAKE_BINARY_DIR}/doc)
function(y8_compressed source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "\"$1\" -9n -c \"$2\" >\"$3\"" sh ${Y8_GZIP} ${source} ${output}
    DEPENDS ${source} VERBATIM)
  set(Y8_COMPRESSED_DOCS ${Y8_COMPRESSED_DOCS} ${output} PARENT_SCOPE)
endfunction()

set(Y8_INSTALLED_PROGRAMS "")
foreach(entry IN LISTS Y8_PROGRAM_DIRS)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 program)
  list(GET pair 1 dir)
  if(NOT TARGET ${program})
    continue()
  endif()
  list(APPEND Y8_INSTALLED_PROGRAMS ${program})
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${program}.1)
    y8_compressed(${CMAKE_SOURCE_DIR}/${dir}/${program}.1 ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
    install(FILES ${CMAKE_BINARY_DIR}/man/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

# What the distribution asks of every package: its copyright and its changelog.
set(Y8_MAINTAINER "Y8_OS developers <y8os-dev@example.org>")
configure_file(cmake/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
y8_compressed(${CMAKE_BINARY_DIR}/doc/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES cmake/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_target(y8_compressed_docs ALL DEPENDS ${Y8_COMPRESSED_DOCS})

# A library built with the sanitizers needs their runtime wherever it is
# linked, in a project that uses the installed package too.
if(Y8_SANITIZE)
  target_link_options(y8fs INTERFACE -fsanitize=address,undefined)
endif()
install(TARGETS y8fs EXPORT y8fsTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A stripped install (the package's) leaves the library's debug sections out
# too; its symbols stay, for the projects that link it.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:y8fs>\")
endif()")
list(TRANSFORM Y8FS_PUBLIC_HEADERS PREPEND volume/)
install(FILES ${Y8FS_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/y8fs)
set(Y8FS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/y8fs)
install(EXPORT y8fsTargets NAMESPACE y8fs:: DESTINATION ${Y8FS_CMAKE_DIR})
configure_package_config_file(cmake/y8fsConfig.cmake.in ${CMAKE_BINARY_DIR}/y8fsConfig.cmake
  INSTALL_DESTINATION ${Y8FS_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/y8fsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/y8fsConfig.cmake ${CMAKE_BINARY_DIR}/y8fsConfigVersion.cmake
  DESTINATION ${Y8FS_CMAKE_DIR})

set(CPACK_PACKAGE_NAME y8tools)
set(CPACK_PACKAGE_VENDOR "Y8_OS")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tools to make, fill, list and clean Y8_FS volumes")
set(CPACK_PACKAGE_DESCRIPTION "Host-side tools of the Y8_OS operating system: make, fill, list and
clean Y8_FS volumes on disk partitions and boot floppies, build a boot
floppy, and convert PE executables into Y8_OS applications. With the
volume library and its headers, to write further tools against the format.")
set(CPACK_PACKAGE_CONTACT "${Y8_MAINTAINER}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The libraries the programs link are found from the binaries (dpkg-shlibdeps);
# fusermount3, which volmount runs to mount and unmount, is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TARGET volmount)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
endif()
# The programs without their debug sections; no debug package is made.
set(CPACK_STRIP_FILES ON)
include(CPack)
