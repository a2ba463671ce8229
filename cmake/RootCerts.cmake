# The built-in trust texts ("root.pem" and "extraroot.pem"), generated at build time from the
# system's public root certificates (Debian's ca-certificates) and the maker's own authorities
# (SKYLOOM_MAKER_CA_PEM). Nothing of it is kept in the source tree.

find_program(SKYLOOM_OPENSSL_PROGRAM openssl REQUIRED)
set(SKYLOOM_ROOT_CERT_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Folder of one-certificate PEM files of public roots")
set(SKYLOOM_ROOT_CERT_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of public roots, used when the folder has none")
# File names in SKYLOOM_ROOT_CERT_DIR of the four roots of the default trust file.
set(SKYLOOM_DEFAULT_ROOTS
    "ISRG_Root_X1.crt|DigiCert_Global_Root_G2.crt|USERTrust_RSA_Certification_Authority.crt|GlobalSign_Root_CA.crt"
    CACHE STRING "'|'-separated file names of the four default roots")

set(_root_certs_cpp ${CMAKE_CURRENT_BINARY_DIR}/DWRootCertsData.cpp)
file(GLOB _root_cert_inputs CONFIGURE_DEPENDS ${SKYLOOM_ROOT_CERT_DIR}/*.crt)
if(NOT _root_cert_inputs AND EXISTS ${SKYLOOM_ROOT_CERT_BUNDLE})
  set(_root_cert_inputs ${SKYLOOM_ROOT_CERT_BUNDLE})
endif()
if(SKYLOOM_MAKER_CA_PEM)
  list(APPEND _root_cert_inputs ${SKYLOOM_MAKER_CA_PEM})
endif()

add_custom_command(
  OUTPUT ${_root_certs_cpp}
  COMMAND ${CMAKE_COMMAND}
          -DCERT_DIR=${SKYLOOM_ROOT_CERT_DIR}
          -DBUNDLE=${SKYLOOM_ROOT_CERT_BUNDLE}
          -DDEFAULT_ROOTS=${SKYLOOM_DEFAULT_ROOTS}
          -DMAKER_PEM=${SKYLOOM_MAKER_CA_PEM}
          -DOPENSSL=${SKYLOOM_OPENSSL_PROGRAM}
          -DOUTPUT=${_root_certs_cpp}
          -P ${CMAKE_SOURCE_DIR}/cmake/gen_root_certs.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/gen_root_certs.cmake ${_root_cert_inputs}
  COMMENT "Generating the built-in root certificates"
  VERBATIM)
target_sources(tov_libdw PRIVATE ${_root_certs_cpp})
