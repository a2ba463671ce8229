// The crash handler's report writer. Everything from writeReport down runs inside a broken
// process: no allocation, no locks, no stdio, no log statements; only the system calls that
// POSIX lists as async-signal-safe, on buffers and texts that breakpadInit prepared.
//
// A report, in text:
//   crash report
//   pid: 4242
//   thread: 4247
//   signal: 11 SIGSEGV            (0 requested: writeMiniDump)
//   code: 1                       (si_code)
//   address: 0x0000000000000000   (si_addr of a fault)
//   sender: 4242                  (only for a signal sent by a process)
//   registers:
//   r8 0x...  ... rip 0x... ...   (one a line, the machine context's order)
//   backtrace:
//   0x...                         (return addresses, innermost first)
//   maps:
//   <a copy of /proc/self/maps>   (load bases, to resolve the frames with addr2line)
#include "DWBreakpad.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "DWFile.h"
#include "DWLog.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

namespace {

const char* const S_WHERE_FILTER = "DWBreakpad.cpp:DWBreakpad::filterCallback(0): ";
const char* const S_WHERE_DUMP = "DWBreakpad.cpp:DWBreakpad::minidumpCallback(0): ";
const size_t S_FOLDER_CAPACITY = 1024;
const int S_MAX_FRAMES = 64;
const size_t S_REPORT_BUFFER = 4096;

std::atomic<bool> s_installed{false};
std::mutex s_initLock;
char s_folder[S_FOLDER_CAPACITY] = {0};
// The id of the next report; drawn ahead, since a crashed process may not be able to.
char s_nextId[33] = {0};
// Opened at install: the fallback when no descriptor is left at the time of the crash.
int s_mapsFd = -1;
// One buffer for the fatal-signal path (only one fault is reported: the abort flag lets one
// thread through) and one for requested reports, which take turns under s_requestLock.
char s_crashBuffer[S_REPORT_BUFFER];
char s_requestBuffer[S_REPORT_BUFFER];
void* s_crashFrames[S_MAX_FRAMES];
void* s_requestFrames[S_MAX_FRAMES];
std::mutex s_requestLock;

void drawId() {
    unsigned char bytes[16] = {0};
    ssize_t n = getrandom(bytes, sizeof(bytes), GRND_NONBLOCK);
    if (n != static_cast<ssize_t>(sizeof(bytes))) {
        // No entropy yet: time, pid and a counter still make the name unique on this machine.
        static std::atomic<uint64_t> s_counter{0};
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t mix[2] = {
            static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec),
            (static_cast<uint64_t>(getpid()) << 32) ^ s_counter.fetch_add(1)};
        memcpy(bytes, mix, sizeof(bytes));
    }
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        s_nextId[2 * i] = hex[bytes[i] >> 4];
        s_nextId[2 * i + 1] = hex[bytes[i] & 15];
    }
    s_nextId[32] = 0;
}

const char* fatalSignalName(int signal) {
    switch (signal) {
        case 0:
            return "requested";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "(unknown)";
    }
}

// Buffered write(2) into the report file.
struct ReportOut {
    int fd;
    char* buffer;
    size_t length = 0;
    bool ok = true;

    void flush() {
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::write(fd, buffer + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        length = 0;
    }
    void bytes(const char* data, size_t size) {
        while (size > 0) {
            if (length == S_REPORT_BUFFER) flush();
            size_t room = S_REPORT_BUFFER - length;
            size_t part = size < room ? size : room;
            memcpy(buffer + length, data, part);
            length += part;
            data += part;
            size -= part;
        }
    }
    void text(const char* s) { bytes(s, strlen(s)); }
    void decimal(uint64_t v) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n > 0) bytes(&digits[--n], 1);
    }
    void hex(uint64_t v) {
        char digits[18] = {'0', 'x'};
        for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15];
        bytes(digits, sizeof(digits));
    }
};

#if defined(__x86_64__)
const char* const S_REGISTER_NAMES[NGREG] = {
    "r8",  "r9",  "r10", "r11", "r12", "r13", "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
    "rdx", "rax", "rcx", "rsp", "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
#endif

void writeRegisters(ReportOut& out, const ucontext_t* context) {
    out.text("registers:\n");
#if defined(__x86_64__)
    if (context != nullptr) {
        for (int i = 0; i < NGREG; ++i) {
            out.text(S_REGISTER_NAMES[i]);
            out.text(" ");
            out.hex(static_cast<uint64_t>(context->uc_mcontext.gregs[i]));
            out.text("\n");
        }
        return;
    }
#else
    (void)context;
#endif
    out.text("unavailable\n");
}

void copyMaps(ReportOut& out) {
    out.text("maps:\n");
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    const bool own = fd >= 0;
    if (!own) fd = s_mapsFd;
    if (fd < 0) {
        out.text("unavailable\n");
        return;
    }
    out.flush();
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, out.buffer, S_REPORT_BUFFER, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        offset += n;
        out.length = static_cast<size_t>(n);
        out.flush();
    }
    if (own) close(fd);
}

