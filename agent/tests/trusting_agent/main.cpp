// The agent as the upgrade's end-to-end test runs it: the real entry, trusting in addition the
// certificate authority and the installer publisher of the test's own, read from the folder that
// SKYLOOM_TEST_TRUST names ("ca.pem", "publisher.pem"). Built with the tests only and never
// installed: a shipped agent trusts only what it was built with.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CLIInstallerSignature.h"
#include "DWFile.h"
#include "DWNetSSL.h"
#include "Entry.h"

int main(int argc, char** argv) {
    const char* folder = std::getenv("SKYLOOM_TEST_TRUST");
    std::string authority, publisher;
    if (!folder || !DWFileLoad(authority, std::string(folder) + "/ca.pem") ||
        !DWFileLoad(publisher, std::string(folder) + "/publisher.pem") || authority.empty() ||
        publisher.empty()) {
        std::fprintf(stderr,
                     "SKYLOOM_TEST_TRUST must name a folder with ca.pem and publisher.pem\n");
        return 2;
    }
    DWNetSslAddRoots(authority);
    CliLib::InstallerSignature::setTrustedPublisher(publisher);
    return Cli::runEntry(argc, argv, Cli::defaultRoles());
}
