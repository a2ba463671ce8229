/*
 * Defines the named values of the HTTP source's proxy enumerations; their naming constructors are
 * private, so outside code cannot add names.
 */
#include "CLIDownloadManager_Sources.h"

using HS = CLIDownloadManager::HTTPSource;
const HS::ProxyAuthenticationState HS::ProxyAuthenticationState::RESET("Reset");
const HS::ProxyAuthorizationResponseResult HS::ProxyAuthorizationResponseResult::RECONNECT(
    "Reconnect");
const HS::ProxyAuthorizationResponseResult HS::ProxyAuthorizationResponseResult::RESEND("Resend");
const HS::ProxyAuthorizationResponseResult HS::ProxyAuthorizationResponseResult::ERROR("Error");
