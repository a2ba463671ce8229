#include "Entry.h"

int main(int argc, char** argv) {
    return Cli::runEntry(argc, argv, Cli::defaultRoles());
}
