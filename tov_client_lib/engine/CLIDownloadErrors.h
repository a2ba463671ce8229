// The errors a page or an application sees of a failed download, one class per category of
// CLIDownloadErrors.inc. A setter writes the record's "error" (the category code), "suberror"
// (the sub-error id) and "errorstring" (the category text, directly followed by the sub-error
// text unless the id is 0), one member at a time under the record's lock, so a reader on another
// thread may briefly see a new code with an old text. Starting a download clears them elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DWEnumeration.h"

class DWFileAttributes;

// A sub-error: its id and text. Each category's values list themselves in definition order.
class CLIDownloadSubError : public DWEnumerationWithId<unsigned int> {
public:
    using List = std::vector<const CLIDownloadSubError*>;
    const std::string& getText() const { return toString(); }

protected:
    // Runs only during static initialisation.
    CLIDownloadSubError(List& list, unsigned int id, const std::string& text);
};

#define CLI_ERROR_SETTERS_BY_SUB_ERROR \
    static void setAttributes(DWFileAttributes& attributes, const SubError& subError);
#define CLI_ERROR_SETTERS_ONLY_VALUE static void setAttributes(DWFileAttributes& attributes);
#define CLI_ERROR_SETTERS_BY_SUB_ERROR_OR_ERRNO                                 \
    CLI_ERROR_SETTERS_BY_SUB_ERROR                                              \
    /* The sub-error of a C library error number of a failed file operation. */ \
    static const SubError& subErrorFromSystemError(int systemError);            \
    static void setFromSystemError(int systemError, DWFileAttributes& attributes);

// A category opens its class and that of its sub-errors; its end closes both.
// clang-format off
#define CLI_ERROR_CATEGORY(Class, Code, Text)                                                  \
    class Class {                                                                              \
    public:                                                                                    \
        static constexpr int64_t S_CODE = Code;                                                \
        static constexpr const char* S_TEXT = Text;                                            \
        class SubError : public CLIDownloadSubError {                                          \
        public:
#define CLI_SUB_ERROR(Class, Name, Id, Text)                                                   \
            static const SubError Name;
#define CLI_ERROR_CATEGORY_END(Class, Setters)                                                 \
            static const List& getValues() { return _list(); }                                 \
        private:                                                                               \
            SubError(unsigned int id, const std::string& text)                                 \
                : CLIDownloadSubError(_list(), id, text) {}                                    \
            static List& _list();                                                              \
        };                                                                                     \
        CLI_ERROR_SETTERS_##Setters                                                            \
    };
// clang-format on
#include "CLIDownloadErrors.inc"
#undef CLI_ERROR_SETTERS_BY_SUB_ERROR
#undef CLI_ERROR_SETTERS_ONLY_VALUE
#undef CLI_ERROR_SETTERS_BY_SUB_ERROR_OR_ERRNO
