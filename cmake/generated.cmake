# Build-time inputs compiled into the program.
set(TOLVEN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TOLVEN_GENERATED_DIR})
set(TOLVEN_GENERATED_SOURCES "")
set(TOLVEN_GENERATED_DEPENDS "")

# Test PKI (CA, loopback server certificate, update-signing key) for the stand-in service.
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/gen-pki.sh ${CMAKE_BINARY_DIR}/pki
  RESULT_VARIABLE pki_rc)
if(NOT pki_rc EQUAL 0)
  message(FATAL_ERROR "could not generate the test PKI")
endif()

# The roots account requests trust, and a release's refusal of the stand-in's CA and key.
set(roots_doc "Folder of the public root authorities (.crt, one each) that account requests trust: Debian's Mozilla set")
set(TOLVEN_BUILTIN_ROOTS /usr/share/ca-certificates/mozilla CACHE PATH "${roots_doc}")
# Build folders configured before the roots became a public list still cache the old default.
if(TOLVEN_BUILTIN_ROOTS STREQUAL "/etc/ssl/certs/ca-certificates.crt")
  set(TOLVEN_BUILTIN_ROOTS /usr/share/ca-certificates/mozilla CACHE PATH "${roots_doc}" FORCE)
  message(STATUS "TOLVEN_BUILTIN_ROOTS moved from the machine's trust store to ${TOLVEN_BUILTIN_ROOTS}")
endif()
set(TOLVEN_STANDIN_PKI ${CMAKE_BINARY_DIR}/pki)
include(${CMAKE_CURRENT_LIST_DIR}/trust.cmake)
tolven_check_trust()
message(STATUS "Account requests trust ${TOLVEN_BUILTIN_ROOT_COUNT} built-in roots from ${TOLVEN_BUILTIN_ROOTS}")

# The application context and the embedded page, written by a host tool at build time.
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(tolven_gen ${CMAKE_SOURCE_DIR}/tools/gen/gen.cpp ${CMAKE_SOURCE_DIR}/src/shell/semver.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/file_write.cpp ${CMAKE_SOURCE_DIR}/src/text/codec.cpp)
target_include_directories(tolven_gen PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(tolven_gen PRIVATE ${TOLVEN_WARNINGS})
target_link_libraries(tolven_gen PRIVATE nlohmann_json::nlohmann_json PkgConfig::BROTLI PkgConfig::GDK_PIXBUF
  PkgConfig::SODIUM Threads::Threads)

set(TOLVEN_VERSION "" CACHE STRING "Version to build instead of the configured one (empty: the configuration's)")
set(gen_stamp ${TOLVEN_GENERATED_DIR}/generated.stamp)
set(gen_sources ${TOLVEN_GENERATED_DIR}/context_data.cpp ${TOLVEN_GENERATED_DIR}/assets_data.cpp)
# The depfile names every input the tool read, the page's folders included, so a page build
# that adds, renames or removes files regenerates the table.
add_custom_command(
  OUTPUT ${gen_stamp}
  BYPRODUCTS ${gen_sources} ${TOLVEN_GENERATED_DIR}/page.bin ${TOLVEN_GENERATED_DIR}/roots.pem
  COMMAND tolven_gen
    --config=${CMAKE_SOURCE_DIR}/config/tolven.conf.json
    --shell-permissions=${CMAKE_SOURCE_DIR}/tools/gen/shell-permissions.json
    --page-dir=${TOLVEN_PAGE_DIR}
    --bridge=${CMAKE_SOURCE_DIR}/src/app/bridge.js
    --ipc=${CMAKE_SOURCE_DIR}/src/shell/ipc.js
    --pubkey=${TOLVEN_UPDATE_PUBKEY_FILE}
    --roots=${TOLVEN_BUILTIN_ROOTS}
    --extra-roots=${TOLVEN_EXTRA_ROOTS}
    --site-origin=${TOLVEN_SITE_ORIGIN}
    --preview-origin=${TOLVEN_PREVIEW_ORIGIN}
    --download-page=${TOLVEN_DOWNLOAD_PAGE}
    --update-endpoint=${TOLVEN_UPDATE_ENDPOINT}
    --version=${TOLVEN_VERSION}
    --out=${TOLVEN_GENERATED_DIR}
    --stamp=${gen_stamp}
    --depfile=${TOLVEN_GENERATED_DIR}/generated.d
  DEPENDS tolven_gen ${CMAKE_SOURCE_DIR}/config/tolven.conf.json ${CMAKE_SOURCE_DIR}/tools/gen/shell-permissions.json
  DEPFILE ${TOLVEN_GENERATED_DIR}/generated.d
  COMMENT "Generating the application context and the embedded page"
  VERBATIM)
add_custom_target(tolven_generated DEPENDS ${gen_stamp})
set(TOLVEN_GENERATED_SOURCES ${gen_sources})
set(TOLVEN_GENERATED_DEPENDS tolven_generated)
