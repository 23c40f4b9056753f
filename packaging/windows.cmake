# The Windows package: `cpack -G ZIP` in the Windows build directory makes
# ze-dero-<version>-win64.zip, whose top holds ze-dero.exe, ze-dero-list.exe, README.md and
# LICENSE.txt. The programs are linked statically and need nothing else.
install(FILES README.md DESTINATION .)
install(FILES packaging/copyright DESTINATION . RENAME LICENSE.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ze-dero)
set(CPACK_PACKAGE_VENDOR "ze-dero developers")
set(CPACK_PACKAGE_FILE_NAME "ze-dero-${PROJECT_VERSION}-win64")
# Unpacked, the files land where the zip is unpacked, not in a folder of their own.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
