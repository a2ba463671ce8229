// The installer's side of the custom actions: every message an action shows goes through an
// InstallerSession as one record, and the answer tells whether the user cancelled.
//
//   kind                   fields
//   USER       0x03000000  0: the message (OK button, waits for the user)
//   ACTIONSTART 0x08000000 1: action name, 2: description, 3: template ("... [1] of [2]")
//   ACTIONDATA 0x09000000  1, 2: the values the template's [1] and [2] show
//   PROGRESS   0x0A000000  1: 0 reset (2: total ticks), 1 information, 2 increment (2: ticks),
//                          3 add ticks to the total (2: ticks)
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline constexpr int32_t INSTALLMESSAGE_USER = 0x03000000;
inline constexpr int32_t INSTALLMESSAGE_ACTIONSTART = 0x08000000;
inline constexpr int32_t INSTALLMESSAGE_ACTIONDATA = 0x09000000;
inline constexpr int32_t INSTALLMESSAGE_PROGRESS = 0x0A000000;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Fields 0 to fieldCount; a field never set is empty.
class InstallerRecord {
public:
    explicit InstallerRecord(int fieldCount) : m_fields(static_cast<size_t>(fieldCount) + 1) {}
    void set(int field, const std::string& text);
    void set(int field, int value) { set(field, std::to_string(value)); }
    const std::string& get(int field) const;
    int fieldCount() const { return static_cast<int>(m_fields.size()) - 1; }
    const std::vector<std::string>& fields() const { return m_fields; }

private:
    std::vector<std::string> m_fields;
};

class InstallerSession {
public:
    virtual ~InstallerSession() = default;
    // IDOK, or IDCANCEL when the user cancelled.
    virtual int processMessage(int32_t kind, const InstallerRecord& record) = 0;
};

// The installer in a terminal: the action's description on a line of its own, the template
// with [1] and [2] filled in and the progress bar rewritten in place, a user message printed
// and answered by Enter. Once Ctrl-C (the shutdown request) was seen, every message answers
// IDCANCEL.
class TerminalInstallerSession : public InstallerSession {
public:
    TerminalInstallerSession(int inputFd, FILE* output) : m_inputFd(inputFd), m_output(output) {}
    int processMessage(int32_t kind, const InstallerRecord& record) override;

    // The template with every "[n]" replaced by field n of the record.
    static std::string fillTemplate(const std::string& text, const InstallerRecord& record);

private:
    bool cancelled();
    void drawProgress();
    void endProgressLine();
    // Waits for a line (or the end of the input); false when Ctrl-C came first.
    bool waitForEnter();

    int m_inputFd;
    FILE* m_output;
    bool m_cancelled = false;
    bool m_progressShown = false;
    std::string m_template;
    std::string m_actionText;
    int64_t m_total = 0;
    int64_t m_done = 0;
};

// For tests: keeps every message and answers IDCANCEL to message number cancelAt (counted from
// 1; 0 never), IDOK to all others.
class RecordingInstallerSession : public InstallerSession {
public:
    struct Message {
        int32_t kind;
        std::vector<std::string> fields;
    };
    explicit RecordingInstallerSession(int cancelAt = 0) : m_cancelAt(cancelAt) {}
    int processMessage(int32_t kind, const InstallerRecord& record) override;
    const std::vector<Message>& messages() const { return m_messages; }

private:
    int m_cancelAt;
    std::vector<Message> m_messages;
};
