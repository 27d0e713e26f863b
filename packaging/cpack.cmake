# The Debian package: `cpack -G DEB --config <build>/CPackConfig.cmake` (scripts/package.sh runs
# it) writes tabulon_<version>_<arch>.deb with /usr/bin/tabulon and its documentation. Depends
# is computed by dpkg-shlibdeps from the binary itself; built with TABULON_STATIC_RUNTIME it is
# only the C library, at the oldest version whose symbols the binary uses.

# CPack installs the components without building everything first: scripts/package.sh builds
# the tabulon target itself, so packaging from the test build costs no test targets.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(FILES LICENSE DESTINATION share/doc/tabulon RENAME copyright COMPONENT tabulon_doc)
install(FILES README.md CHANGELOG.md DESTINATION share/doc/tabulon COMPONENT tabulon_doc)

set(CPACK_PACKAGE_NAME tabulon)
set(CPACK_PACKAGE_VENDOR "tabulon maintainers")
set(CPACK_PACKAGE_CONTACT "tabulon maintainers <maintainers@users.noreply.c-seed-3e9463e1.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "MCP server that lets an AI assistant read and edit Excel workbooks")
# The summary is the Description's first line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tabulon speaks the Model Context Protocol (JSON-RPC 2.0 over standard input and
output). An assistant registered with it can list the sheets of an .xlsx,
.xlsm, .xltx, .xltm or .xlam workbook, read ranges as displayed values, read
cell formulas, named ranges and data validations, and add, edit and remove
named ranges; a change is saved through a temporary file renamed over the
workbook.")
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tabulon tabulon_doc)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
