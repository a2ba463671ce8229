/*
 * Builds and destroys a run's state here, where UISaveAsRequest is a complete type, as the
 * unique_ptr holding it needs for its delete.
 */
#include "UIPromptRun.h"

#include "UISaveAs.h"

UIPromptRun::UIPromptRun(UIDesktop& desktop, const std::string& parameter)
    : desktop(desktop), parameter(parameter) {}

UIPromptRun::~UIPromptRun() = default;
