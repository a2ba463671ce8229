// The file layer: open, test, move, copy, delete, size, date, zero, truncate, load, save and
// append files, write and owner checks, and directories; plus the path rules (safe names, free
// download paths, the directory part of a path).
//
// Paths are UTF-8 with "/" as separator. Failures are the result (false, null, 0) and a line on
// DW_FILE; an empty path where one is required is an assertion. No function keeps state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

// --- files ---

// fopen with the C mode ("rb", "wb", "a+b", "rb+"); the stream is closed on exec. Null on failure.
// A read-only mode opens regular files only (a FIFO or a device would hang or never end), and
// in the data folder never through a final link.
FILE* DWFileOpen(const char* path, const char* mode);
FILE* DWFileOpen(const std::string& path, const std::string& mode);

// True only when a regular file exists at the path (a directory gives false).
bool DWFileExists(const std::string& path);
// The same, and why not: error is 0 when something is at the path (a directory, say), else the
// errno of the failed look-up (ENOENT or ENOTDIR for nothing there).
bool DWFileExists(const std::string& path, int& error);

// Creates an empty file at the path only when nothing (not even a link) is there; errno tells
// why not (EEXIST: the name is taken).
bool DWFileCreateNew(const std::string& path);
// True when the path's last component is a symbolic link (dangling or not).
bool DWFileIsLink(const std::string& path);

// Size of the volume holding the directory and all its free bytes.
bool DWFileGetFreeSpace(const std::string& directory, uint64_t& totalBytes, uint64_t& freeBytes);

// Renames, replacing an existing target; across file systems it copies, syncs and unlinks.
bool DWFileMove(const std::string& fromPath, const std::string& toPath);
// Copies, replacing an existing target.
bool DWFileCopy(const std::string& fromPath, const std::string& toPath);
// Removes the temporary files that saves (DWFileSave, DWFileCopy) of processes that no longer
// run left in the folder when they ended before the rename; returns how many.
int DWFileRemoveLeftoverTemps(const std::string& folder);
// True when no regular file is left at the path (also when there was none).
bool DWFileDelete(const std::string& path);

// 0 when the file cannot be examined.
uint64_t DWFileSize(const std::string& filePath);
// Seconds since 1970; 0 when the file cannot be examined.
int64_t DWFileMTime(const std::string& filePath);
int64_t DWFileATime(const std::string& filePath);

// Overwrites count bytes from offset with zeros; the file must exist.
bool DWFileZeroBytes(const std::string& path, int64_t offset, int64_t count);
// Creates the file when missing and cuts or extends it (with zeros) to the length; never through
// a final link.
bool DWFileSetLength(const std::string& path, int64_t length);
// There is no hidden attribute here: succeeds (doing nothing) when something exists at the path.
bool DWFileSetHidden(const std::string& path, bool hidden);

// Files of the data folder are read whole; none of them is near this size.
const uint64_t DW_FILE_LOAD_MAX_SIZE = 1024ull * 1024 * 1024;
// Replaces the output with the whole file; false on open or read errors, and for anything but a
// regular file of at most maxSize bytes (opened as DWFileOpen opens for reading).
bool DWFileLoad(std::string& output, const std::string& path,
                uint64_t maxSize = DW_FILE_LOAD_MAX_SIZE);
// Replaces the file atomically: a temporary file in the same folder, synced, then renamed over
// the target, so a crash leaves the old content or the new, never a short file.
bool DWFileSave(const std::string& path, const void* buffer, int32_t length);
bool DWFileSaveString(const std::string& path, const std::string& text);
// Appends, creating the file when missing; true when every byte was written.
bool DWFileAppend(const std::string& path, const void* buffer, int32_t length);
// Creates or truncates the file and writes the whole text, never through a final link; the file
// gets exactly the permission bits of mode (0600, 0700), also when it existed. Not atomic: for
// a file that is moved into place or checked afterwards. True when every byte was written.
bool DWFileWriteWithMode(const std::string& path, const std::string& text, unsigned mode);

// True when the file exists and this process's user may write its data.
bool DWFileCanWrite(const std::string& path);
// owned tells whether the file's owner is this process's user; the result whether it could be told.
bool DWFileIsOwnedByCurrentUser(bool& owned, const std::string& path);

// --- directories ---

// True when the directory exists or mkdir creates it (one level).
bool DWDirCreate(const std::string& path);
// Creates every missing level of a "/"-separated path; every level is tried even after a failure.
bool DWDirCreateRecursive(const std::string& path);
bool DWDirExists(const std::string& pathIn);
// Adds the entries whose names end with the suffix (ASCII case ignored), name -> is a directory.
// Names beginning with "." are never listed; symbolic links are not followed.
bool DWDirList(const std::string& directory, std::map<std::string, bool>& entries,
               const std::string& suffix);
// Adds every file of the tree, keyed by its "/"-separated path relative to the directory.
bool DWDirListRecursive(const std::string& path, std::map<std::string, bool>& entries);

// --- path rules ---

// A name safe on any system: every "/"-separated component keeps only the allowed characters
// (space to '~', or '(' to '}' when narrow, and never \ : * ? " < > |), loses leading spaces and
// dots and trailing spaces, gets "_" before a reserved device name and is cut to maxLength
// (0 = no limit) keeping its extension; empty, "." and ".." components are dropped. With
// stripPath only the text after the last "/" or "\" is used. May be empty.
std::string DWFileStripName(const std::string& proposedName, bool stripPath, bool narrow,
                            size_t maxLength);
// The name itself when it has at most maxLength bytes; else cut to fit with "~" and the first
// eight hex digits of the whole name's SHA-1 before its extension (kept when it is short), so
// two long names sharing a beginning stay apart.
std::string DWFileFitName(const std::string& name, size_t maxLength);
// A safe name for the last path part of an http/https URL ("Unnamed" and four digits when it is
// empty); an empty text (and a log line) for any other URL, since URLs come from outside.
std::string DWFileNameFromUrl(const std::string& url);
// Claims a free path in the directory (which ends with "/") for the sanitised name, or the name
// taken from the URL, trying "base(2).ext", "base(3).ext", ... The file is created empty in the
// same step, so two callers never get the same path. Empty on failure.
std::string DWFilePathFromNameAndDirAndUrl(const std::string& name, const std::string& directory,
                                           const std::string& url);
// The path up to and including its last "/"; the path itself when it has none.
std::string DWDirTrimLast(const std::string& path);
// Empty on failure.
std::string DWGetCurrentDirectory();
// The folder of the system's programs ("/usr/bin").
std::string DWGetSystemDirectory();
