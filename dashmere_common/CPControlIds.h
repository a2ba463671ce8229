// The control panel's control ids: each is the resource id of a control, its window id and the
// name of its object in resources/dashmere.xrc and in a language resource, so a number here
// never changes without both. Below the pages and dialogs, ids are per page or dialog: the same
// number names other controls elsewhere.
#pragma once

namespace CPControlId {

// The main dialog.
inline constexpr int MAIN_DIALOG = 102;
inline constexpr int TAB_WIDGET = 1014;

// Applications & Websites.
namespace Applications {
inline constexpr int PAGE = 133;
inline constexpr int TABLE = 1053;
}  // namespace Applications

// Advanced.
namespace Advanced {
inline constexpr int PAGE = 139;
inline constexpr int UPLOADS_GROUP = 1061;
inline constexpr int ALLOW_UPLOADS_LABEL = 1062;
inline constexpr int ENABLE_UPLOADS = 1041;
inline constexpr int DISABLE_UPLOADS = 1042;
inline constexpr int PAUSE_LABEL = 1046;
inline constexpr int PAUSE_HOURS = 1043;
inline constexpr int PAUSE = 1044;
inline constexpr int PAUSED_UNTIL = 1047;
inline constexpr int RESUME = 1045;
inline constexpr int UPLOADS_INFO = 1028;  // made by the page, not the resource
inline constexpr int CACHE_GROUP = 1034;
inline constexpr int CACHE_SIZE_LABEL = 1022;
inline constexpr int CACHE_SIZE = 1051;
inline constexpr int CACHE_LOCATION_LABEL = 1023;
inline constexpr int CACHE_LOCATION = 1050;
inline constexpr int CLEAR_CACHE = 1052;
inline constexpr int SERVICE_GROUP = 1021;
inline constexpr int SERVICE_STATUS_LABEL = 1024;
inline constexpr int SERVICE_STATUS = 1049;
inline constexpr int SERVICE_TOGGLE = 1048;
}  // namespace Advanced

// Support.
namespace Support {
inline constexpr int PAGE = 141;
inline constexpr int FAQ = 1035;
inline constexpr int README = 1008;
inline constexpr int FEEDBACK = 1038;
inline constexpr int GENERATE_REPORT = 1053;
inline constexpr int REPORT_RESULT = 1056;
inline constexpr int VIEW_REPORT = 1015;
inline constexpr int EMAIL_REPORT = 1016;
inline constexpr int FILES_EXPLANATION = 1017;
inline constexpr int FILE_STATUS = 1028;
}  // namespace Support

// About.
namespace About {
inline constexpr int PAGE = 140;
inline constexpr int DESCRIPTION = 1018;
inline constexpr int GUID = 1039;
inline constexpr int VERSION = 1040;
inline constexpr int HOME_PAGE = 1035;
inline constexpr int LICENCE = 1036;
inline constexpr int COMPANY = 1037;
}  // namespace About

// File Status.
namespace FileStatus {
inline constexpr int DIALOG = 142;
inline constexpr int TABLE = 1017;
inline constexpr int SOURCES = 1038;
}  // namespace FileStatus

// File Details.
namespace FileInfo {
inline constexpr int DIALOG = 143;
inline constexpr int URL = 1034;
inline constexpr int PATH = 1030;
inline constexpr int STATUS = 1031;
inline constexpr int SIZE = 1032;
inline constexpr int LAST_MODIFIED = 1033;
inline constexpr int OPEN = 1035;
inline constexpr int SHOW_IN_FOLDER = 1036;
inline constexpr int DELETE = 1037;
}  // namespace FileInfo

}  // namespace CPControlId
