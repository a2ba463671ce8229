/*
 * Defines the fixed names and labels shared across the agent, such as file names, registry paths
 * and JSON member names. They are std::string objects built during static initialisation, so
 * static initialisers in other source files cannot rely on them being ready.
 */
#include "CLIConstants.h"

const std::string CLIConstants::S_DAEMON_MUTEX_NAME =
    "Local\\zorvan-skyloom-daemon-mutex-{09011656-28BF-436F-BD65-E0CD5F5B9622}";
const std::string CLIConstants::S_CLIENT_EXECUTABLE_FILE = "skyloom_agent";
const std::string CLIConstants::S_CLIENT_EXECUTABLE_BASE_NAME = "skyloom_agent";
const std::string CLIConstants::S_COMPONENT_VERSION = "1.8.9.2";
const std::string CLIConstants::S_BIN_ID = "7c667e9";
// Begins with a slash, to be appended to a folder path that has none at its end. The file name is
// spelled out again in S_STATE_FILE, so change both together.
const std::string CLIConstants::S_STATE_FILE_SUFFIX = "/tov_state.json";
const std::string CLIConstants::S_CACHE_FOLDER_SUFFIX = "/Cache";
const std::string CLIConstants::S_MAKER_NAME = "Zorvan";
const std::string CLIConstants::S_MAKER_NAME_LOWER = "zorvan";
const std::string CLIConstants::S_CONTROL_PANEL_REGISTRATION_ID =
    "{305CA226-D286-468e-B848-2B2E8E697B74}";
const std::string CLIConstants::S_LANGUAGES_FOLDER = "Languages";
const std::string CLIConstants::S_OLD_CONTROL_PANEL = "Dashmere.old";
const std::string CLIConstants::S_CONTROL_PANEL_TASKS = "CplTasks.xml";

const std::string CLIConstants::S_ROLE_DAEMON = "daemon";
const std::string CLIConstants::S_ROLE_STOPPER = "killer";

// No root key is included; whoever opens the path has to choose one.
const std::string CLIConstants::S_REGISTRY_KEY = "SOFTWARE\\Zorvan";
const std::string CLIConstants::S_REGISTRY_CLIENT_VALUE = "client";

const std::string CLIConstants::S_CLIENT_INI = "client.ini";
// CLIConfig::importFile joins this to S_CLIENT_INI, giving "client.ini.debug".
const std::string CLIConstants::S_DEBUG_SUFFIX = ".debug";
// Sits at the top level of the configuration beside the ordinary keys, so no configuration key may
// have this name.
const std::string CLIConstants::S_CID_INFO = "CID_INFO";

const std::string CLIConstants::S_STATE_FILE = "tov_state.json";
const std::string CLIConstants::S_LABEL_FILES = "files";
const std::string CLIConstants::S_LABEL_DOWNLOAD_REQUESTS = "downloadrequests";
const std::string CLIConstants::S_LABEL_SUPPORT_RESOURCES = "supportresources";
const std::string CLIConstants::S_LABEL_GLOBAL_DATA = "globalData";
const std::string CLIConstants::S_LABEL_COOKIE_JAR = "cookieJar";

const std::string CLIConstants::S_DEBUG_LOG = "debug.log";
const std::string CLIConstants::S_PLATFORM = "win";
const std::string CLIConstants::S_PRODUCT_NAME = "Zorvan Skyloom Interface";

const std::string CLIConstants::S_PROMPT_PROGRAM = "parlora";
const std::string CLIConstants::S_DEFAULT_INSTALLER = "installer";
const std::string CLIConstants::S_UNINSTALL_PROGRAM = "uninstall";
const std::string CLIConstants::S_ROLLBACK_MARKER = "rollback";
const std::string CLIConstants::S_STAGING_KEY_PARAM = "stagingKey";
// Has no scheme in front and already ends with a slash, so a path added to it should not start
// with one.
const std::string CLIConstants::S_CONTENT_HOST_PATH = "content.zorvan.net/";

const std::string CLIConstants::S_TIMESTAMP = "Timestamp";
const std::string CLIConstants::S_NO_ADDRESS = "0.0.0.0";

const std::string CLIConstants::S_AUTHORIZED_DOMAINS = "authorizedDomains";
const std::string CLIConstants::S_CHALLENGE_ENABLED = "challengeEnabled";
const std::string CLIConstants::S_EDGE_ONLY = "edgeOnly";
const std::string CLIConstants::S_LAST_DOMAIN_AUTH_TIME = "lastDomainAuthTime";
const std::string CLIConstants::S_OPEN_FILE_ENABLED = "openFileEnabled";
const std::string CLIConstants::S_VALID_DOMAINS = "validDomains";
const std::string CLIConstants::S_ACK_COUNT = "ackCount";
const std::string CLIConstants::S_LAST_ACK_TIME = "lastAckTime";
const std::string CLIConstants::S_TIME = "time";
const std::string CLIConstants::S_HASH = "hash";
const std::string CLIConstants::S_ATTEMPTS = "attempts";

// The explicit length keeps the closing NUL, which belongs to the eight-byte NTLM signature. Built
// from the literal alone, the string would stop at the NUL and hold seven bytes.
const std::string CLIConstants::S_NTLM_SIGNATURE = std::string("NTLMSSP\0", 8);
const std::string CLIConstants::S_INTERNET_SETTINGS_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string CLIConstants::S_PROXY_SETTING_SEPARATOR = "=";
