/*
 * Runs logferryMain and passes its result on as the exit status.
 */
#include "Logferry.h"

int main() {
    return logferryMain();
}
