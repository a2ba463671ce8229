/*
 * Holds the one resource module that windows are loaded from. The built-in document is parsed at
 * the first need, while loadLanguage() swaps in a module read from a file, but only after it has
 * parsed completely. reset() drops whichever is held, and the next module() call builds the
 * program's own again.
 */
#include "CPResources.h"

#include <cerrno>
#include <cstdio>

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/xml/xml.h>

namespace {

const char S_BUILT_IN[] = {
#include "DashmereXrc.inc"
};

std::unique_ptr<wxXmlResource> makeModule(std::unique_ptr<wxXmlDocument> document) {
    auto module = std::make_unique<wxXmlResource>(0);
    module->InitAllHandlers();
    // The resource takes ownership of the document, hence the release().
    if (!module->LoadDocument(document.release())) return nullptr;
    return module;
}

// A function's static, so it exists from the first use, whatever the order of start-up.
std::unique_ptr<wxXmlResource>& current() {
    static std::unique_ptr<wxXmlResource> module;
    return module;
}

// The document in the bytes, or null when they do not parse as a resource.
std::unique_ptr<wxXmlDocument> parse(const char* bytes, size_t size) {
    wxLogNull quiet;  // the toolkit would show its parse errors in a box of its own
    wxMemoryInputStream stream(bytes, size);
    auto document = std::make_unique<wxXmlDocument>();
    // Well-formed XML is not enough: the root element has to be "resource".
    if (!document->Load(stream) || !document->GetRoot() ||
        document->GetRoot()->GetName() != "resource")
        return nullptr;
    return document;
}

}  // namespace

// The reference is good until loadLanguage() or reset() replaces the module, so callers should not
// keep it.
wxXmlResource& CPResources::module() {
    if (!current()) current() = makeModule(parse(S_BUILT_IN, sizeof S_BUILT_IN));
    return *current();
}

CPStartup::Language CPResources::loadLanguage(const std::string& path, int& error) {
    error = 0;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = errno;
        return error == ENOENT || error == ENOTDIR ? CPStartup::Language::MISSING
                                                   : CPStartup::Language::FAILED;
    }
    std::string bytes;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    // fread() returns 0 both at the end and on an error; ferror() tells them apart and has to be
    // asked before the file is closed.
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) {
        error = EIO;
        return CPStartup::Language::FAILED;
    }
    auto document = parse(bytes.data(), bytes.size());
    std::unique_ptr<wxXmlResource> module = document ? makeModule(std::move(document)) : nullptr;
    if (!module) {
        error = EINVAL;
        return CPStartup::Language::FAILED;
    }
    current() = std::move(module);
    return CPStartup::Language::LOADED;
}

void CPResources::reset() {
    current().reset();
}
