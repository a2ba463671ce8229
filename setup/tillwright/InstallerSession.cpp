/*
 * Presents an installer's messages in a terminal, or records them, behind the single call
 * processMessage(). The terminal session keeps state between calls: ACTIONSTART stores a template,
 * ACTIONDATA fills it from the record, and PROGRESS moves the tick counts that the bar is drawn
 * from, so a template has to arrive before the data that fills it. A shutdown request is
 * remembered once it has been seen and turns the later answers into IDCANCEL.
 */
#include "InstallerSession.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "DW_Win32.h"

namespace {

// Lives at namespace scope so that get() can return a reference to it for a field number out of
// range.
const std::string S_EMPTY;
constexpr int S_BAR_WIDTH = 30;
// How often a wait for Enter looks at the shutdown request.
constexpr int S_POLL_MS = 200;

}  // namespace

void InstallerRecord::set(int field, const std::string& text) {
    if (field >= 0 && static_cast<size_t>(field) < m_fields.size())
        m_fields[static_cast<size_t>(field)] = text;
}

const std::string& InstallerRecord::get(int field) const {
    if (field < 0 || static_cast<size_t>(field) >= m_fields.size()) return S_EMPTY;
    return m_fields[static_cast<size_t>(field)];
}

// Only digits between brackets count as a field: with "3" and "5" in fields 1 and 2, "[1] of [2]"
// gives "3 of 5". "[]", "[a]" and an unclosed "[" are copied as they stand, and a field the record
// lacks gives nothing. Inserted values are not searched again.
std::string TerminalInstallerSession::fillTemplate(const std::string& text,
                                                   const InstallerRecord& record) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t close = text[at] == '[' ? text.find(']', at) : std::string::npos;
        if (close != std::string::npos && close > at + 1 &&
            text.find_first_not_of("0123456789", at + 1) == close) {
            out += record.get(std::atoi(text.c_str() + at + 1));
            at = close + 1;
        } else {
            out += text[at++];
        }
    }
    return out;
}

bool TerminalInstallerSession::cancelled() {
    if (!m_cancelled && DWPeekShutdownRequest()) m_cancelled = true;
    return m_cancelled;
}

void TerminalInstallerSession::drawProgress() {
    // A total of 0 would divide by zero, and ticks beyond the total would make the blank part
    // negative. With 1 of 4 ticks, 1 * 30 / 4 draws 7 marks and the text says 25%.
    const int64_t total = m_total > 0 ? m_total : 1;
    const int64_t done = m_done < total ? m_done : total;
    const int filled = static_cast<int>(done * S_BAR_WIDTH / total);
    std::fprintf(m_output, "\r%s [%s%s] %3d%%", m_actionText.c_str(),
                 std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(S_BAR_WIDTH - filled), ' ').c_str(),
                 static_cast<int>(done * 100 / total));
    std::fflush(m_output);
    m_progressShown = true;
}

void TerminalInstallerSession::endProgressLine() {
    if (!m_progressShown) return;
    std::fputc('\n', m_output);
    m_progressShown = false;
}

bool TerminalInstallerSession::waitForEnter() {
    for (;;) {
        if (cancelled()) return false;
        pollfd entry{m_inputFd, POLLIN, 0};
        const int ready = poll(&entry, 1, S_POLL_MS);
        // A broken or ended input counts as Enter, so that a run without a user does not wait
        // forever. A timeout or an interrupting signal only leads back to the shutdown check.
        if (ready < 0 && errno != EINTR) return true;
        if (ready <= 0) continue;
        char c = 0;
        const ssize_t got = read(m_inputFd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') return true;
    }
}

int TerminalInstallerSession::processMessage(int32_t kind, const InstallerRecord& record) {
    if (cancelled()) return IDCANCEL;
    switch (kind) {
        case INSTALLMESSAGE_USER:
            endProgressLine();
            std::fprintf(m_output, "%s\nPress Enter to continue.", record.get(0).c_str());
            std::fflush(m_output);
            if (!waitForEnter()) return IDCANCEL;
            std::fputc('\n', m_output);
            break;
        case INSTALLMESSAGE_ACTIONSTART:
            endProgressLine();
            std::fprintf(m_output, "%s\n", record.get(2).c_str());
            m_template = record.get(3);
            // Until the first ACTIONDATA gives a text, increments are counted but not drawn.
            m_actionText.clear();
            break;
        case INSTALLMESSAGE_ACTIONDATA:
            m_actionText = fillTemplate(m_template, record);
            drawProgress();
            break;
        case INSTALLMESSAGE_PROGRESS: {
            const int64_t ticks = std::atoll(record.get(2).c_str());
            switch (std::atoi(record.get(1).c_str())) {
                case 0:
                    m_total = ticks;
                    m_done = 0;
                    break;
                case 2:
                    m_done += ticks;
                    if (!m_actionText.empty()) drawProgress();
                    break;
                case 3:
                    m_total += ticks;
                    break;
                default:
                    break;
            }
            break;
        }
        default:
            break;
    }
    // Asked again so that a Ctrl-C during the output is answered by this message, not the next.
    return cancelled() ? IDCANCEL : IDOK;
}

int RecordingInstallerSession::processMessage(int32_t kind, const InstallerRecord& record) {
    m_messages.push_back({kind, record.fields()});
    // The message is stored before the comparison, so the count starts at 1 and a cancelAt of 0
    // never matches.
    return static_cast<int>(m_messages.size()) == m_cancelAt ? IDCANCEL : IDOK;
}
