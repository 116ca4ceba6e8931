# Install layout and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

install(FILES ${CORV_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CORV_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CORV_ZSH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${CORV_FISH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The package version: the stamped release without its "v", else an exact
# vX.Y.Z tag, else a development version that sorts before any release.
set(corv_package_version "${CORV_VERSION}")
if(NOT corv_package_version)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} describe --tags --exact-match --match v*
      OUTPUT_VARIABLE corv_package_version RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(corv_package_version "")
    endif()
  endif()
endif()
if(corv_package_version MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$")
  set(corv_package_version "${CMAKE_MATCH_1}")
else()
  set(corv_package_version "0.0.0~dev")
endif()

set(CPACK_PACKAGE_NAME corv)
set(CPACK_PACKAGE_VERSION "${corv_package_version}")
set(CPACK_PACKAGE_VENDOR "corvane")
set(CPACK_PACKAGE_CONTACT "corv maintainers <corv@corvane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the corvane credentials vault")
set(CPACK_PACKAGE_DESCRIPTION
  "corv takes passwords, API keys, TOTP codes, SSH and PGP keys out of a human owner's
end-to-end encrypted vault for agents, build jobs and scripts, verifies every value
against the pinned Tenant signing key, and delivers it to stdout, to self-deleting
files, or into a child process with masked output.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# gpg and gpgconf run as child processes for PGP deliveries; the HTTP,
# keychain, OpenPGP and bcrypt-pbkdf libraries are opened with dlopen on first
# use, so
# dpkg-shlibdeps cannot see them; the linked libraries come from
# dpkg-shlibdeps when it is there.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gnupg, libcurl4, libsecret-1-0, librnp0, libbotan-2-19")
find_program(CORV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CORV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found: the Debian package will list only gnupg")
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
