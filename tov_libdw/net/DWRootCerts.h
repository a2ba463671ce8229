// The built-in trust texts, generated at build time (DWRootCertsData.cpp in the build tree).
#pragma once

#include <cstddef>

// The default trust file "root.pem": four public roots, each as the TLS library's text dump
// followed by its PEM form; LF line ends.
extern const char ROOT_CA_CERTS[];

// The bundle that "extraroot.pem" appends to ROOT_CA_CERTS: PEM lines, each with its "\n", of
// the other public roots and then the maker's own certification authorities. A null entry
// follows the last line.
extern const char* const DW_EXTRA_ROOT_CERT_LINES[];
extern const size_t DW_EXTRA_ROOT_CERT_LINE_COUNT;
extern const size_t DW_EXTRA_ROOT_CERT_COUNT;
extern const size_t DW_DEFAULT_ROOT_CERT_COUNT;
