# The Debian package: /usr/bin/murla and /usr/bin/murlactl, its systemd unit,
# the environment file /etc/murla/murla.env (a conffile, root only: it holds the
# client secret), the audit trail's /etc/logrotate.d/murla, the manual pages
# murla(8) and murlactl(8) and the examples. `make package` builds it with CPack.

set(murla_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(murla_packaging_out ${CMAKE_BINARY_DIR}/packaging)

# Debian wants the manual page and the changelog compressed, reproducibly:
# -n keeps the name and time stamp out of the gzip header.
find_program(MURLA_GZIP gzip REQUIRED)
set(murla_compressed_docs)
foreach(doc IN ITEMS murla.8 murlactl.8 changelog)
    add_custom_command(
        OUTPUT ${murla_packaging_out}/${doc}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${murla_packaging_out}
        COMMAND ${MURLA_GZIP} -9nc ${murla_packaging_dir}/${doc} > ${murla_packaging_out}/${doc}.gz
        DEPENDS ${murla_packaging_dir}/${doc}
        COMMENT "Compressing ${doc}"
        VERBATIM)
    list(APPEND murla_compressed_docs ${murla_packaging_out}/${doc}.gz)
endforeach()
add_custom_target(murla_docs ALL DEPENDS ${murla_compressed_docs})

install(TARGETS murla murlactl RUNTIME DESTINATION bin)
install(FILES ${murla_packaging_out}/murla.8.gz ${murla_packaging_out}/murlactl.8.gz
        DESTINATION share/man/man8)
install(FILES ${murla_packaging_dir}/copyright ${murla_packaging_out}/changelog.gz
        DESTINATION share/doc/murla)
install(FILES ${murla_packaging_dir}/murla.service DESTINATION lib/systemd/system)
install(FILES ${murla_packaging_dir}/murla.socket ${murla_packaging_dir}/nginx-murla.conf
              ${murla_packaging_dir}/monitoring/murla-alerts.yml
              ${murla_packaging_dir}/monitoring/murla-dashboard.json
        DESTINATION share/doc/murla/examples)
install(FILES ${murla_packaging_dir}/examples/shared-host/README.md
              ${murla_packaging_dir}/examples/shared-host/murla.env
              ${murla_packaging_dir}/examples/shared-host/shared-host.conf
        DESTINATION share/doc/murla/examples/shared-host)
install(PROGRAMS ${murla_packaging_dir}/examples/shared-host/users-and-groups.sh
                 ${murla_packaging_dir}/examples/shared-host/ask-token.sh
        DESTINATION share/doc/murla/examples/shared-host)
# The audit trail's rotation: a conffile, as an operator may change its rhythm.
install(FILES ${murla_packaging_dir}/murla.logrotate
        DESTINATION /etc/logrotate.d
        RENAME murla)
install(FILES ${murla_packaging_dir}/murla.env
        DESTINATION /etc/murla
        PERMISSIONS OWNER_READ OWNER_WRITE)

# Packaging takes what is built and never builds itself: `make package` builds
# the targets above first (murla, murlactl, murla_docs), and the package tests
# must not rebuild the tree they run from.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME murla)
set(CPACK_PACKAGE_VENDOR "Murla maintainers")
set(CPACK_PACKAGE_CONTACT "Murla maintainers <maintainers@murla.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped, with the debug information (which names the source lines in the
# recovery report's stack traces) in a separate murla-dbgsym package.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "OAuth access-token broker for local HTTP clients
Murla holds one OAuth 2.0 access token for the APIs of Baidu's open
platform, obtained with the client-credentials grant, keeps it across
restarts and hands it, with its expiry, to any local HTTP client that asks.
Clients never hold the client secret.

The package runs Murla as a sandboxed systemd service under a dynamic user,
configured in /etc/murla/murla.env; murlactl checks that file before a
restart and asks the running service for its state.")
# Depends is what the linked libraries need, as dpkg-shlibdeps finds it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${murla_packaging_dir}/conffiles ${murla_packaging_dir}/postinst
    ${murla_packaging_dir}/prerm ${murla_packaging_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