// Writes "<folder>/<id>.dmp" and copies its id into idOut (33 bytes).
bool writeReport(int signal, const siginfo_t* info, const ucontext_t* context, char* buffer,
                 void** frames, char* idOut) {
    memcpy(idOut, s_nextId, 33);
    drawId();
    char path[S_FOLDER_CAPACITY + 48];
    size_t length = strlen(s_folder);
    memcpy(path, s_folder, length);
    path[length++] = '/';
    memcpy(path + length, idOut, 32);
    length += 32;
    memcpy(path + length, ".dmp", 5);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;

    ReportOut out{fd, buffer};
    out.text("crash report\npid: ");
    out.decimal(static_cast<uint64_t>(getpid()));
    out.text("\nthread: ");
    out.decimal(static_cast<uint64_t>(syscall(SYS_gettid)));
    out.text("\nsignal: ");
    out.decimal(static_cast<uint64_t>(signal));
    out.text(" ");
    out.text(fatalSignalName(signal));
    out.text("\ncode: ");
    out.decimal(info ? static_cast<uint64_t>(static_cast<uint32_t>(info->si_code)) : 0);
    // A signal sent by a process (kill, raise, abort) carries its sender, not a fault address.
    const bool sent = info != nullptr && info->si_code <= 0;
    out.text("\naddress: ");
    out.hex(info != nullptr && !sent ? reinterpret_cast<uint64_t>(info->si_addr) : 0);
    if (sent) {
        out.text("\nsender: ");
        out.decimal(static_cast<uint64_t>(info->si_pid));
    }
    out.text("\n");
    writeRegisters(out, context);
    out.text("backtrace:\n");
    const int count = backtrace(frames, S_MAX_FRAMES);
    for (int i = 0; i < count; ++i) {
        out.hex(reinterpret_cast<uint64_t>(frames[i]));
        out.text("\n");
    }
    copyMaps(out);
    out.flush();
    const bool closed = close(fd) == 0;
    return out.ok && closed;
}

// Copies text (or "NULL") into buffer; false when it does not fit.
bool copyText(const char* text, char* buffer, size_t capacity) {
    if (text == nullptr) text = "NULL";
    size_t length = strlen(text);
    if (length >= capacity) return false;
    memcpy(buffer, text, length + 1);
    return true;
}

}  // namespace

bool DWBreakpad::breakpadInit() {
    std::string folder = DWGetCurrentDirectory() + "/" + DWLog::getDumpDirectory();
    {
        std::lock_guard<std::mutex> guard(s_initLock);
        if (!s_installed.load()) {
            // The folder's limit as the report names carry it: 260 UTF-16 units.
            char16_t wide[261];
            if (!DWUtf8ToWide(folder.c_str(), wide, 261)) {
                DW_LOG_WARN(DWLogCh::DW_BREAKPAD,
                            "error converting " + folder + ", using Logs/dump");
                folder = "./Logs/dump";
            }
            memcpy(s_folder, folder.c_str(), folder.size() + 1);
            if (s_mapsFd < 0) s_mapsFd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
            // The first backtrace loads the unwinder (allocating); later ones do not.
            void* frames[4];
            backtrace(frames, 4);
            drawId();
            s_installed.store(true);
        }
    }
    DW_LOG_INFO(DWLogCh::DW_BREAKPAD, "breakpad initialized!");
    return true;
}

void DWBreakpad::breakpadUninstall() {
    std::lock_guard<std::mutex> guard(s_initLock);
    s_installed.store(false);
}

bool DWBreakpad::isInitialized() {
    return s_installed.load();
}

const char* DWBreakpad::getDumpFolder() {
    return s_installed.load() ? s_folder : "";
}

bool DWBreakpad::writeMiniDump() {
    if (!s_installed.load()) {
        DW_LOG_WARN(DWLogCh::DW_BREAKPAD, "miniDump requested before breakpad was initialized");
        return false;
    }
    ucontext_t context;
    const bool haveContext = getcontext(&context) == 0;
    char id[33];
    bool written;
    {
        std::lock_guard<std::mutex> guard(s_requestLock);
        written = writeReport(0, nullptr, haveContext ? &context : nullptr, s_requestBuffer,
                              s_requestFrames, id);
    }
    return minidumpCallback(s_folder, id, nullptr, nullptr, nullptr, written);
}

void DWBreakpad::_reportFatalSignal(int signal, const void* signalInfo,
                                    const void* machineContext) {
    if (!s_installed.load()) return;
    if (!filterCallback(nullptr, const_cast<void*>(signalInfo), nullptr)) return;
    char id[33];
    const bool written = writeReport(signal, static_cast<const siginfo_t*>(signalInfo),
                                     static_cast<const ucontext_t*>(machineContext), s_crashBuffer,
                                     s_crashFrames, id);
    minidumpCallback(s_folder, id, nullptr, const_cast<void*>(signalInfo), nullptr, written);
}

bool DWBreakpad::filterCallback(void*, void*, void*) {
    _DWWriteCrashLine(S_WHERE_FILTER, "Exception", false, "");
    return true;
}

bool DWBreakpad::minidumpCallback(const char* dumpPath, const char* minidumpId, void*, void*, void*,
                                  bool succeeded) {
    char id[64];
    if (!copyText(minidumpId, id, sizeof(id))) {
        copyText("<conversion error>", id, sizeof(id));
        _DWWriteCrashLine(S_WHERE_DUMP, "mindumpCallback - breakpad dump name conversion failed",
                          false, "");
    }
    char folder[S_FOLDER_CAPACITY];
    if (!copyText(dumpPath, folder, sizeof(folder))) {
        copyText("<conversion error>", folder, sizeof(folder));
        _DWWriteCrashLine(S_WHERE_DUMP, "minidumpCallback - guid generated, path conversion failed",
                          false, "");
    }
    // The line is folder + "/" + id: built here, as the writer takes one text.
    char text[S_FOLDER_CAPACITY + 128];
    const char* head = succeeded
                           ? "minidumpCallback - dumped: "
                           : "minidumpCallback - dump file generation file failed!, path was: ";
    size_t length = 0;
    auto add = [&](const char* s) {
        while (*s && length < sizeof(text) - 1) text[length++] = *s++;
    };
    add(head);
    add(folder);
    if (succeeded) {
        add("/");
        add(id);
    }
    text[length] = 0;
    _DWWriteCrashLine(S_WHERE_DUMP, text, false, "");
    return succeeded;
}
