// The named texts shared by the agent and the other programs of the system: file and folder
// names of the data folder, state file labels, message words between threads and the names of
// the programs the agent starts. Every comparison with them is case-sensitive.
#pragma once

#include <cstddef>
#include <string>

class CLIConstants {
public:
    // --- identity of the agent program ---
    static const std::string S_DAEMON_MUTEX_NAME;
    // The agent's program file as the escape hatch reports it.
    static const std::string S_CLIENT_EXECUTABLE_FILE;
    // The base name by which running agents are recognised.
    static const std::string S_CLIENT_EXECUTABLE_BASE_NAME;
    static const std::string S_COMPONENT_VERSION;  // built-in component version
    static const std::string S_BIN_ID;             // build identifier
    // Appended to the install folder by the cache tool.
    static const std::string S_STATE_FILE_SUFFIX;    // "/tov_state.json"
    static const std::string S_CACHE_FOLDER_SUFFIX;  // "/Cache"
    static const std::string S_MAKER_NAME;           // "Zorvan"
    static const std::string S_MAKER_NAME_LOWER;     // "zorvan", the library start-up name
    static const std::string S_CONTROL_PANEL_REGISTRATION_ID;
    // Used by the control panel and its installer only.
    static const std::string S_LANGUAGES_FOLDER;
    static const std::string S_OLD_CONTROL_PANEL;
    static const std::string S_CONTROL_PANEL_TASKS;

    // Role names, used in role log file names and version texts; the client role has none.
    static const std::string S_ROLE_DAEMON;   // "daemon"
    static const std::string S_ROLE_STOPPER;  // "killer"

    // Registry store: where the agent's program name is kept.
    static const std::string S_REGISTRY_KEY;           // "SOFTWARE\Zorvan"
    static const std::string S_REGISTRY_CLIENT_VALUE;  // "client"

    // --- configuration ---
    static const std::string S_CLIENT_INI;    // "client.ini"
    static const std::string S_DEBUG_SUFFIX;  // ".debug": "client.ini.debug" is the local overlay
    static const std::string S_CID_INFO;      // member holding per-customer values

    // --- persistent client state ---
    static const std::string S_STATE_FILE;  // "tov_state.json"
    static const std::string S_LABEL_FILES;
    static const std::string S_LABEL_DOWNLOAD_REQUESTS;
    static const std::string S_LABEL_SUPPORT_RESOURCES;
    static const std::string S_LABEL_GLOBAL_DATA;
    static const std::string S_LABEL_COOKIE_JAR;

    // --- logs and identity texts ---
    static const std::string S_DEBUG_LOG;  // ending of every log file name
    // Platform word of the User-Agent, the version string and the control-plane login; the
    // control nodes expect it as it is.
    static const std::string S_PLATFORM;
    static const std::string S_PRODUCT_NAME;  // "Zorvan Skyloom Interface"

    // --- programs and upgrader files ---
    static const std::string S_PROMPT_PROGRAM;     // started by the prompt bridge
    static const std::string S_DEFAULT_INSTALLER;  // name of a downloaded installer without one
    static const std::string S_UNINSTALL_PROGRAM;  // run by a legacy rollback
    static const std::string S_ROLLBACK_MARKER;    // its presence asks for a legacy rollback
    static const std::string S_STAGING_KEY_PARAM;  // "stagingKey" query parameter
    // Host and path prefix of the maker's content network, inserted after "://" of the
    // installer's address when EnableKestrow is set.
    static const std::string S_CONTENT_HOST_PATH;

    // --- download status reports ---
    static constexpr char S_DLSTAT[] = "DLSTAT";  // method word of a queued download-status report
    static const std::string S_TIMESTAMP;         // its time header
    static const std::string S_NO_ADDRESS;        // "0.0.0.0", a failed name-resolution run

    // --- members of records in the global client data ---
    static const std::string S_AUTHORIZED_DOMAINS;
    static const std::string S_CHALLENGE_ENABLED;
    static const std::string S_EDGE_ONLY;
    static const std::string S_LAST_DOMAIN_AUTH_TIME;
    static const std::string S_OPEN_FILE_ENABLED;
    static const std::string S_VALID_DOMAINS;
    static const std::string S_ACK_COUNT;
    static const std::string S_LAST_ACK_TIME;
    static const std::string S_TIME;
    static const std::string S_HASH;
    static const std::string S_ATTEMPTS;

    // --- NTLM and proxy settings ---
    // "NTLMSSP" and a zero byte: 8 bytes; the message type follows.
    static const std::string S_NTLM_SIGNATURE;
    static constexpr size_t S_NTLM_HEADER_LENGTH = 12;
    static const std::string S_INTERNET_SETTINGS_KEY;
    static const std::string S_PROXY_SETTING_SEPARATOR;  // "="
};
