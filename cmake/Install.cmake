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
    install(FILES ${dir}/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

# A library built with the sanitizers needs their runtime wherever it is
# linked, in a project that uses the installed package too.
if(Y8_SANITIZE)
  target_link_options(y8fs INTERFACE -fsanitize=address,undefined)
endif()
install(TARGETS y8fs EXPORT y8fsTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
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
set(CPACK_PACKAGE_DESCRIPTION
  "Host-side tools of the Y8_OS operating system: make, fill, list and clean Y8_FS volumes on disk partitions and boot floppies, build a boot floppy, and convert PE executables into Y8_OS applications.")
set(CPACK_PACKAGE_CONTACT "Y8_OS developers <y8os-dev@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
# volmount links libfuse 3 and mounts through fusermount3.
if(TARGET volmount)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libfuse3-3, fuse3")
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
