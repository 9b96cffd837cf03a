# What `cmake --install` puts where, as the Debian package lays it out: the binary, its unit
# and environment file, the man page and the operator's documentation.
include(GNUInstallDirs)

# The unit's directory on Debian 12, whatever the install prefix.
set(QORA_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit goes")
set(QORA_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/qora-api")

install(TARGETS qora-api RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES deploy/systemd/qora-api.service DESTINATION ${QORA_SYSTEMD_UNIT_DIR})
# Holds passwords once filled in: root only.
install(FILES deploy/systemd/env DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/qora-api
        PERMISSIONS OWNER_READ OWNER_WRITE)

configure_file(docs/qora-api.8.in ${PROJECT_BINARY_DIR}/man/qora-api.8 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/qora-api.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES docs/configuration.md docs/production.md DESTINATION ${QORA_DOC_DIR})
install(FILES deploy/systemd/credentials.conf deploy/haproxy.cfg db/schema.sql
        DESTINATION ${QORA_DOC_DIR}/examples)
install(DIRECTORY deploy/prometheus DESTINATION ${QORA_DOC_DIR}/examples)
