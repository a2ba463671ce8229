// The resource module: the program's own resources, or a language resource of the install
// folder that replaces them. Dialogs and pages are loaded from the module by their ids.
#pragma once

#include <memory>
#include <string>

#include <wx/xrc/xmlres.h>

#include "CPStartup.h"

class CPResources {
public:
    // The module every window is loaded from.
    static wxXmlResource& module();
    // Loads the language resource at the absolute path. MISSING (no file: nothing said) and
    // FAILED (error: the errno value, EINVAL when the file does not parse) keep the program's own.
    static CPStartup::Language loadLanguage(const std::string& path, int& error);
    // Back to the program's own resources (tests).
    static void reset();
};
