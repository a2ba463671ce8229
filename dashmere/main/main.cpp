/*
 * Defines the program's entry point, which creates and runs the application object.
 */
#include "DashmereApp.h"

wxIMPLEMENT_APP(DashmereApp);
