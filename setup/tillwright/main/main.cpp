/*
 * Hands the command line to tillwrightMain and returns its exit code.
 */
#include "TillwrightInstall.h"

int main(int argc, char** argv) {
    return tillwrightMain(argc, argv);
}
