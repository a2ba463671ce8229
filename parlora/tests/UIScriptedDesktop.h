// A desktop for the prompts' tests: each dialog takes the next scripted answer of its kind and
// records what it was shown.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "UIDesktop.h"
#include "UIPromptEula.h"

class UIScriptedDesktop : public UIDesktop {
public:
    struct Shown {
        std::string kind;  // "file", "folder", "box", "task", "licence", "credentials"
        std::string text;  // the suggested name, title, box text or main instruction
        std::string caption;
        std::string extra;  // the folder, the default extension, the task content
    };
    std::vector<Shown> shown;

    std::deque<std::string> places;  // file and folder dialogs: "" cancels
    std::deque<int> boxes;           // message boxes
    // Task dialogs: the result and the button pressed; run lets a test drive the callback.
    struct Task {
        int32_t result = 0;
        int pressed = SuperMessage::S_BUTTON_FIRST;
    };
    std::deque<Task> tasks;
    std::function<void(const SuperMessage::Description&)> onTask;
    // Licence: the result, and whether Accept (else Decline) is checked at OK.
    int licenceResult = S_ID_OK;
    bool licenceAccept = true;
    std::string licenceDocument;
    Credentials credentials = Credentials::CANCELED;
    std::string user, password;

    std::string saveFileDialog(const std::string& folder, const std::string& suggestedName,
                               const std::string& defaultExtension) override {
        shown.push_back({"file", suggestedName, "", folder + "|" + defaultExtension});
        return next(places, std::string());
    }
    std::string folderDialog(const std::string& folder, const std::string& title) override {
        shown.push_back({"folder", title, "", folder});
        return next(places, std::string());
    }
    int messageBox(const std::string& text, const std::string& caption, bool) override {
        shown.push_back({"box", text, caption, ""});
        return next(boxes, static_cast<int>(S_ID_CANCEL));
    }
    int32_t taskDialog(const SuperMessage::Description& description, int& pressed) override {
        shown.push_back(
            {"task", description.mainInstruction, description.windowTitle, description.content});
        if (onTask) onTask(description);
        const Task task = next(tasks, Task{});
        if (task.result >= 0) pressed = task.pressed;
        return task.result;
    }
    int licenceDialog(UIPromptEulaDlg& dialog) override {
        shown.push_back({"licence", dialog.heading(), dialog.caption(), dialog.documentPath()});
        if (licenceResult == S_ID_OK) {
            dialog.updateOkButton(licenceAccept, !licenceAccept);
            dialog.onOkClicked(licenceAccept);
        }
        return licenceResult;
    }
    Credentials credentialsDialog(const std::string& message, const std::string& caption,
                                  std::string& userOut, std::string& passwordOut) override {
        shown.push_back({"credentials", message, caption, ""});
        if (credentials == Credentials::OK) {
            userOut = user;
            passwordOut = password;
        }
        return credentials;
    }

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const Shown& entry : shown) out.push_back(entry.kind);
        return out;
    }

private:
    template <typename T>
    static T next(std::deque<T>& queue, T fallback) {
        if (queue.empty()) return fallback;
        T value = queue.front();
        queue.pop_front();
        return value;
    }
};
