// Public suffixes, under which a Domain attribute would send a cookie to every site of the
// registry: the list the library keeps.
#include "CLICookieJar.h"
#include "DWPublicSuffix.h"

void CLICookieJar::setPublicSuffixListPath(const std::string& path) {
    DWPublicSuffix::setListPath(path);
}

bool CLICookieJar::isPublicSuffix(const std::string& domain) {
    return DWPublicSuffix::isPublicSuffix(domain);
}
