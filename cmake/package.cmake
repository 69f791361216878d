# What `cmake --install` and the Debian package hold beyond the programs: the manual pages,
# gzipped as Debian keeps them, and the package's copyright and changelog. `make deb` builds
# the package kvarn with CPack.
set(KVARN_MAN_PAGES kvarn.6)
if(TARGET duskhost)
  list(APPEND KVARN_MAN_PAGES duskhost.6)
endif()
set(KVARN_GZIPPED)
foreach(file IN LISTS KVARN_MAN_PAGES ITEMS changelog)
  if(file STREQUAL "changelog")
    set(source ${CMAKE_SOURCE_DIR}/packaging/changelog)
  else()
    set(source ${CMAKE_SOURCE_DIR}/docs/${file})
  endif()
  # -n: no name or time stamp inside, so the same page always gives the same bytes.
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/gz/${file}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz
    COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${source} ${CMAKE_BINARY_DIR}/gz/${file}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND KVARN_GZIPPED ${CMAKE_BINARY_DIR}/gz/${file}.gz)
endforeach()
add_custom_target(gzipped_docs ALL DEPENDS ${KVARN_GZIPPED})

set(KVARN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kvarn)
foreach(page IN LISTS KVARN_MAN_PAGES)
  install(FILES ${CMAKE_BINARY_DIR}/gz/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/gz/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${KVARN_DOC_DIR})
# A sample settings file to copy into a host directory.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/KVARN.INI DESTINATION ${KVARN_DOC_DIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KESTROVAN developers <kvarn@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "wounded courier adventure module for the Duskmoor door game")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Once a day a caller steps from the host game's Other Places menu into the\n"
    "module, finds the wounded courier of the realm, may deliver the messages in\n"
    "the saddlebag, may carry the courier to the healer, and is paid through the\n"
    "host's mail file. Several BBS nodes run it at once against the same host\n"
    "files.\n"
    "The package also holds duskhost, a stand-in host game to try the module with.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# Not "games": Debian keeps games in /usr/games, and the module's programs are in bin/ for
# every kind of install alike.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

if(KVARN_TESTS)
  add_test(NAME debian_package
           COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/check-package.sh ${CMAKE_BINARY_DIR})
  # A guard against a hang, not a time the build is held to: cpack installs and strips both
  # programs, which took over two minutes once beside several whole suites at once.
  set_tests_properties(debian_package PROPERTIES TIMEOUT 300)
endif()
