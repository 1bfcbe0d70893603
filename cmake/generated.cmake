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
