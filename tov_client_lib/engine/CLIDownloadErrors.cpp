/*
 * Turns the category list in CLIDownloadErrors.inc into definitions: the header expands it once
 * for the declarations, and the macros here expand it again for the lists, sub-error objects and
 * setters. The setters all end in writeError, which fills the three error attributes of a record.
 */
#include "CLIDownloadErrors.h"

#include <cerrno>

#include "DWFileAttributes.h"

namespace {

void writeError(DWFileAttributes& attributes, int64_t code, const char* text,
                const CLIDownloadSubError& subError) {
    attributes.setInt64(DWFileAttributes::S_ERROR, code);
    attributes.setInt64(DWFileAttributes::S_SUBERROR, subError.getId());
    // No separator: the category text ends with its own full stop.
    attributes.setString(DWFileAttributes::S_ERRORSTRING,
                         subError.getId() == 0 ? std::string(text) : text + subError.getText());
}

}  // namespace

CLIDownloadSubError::CLIDownloadSubError(List& list, unsigned int id, const std::string& text)
    : DWEnumerationWithId<unsigned int>(id, text) {
    // Keeps a bare pointer, which stays valid because the sub-errors are static objects.
    list.push_back(this);
}

#define CLI_ERROR_SETTERS_BY_SUB_ERROR(Class)                                           \
    void Class::setAttributes(DWFileAttributes& attributes, const SubError& subError) { \
        writeError(attributes, S_CODE, S_TEXT, subError);                               \
    }
// Takes no sub-error argument and reports the first one defined, so the category needs at least
// one or front() has nothing to return.
#define CLI_ERROR_SETTERS_ONLY_VALUE(Class)                                     \
    void Class::setAttributes(DWFileAttributes& attributes) {                   \
        writeError(attributes, S_CODE, S_TEXT, *SubError::getValues().front()); \
    }
#define CLI_ERROR_SETTERS_BY_SUB_ERROR_OR_ERRNO(Class)                              \
    CLI_ERROR_SETTERS_BY_SUB_ERROR(Class)                                           \
    void Class::setFromSystemError(int systemError, DWFileAttributes& attributes) { \
        setAttributes(attributes, subErrorFromSystemError(systemError));            \
    }

// The list is local to the function so that it exists as soon as the first sub-error's constructor
// asks for it during static initialisation.
#define CLI_ERROR_CATEGORY(Class, Code, Text)             \
    CLIDownloadSubError::List& Class::SubError::_list() { \
        static List list;                                 \
        return list;                                      \
    }
#define CLI_SUB_ERROR(Class, Name, Id, Text) const Class::SubError Class::SubError::Name(Id, Text);
#define CLI_ERROR_CATEGORY_END(Class, Setters) CLI_ERROR_SETTERS_##Setters(Class)
#include "CLIDownloadErrors.inc"
#undef CLI_ERROR_SETTERS_BY_SUB_ERROR
#undef CLI_ERROR_SETTERS_ONLY_VALUE
#undef CLI_ERROR_SETTERS_BY_SUB_ERROR_OR_ERRNO

const CLIErrorDiskError::SubError& CLIErrorDiskError::subErrorFromSystemError(int systemError) {
    switch (systemError) {
        case ENOENT:
            return SubError::S_NOT_FOUND;
        // Writing through a descriptor opened only for reading fails with EBADF.
        case EBADF:
            return SubError::S_READ_ONLY_ACCESS;
        case EACCES:
            return SubError::S_PERMISSION_DENIED;
        case EXDEV:
            return SubError::S_DIFFERENT_DEVICE;
        case EMFILE:
            return SubError::S_TOO_MANY_OPEN_FILES;
        // Any error number not listed, ENOSPC included, is reported as lack of disk space.
        default:
            return SubError::S_INSUFFICIENT_DISK_SPACE;
    }
}
