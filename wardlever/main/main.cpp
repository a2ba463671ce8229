/*
 * Passes the arguments unchanged to wardleverMain and exits with its result.
 */
#include "Wardlever.h"

int main(int argc, char** argv) {
    return wardleverMain(argc, argv);
}
