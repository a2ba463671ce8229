// Per-user protection of secrets that are kept in files (credentials in the state file).
//
// A protected value is text: a marker prefix and the Base64 of nonce, AES-256-GCM ciphertext and
// tag, so it fits in a JSON string. The key is a 32-byte file of mode 0600 in the data folder,
// made on first use; whoever can read that file can read the secrets, as with the user-scoped
// protection of other systems.
#pragma once

#include <string>

// The prefix every protected value begins with.
extern const char* const DW_PROTECT_MARKER;

// True when the text has the form of a protected value (it may still fail to unprotect).
bool DWIsProtectedText(const std::string& text);

// Protects the clear bytes into blob text. The nonce is derived from the key and the clear
// bytes, so the same secret protects to the same text (a journal compares saved states and
// would otherwise rewrite every secret at each save). False (and a log line) when no key could
// be had; blob is then empty.
bool DWProtectData(const std::string& clear, std::string& blob);

// The clear bytes of a blob. False (and a log line) for text that is no blob, a damaged blob,
// or a blob made under another key; clear is then empty.
bool DWUnprotectData(const std::string& blob, std::string& clear);

// The key file's path (in the data folder); empty when there is no data folder.
std::string DWProtectKeyPath();
