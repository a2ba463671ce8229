/*
 * Gives the interface's virtual destructor its single out-of-line definition.
 */
#include "CLIConnectionServices.h"

CLIConnectionServices::~CLIConnectionServices() = default;
