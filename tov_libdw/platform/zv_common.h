// The pieces of the C interface that the foundation library uses: GUIDs, the per-thread last
// error and its texts, the operating-system query, the data folder's base and process look-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A new heap text of the 32 lower-case hexadecimal digits of a random (version 4) GUID, freed
// with _zv_free. An empty text when the system has no randomness to give; null when the text
// cannot be allocated (last error 4).
char* _zv_generateGuid();
// Frees *text (the C library's free) and clears it; a null argument does nothing.
void _zv_free(char** text);

// The calling thread's last C-interface error; 0 when never set. With C linkage: the C
// interface exports these two under their own names.
extern "C" int zv_getLastError(void);
void _zv_setLastError(int code);
// The fixed English text of an error code; "Unknown Error" outside 0-18.
extern "C" const char* zv_errorToString(int code);

// version "%d.%d(%s)" (major, minor, rest of the kernel release), type the kernel's name, and
// whether a 32-bit process runs on a 64-bit kernel. Both texts are heap texts for _zv_free, set
// to "unknown" first. 0, or -1 when the system cannot be asked (the flag is then not written).
int _zv_getOsInfo(char** version, char** type, int* isWow64);

// Fills buffer[260] with ${XDG_DATA_HOME:-$HOME/.local/share} and returns 1; 0 (last error 3)
// when there is no such folder or it does not fit.
int _zv_getLocalAppDataPath(char* buffer);

// The random source of _zv_generateGuid: fills the bytes, false on failure. Tests replace it.
typedef bool (*ZvRandomSource)(void* bytes, size_t count);
void _zv_setRandomSource(ZvRandomSource source);  // null restores the system's

// A running process and its owner (the domain is always empty here).
struct DWRunningProcess {
    uint32_t pid = 0;
    std::string domain;
    std::string user;
    std::string executable;  // base name of the image
    // The image's resolved path, also after the file was deleted or replaced; "" when the
    // process is not ours to inspect.
    std::string image;
};

// False with "requested pid not found" when no process has that id; false with the reason when
// its owner cannot be read. The process table is read under procRoot (a fixture's in tests).
bool DWLookupProcess(DWRunningProcess& record, uint32_t pid, std::string& message,
                     const std::string& procRoot = "/proc");

// Every process of the system that DWLookupProcess can describe, in ascending pid order (the
// processes of other users included, so the caller compares owners). False with the reason when
// the process table cannot be read.
bool DWListProcesses(std::vector<DWRunningProcess>& processes, std::string& message,
                     const std::string& procRoot = "/proc");

// The agents of one install: processes of the caller's account running the same program file
// (compared by resolved path, so a copy elsewhere is another install), never the caller itself
// nor one of its ancestors, which may run that program too (the console that runs a stop).
class DWInstanceIdentity {
public:
    // program: the agent's path (a bare name lies in the data folder). False with the reason
    // when the caller's account cannot be read.
    bool init(const std::string& program, std::string& message);
    bool matches(const DWRunningProcess& process) const;
    const std::string& user() const { return m_user; }
    const std::string& domain() const { return m_domain; }
    const std::string& image() const { return m_image; }

private:
    std::string m_user, m_domain, m_image;
    std::vector<uint32_t> m_excluded;  // the caller and its ancestors
};

// The path a program file resolves to (symbolic links and "." and ".." taken); the path itself,
// made absolute, when it does not exist.
std::string DWResolveProgramPath(const std::string& path);

// ---- client detection ----

// The port an agent answers on, and the API version the check's ping names.
constexpr int DW_CLIENT_CHECK_PORT = 9421;
extern const char* const DW_CAPI_VERSION;  // "capi_1.8.8"

// "[" errno "] " and the system's text; "[0] <No error.>" for 0.
void DWFormatSystemError(std::string& out, int code);
// True when an agent answers the ping on 127.0.0.1:port; false with the reason in message. With
// checkProcess, first DWIsClientProcessRunning. Each wait lasts at most one second.
bool DWCheckClientRunning(std::string& message, bool checkProcess, int port = DW_CLIENT_CHECK_PORT);
bool DWIsClientRunning();
// True when two processes of this install (daemon and client, DWInstanceIdentity) run the
// agent's executable, named by the registry value "client" (else "skyloom_agent").
bool DWIsClientProcessRunning(std::string& message);

// Fills buffer[260] with the data folder (the base of _zv_getLocalAppDataPath and "/Zorvan") and
// returns 1; 0 (last error 3) when it cannot be had or does not fit.
int _zv_getInstallPath(char* buffer);
// The legacy product's install folder: the common files folder, the data home's "Common"
// (_zv_getLocalAppDataPath and "/Common"), followed by "/Zorvan". It lies beside the install
// folder, never inside it, so that an uninstall leaves the legacy product alone. True, with the
// path, only when that folder exists.
bool _zv_getLegacyInstallPath(std::string& path);
// The registry value "client" under the agent's key (HKEY_CURRENT_USER\SOFTWARE\Zorvan); false
// (last error 3) when it is missing.
bool _zv_getClientExecutableName(std::string& name);
