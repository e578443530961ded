# The stand-alone database tools: the dump and load programs and their text
# form (library kiv_dbtools, which the tests link), the reference check, the
# index and binary-value tools, the compression helpers and the server's
# unload and load tools.
set(tools ${CMAKE_CURRENT_SOURCE_DIR}/tools)
kiv_library(kiv_dbtools SOURCES ${tools}/dump_stream.cpp ${tools}/load_stream.cpp
            USES kiv_emi kiv_platform)

kiv_program(kivdb_dump_kst DEST bin/dbutil SOURCES ${tools}/dump_main.cpp
            USES kiv_dbtools kiv_dbutil kiv_kestrion)
kiv_program(kivdb_load_kst DEST bin/dbutil SOURCES ${tools}/load_main.cpp
            USES kiv_dbtools kiv_dbutil kiv_kestrion)

find_package(ZLIB REQUIRED)
kiv_library(kiv_dbzip SOURCES ${tools}/zip_stream.cpp SYSTEM ZLIB::ZLIB)
kiv_program(kiv_zip DEST bin/util SOURCES ${tools}/zip_main.cpp USES kiv_dbzip)
kiv_program(kiv_unzip DEST bin/util SOURCES ${tools}/zip_unzip_main.cpp USES kiv_dbzip)

kiv_program(kivdb_refchk_kst DEST bin/dbutil SOURCES ${tools}/refchk_main.cpp
            USES kiv_dbutil kiv_kestrion)
kiv_program(kivdb_index_kst DEST bin/dbutil SOURCES ${tools}/index_main.cpp USES kiv_dbutil)
kiv_program(kivdb_clear_binvals DEST bin/dbutil SOURCES ${tools}/binvals_main.cpp
            USES kiv_dbutil)

# The archiver is the system's own, found where the util directory's
# programs are looked for.
find_program(KIV_BSDTAR bsdtar)
if(KIV_BSDTAR)
  add_custom_command(OUTPUT ${KIV_HOME_DIR}/bin/util/bsdtar
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KIV_HOME_DIR}/bin/util
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${KIV_BSDTAR} ${KIV_HOME_DIR}/bin/util/bsdtar
    COMMENT "Linking the system's bsdtar into bin/util" VERBATIM)
  add_custom_target(kiv_bsdtar ALL DEPENDS ${KIV_HOME_DIR}/bin/util/bsdtar)
else()
  message(FATAL_ERROR "bsdtar is not installed: backup, restore, pack and unpack need it (make deps)")
endif()

# The server's unload and load tools, on the engine's online copy.
kiv_program(kdunload DEST kestrion/bin SOURCES ${tools}/kdunload_main.cpp USES kiv_kestrion)
kiv_program(kdload DEST kestrion/bin SOURCES ${tools}/kdload_main.cpp USES kiv_kestrion)
