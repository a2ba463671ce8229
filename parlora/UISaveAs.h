// The save-as prompt ("s") and the submission of its downloads.
//
// The request's "msg" header is a JSON object: one member per URL, its value the URL's download
// options; "cid" is the customer id. One URL without "usecontentdisposition" asks for a file,
// anything else for a folder. The chosen place is answered first; then every URL is submitted
// to the agent through the C interface:
//
//   submit all (reset flag off) --ok--> done
//        |failure at URL n: URLs after n are not submitted
//        v
//   "Unable to Save File" box --Retry--> save-as again --a place--> submit all (reset flag on)
//        |Cancel, or save-as cancelled
//        v
//   delete every URL submitted successfully in this run, each once
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DWJson.h"

class UIPromptRequest;
class UIDesktop;
struct UIPromptRun;
typedef struct zv_handle zv_handle;
typedef struct zv_fileOptions zv_fileOptions;

struct UISaveAsRequest {
    // The URLs in the order they are submitted.
    std::vector<std::string> urls;
    // The "msg" object (empty when missing or not an object).
    DWJsonObject options;
    int32_t cid = 0;
    bool folderMode = false;

    static std::unique_ptr<UISaveAsRequest> fromRequest(const UIPromptRequest& request);
};

// The options record of one URL. The texts it points at live in strings, which must outlive
// the record's use.
struct UIDownloadOptions {
    std::vector<std::string> texts;
    // Filled by read(); path set from the argument.
    void read(const DWJsonData* urlOptions, const std::string& path, bool reset,
              zv_fileOptions& record);
};

// Where the user wants the download: the chosen file, or folder ending in "/", with "/" for
// every "\"; empty when cancelled. Retries on its own while the place is missing or unwritable.
std::string saveAs(UIDesktop& desktop, const std::string& parameter, bool folderMode);

// Submits each URL of the request in order; 0, or the C interface's error of the first failure
// (the URLs after it are not submitted). Every URL tried is appended to attempted.
int32_t sendDownloadRequest(zv_handle* handle, const std::string& chosenPath,
                            const UISaveAsRequest& request, bool reset,
                            std::vector<std::string>& attempted);

// The one file-name segment a URL gives in a chosen folder: its decoded last path part, never
// empty, ".", "..", nor holding "/" or a control character.
std::string folderFileName(const std::string& url);

// The letter's prompt and what follows its answer.
std::string promptSaveAs(UIPromptRun& run);
void submitDownloads(UIPromptRun& run, const std::string& answer);
