// What one run of the prompt program hands to the prompt of its letter.
#pragma once

#include <memory>
#include <string>

#include "UIPromptRequest.h"

class UIDesktop;
struct UISaveAsRequest;
typedef struct zv_handle zv_handle;

struct UIPromptRun {
    UIPromptRun(UIDesktop& desktop, const std::string& parameter);
    ~UIPromptRun();

    UIDesktop& desktop;
    std::string parameter;
    // The request of "s", "c" and "d"; empty for the other letters or when unreadable.
    UIPromptRequest request;
    // The C interface, for the whole run.
    zv_handle* handle = nullptr;
    // What "s" read from its request, kept for the submission after the answer.
    std::unique_ptr<UISaveAsRequest> saveAs;
};
