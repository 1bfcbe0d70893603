# What the program trusts, checked before anything is built:
# - the built-in roots of account requests are a published list of public roots (Debian's
#   Mozilla set), never the machine's trust store, which holds whatever CAs were added locally;
# - a release carries nothing of the stand-in service: neither its test CA nor its update key.
# Included by the build; also runs alone (cmake -D... -P cmake/trust.cmake) with the variables
# below, so the rules can be tried without a whole configure.
#   TOLVEN_BUILTIN_ROOTS  folder of .crt files, one root each
#   TOLVEN_RELEASE        ON for a release
#   TOLVEN_EXTRA_ROOTS    extra PEM roots (must be empty for a release)
#   TOLVEN_UPDATE_PUBKEY_FILE, TOLVEN_STANDIN_PKI  the update key; the stand-in's PKI folder

function(tolven_check_builtin_roots dir)
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "TOLVEN_BUILTIN_ROOTS=${dir} is not a folder of public root certificates "
      "(install Debian's ca-certificates for /usr/share/ca-certificates/mozilla)")
  endif()
  file(REAL_PATH "${dir}" real)
  if(real MATCHES "^/etc/ssl(/|$)")
    message(FATAL_ERROR "TOLVEN_BUILTIN_ROOTS=${dir} is the machine's trust store, which holds locally "
      "added CAs; name a published list of public roots (/usr/share/ca-certificates/mozilla)")
  endif()
  file(GLOB crts "${real}/*.crt")
  set(count 0)
  foreach(crt IN LISTS crts)
    file(READ "${crt}" pem)
    if(pem MATCHES "-----BEGIN CERTIFICATE-----")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "TOLVEN_BUILTIN_ROOTS=${dir} holds no root certificate (.crt)")
  endif()
  set(TOLVEN_BUILTIN_ROOT_COUNT ${count} PARENT_SCOPE)
endfunction()

# The base64 body of the first certificate in a PEM text, without line breaks.
function(tolven_pem_body pem out)
  string(REGEX REPLACE ".*-----BEGIN CERTIFICATE-----(.*)-----END CERTIFICATE-----.*" "\\1" body "${pem}")
  string(REGEX REPLACE "[\r\n\t ]" "" body "${body}")
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

function(tolven_check_release)
  if(NOT TOLVEN_EXTRA_ROOTS STREQUAL "")
    message(FATAL_ERROR "A release trusts no extra roots: TOLVEN_EXTRA_ROOTS=${TOLVEN_EXTRA_ROOTS} must be empty")
  endif()
  set(key "${TOLVEN_UPDATE_PUBKEY_FILE}")
  if(key STREQUAL "" OR NOT EXISTS "${key}")
    message(FATAL_ERROR "A release needs the maker's update key: set TOLVEN_UPDATE_PUBKEY_FILE")
  endif()
  file(READ "${key}" key_text)
  if(EXISTS "${TOLVEN_STANDIN_PKI}/update.pub")
    file(READ "${TOLVEN_STANDIN_PKI}/update.pub" standin_key)
    string(STRIP "${standin_key}" standin_key)
    string(STRIP "${key_text}" key_stripped)
    if(key_stripped STREQUAL standin_key)
      message(FATAL_ERROR "A release does not take the stand-in's update key (TOLVEN_UPDATE_PUBKEY_FILE=${key})")
    endif()
  endif()
  # The stand-in's CA must not hide among the built-in roots either.
  if(EXISTS "${TOLVEN_STANDIN_PKI}/ca.pem")
    file(READ "${TOLVEN_STANDIN_PKI}/ca.pem" ca)
    tolven_pem_body("${ca}" ca_body)
    file(GLOB crts "${TOLVEN_BUILTIN_ROOTS}/*.crt")
    foreach(crt IN LISTS crts)
      file(READ "${crt}" pem)
      tolven_pem_body("${pem}" body)
      if(body STREQUAL ca_body)
        message(FATAL_ERROR "A release does not trust the stand-in's test CA (${crt})")
      endif()
    endforeach()
  endif()
endfunction()

function(tolven_check_trust)
  tolven_check_builtin_roots("${TOLVEN_BUILTIN_ROOTS}")
  if(TOLVEN_RELEASE)
    tolven_check_release()
  endif()
  set(TOLVEN_BUILTIN_ROOT_COUNT ${TOLVEN_BUILTIN_ROOT_COUNT} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tolven_check_trust()
  message(STATUS "trusted: ${TOLVEN_BUILTIN_ROOT_COUNT} built-in roots")
endif()
