#include <malloc.h>

#include <cstdlib>

#include "Entry.h"

int main(int argc, char** argv) {
    // Each thread would get a heap arena of its own and keep what it freed there: the agent's
    // threads are few and mostly idle, so two arenas cost no waiting and hold far less memory.
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
    return Cli::runEntry(argc, argv, Cli::defaultRoles());
}
