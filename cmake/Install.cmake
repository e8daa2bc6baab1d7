# What `cmake --install` puts under the prefix, and the Debian package that CPack builds from it.
# Only the tool, its documentation and its license are installed: no tests, benchmarks or test libraries.
include(GNUInstallDirs)

install(TARGETS tavrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages are installed compressed, as Debian ships them; -n keeps the archive reproducible.
set(TAVRIN_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/tavrin.1.gz)
add_custom_command(
  OUTPUT ${TAVRIN_MAN_PAGE}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${CMAKE_CURRENT_SOURCE_DIR}/docs/tavrin.1 ${TAVRIN_MAN_PAGE}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/tavrin.1
  VERBATIM)
add_custom_target(tavrin_man_page ALL DEPENDS ${TAVRIN_MAN_PAGE})
install(FILES ${TAVRIN_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES completions/tavrin.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tavrin)

# The license, where Debian keeps every package's: tavrin is MIT, and so is what is compiled into it.
install(FILES cmake/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VENDOR "Tavrin")
set(CPACK_PACKAGE_CONTACT "Tavrin developers <tavrin@invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "capture what the computer plays and stream it to a host program")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tavrin captures the audio that applications play through PipeWire or\n"
    "PulseAudio, all of it or only that of some processes, and streams it as raw\n"
    "PCM on standard output, with one JSON object per line on standard error. It\n"
    "also lists the applications that use audio and answers questions about X11\n"
    "windows.")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries it links against decide Depends, with those it opens at run time: libpipewire and
# libpulse for the audio servers, libxcb for the window commands, libsoxr when a capture converts its
# rate. Debian 13 renamed libpipewire's package (64-bit time_t): the name this machine has. The audio
# server it talks to is only recommended, as is libdbus, which it opens to ask the desktop portal for
# screen access on Wayland.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
execute_process(COMMAND dpkg-query -W -f=\${db:Status-Abbrev} libpipewire-0.3-0t64
                OUTPUT_VARIABLE TAVRIN_PIPEWIRE_T64_STATUS ERROR_QUIET)
if(TAVRIN_PIPEWIRE_T64_STATUS MATCHES "^ii")
  set(TAVRIN_PIPEWIRE_PACKAGE libpipewire-0.3-0t64)
else()
  set(TAVRIN_PIPEWIRE_PACKAGE libpipewire-0.3-0)
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TAVRIN_PIPEWIRE_PACKAGE}, libpulse0, libsoxr0, libxcb1, libxcb-res0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire, wireplumber, libdbus-1-3")
include(CPack)
