/*
 * Cuts a dialog's content into plain pieces and links from left to right, so the pieces' texts
 * joined in order give the content without its link markup.
 */
#include "SuperMessage.h"

// <a href="url">text</a>, the quotes double; anything else, a broken tag included, is text.
std::vector<SuperMessage::Piece> SuperMessage::splitLinks(const std::string& content) {
    std::vector<Piece> pieces;
    std::string plain;
    size_t at = 0;
    while (at < content.size()) {
        // A failed search hands npos on, so the one test of close covers a tag broken at any
        // point.
        const size_t open = content.find("<a href=\"", at);
        const size_t urlEnd = open == std::string::npos ? open : content.find("\">", open + 9);
        const size_t close =
            urlEnd == std::string::npos ? urlEnd : content.find("</a>", urlEnd + 2);
        if (close == std::string::npos) {
            plain += content.substr(at);
            break;
        }
        plain += content.substr(at, open - at);
        if (!plain.empty()) pieces.push_back({plain, ""});
        plain.clear();
        // 'See <a href="u">x</a>.' gives {"See ", ""}, {"x", "u"} and {".", ""}.
        pieces.push_back({content.substr(urlEnd + 2, close - urlEnd - 2),
                          content.substr(open + 9, urlEnd - open - 9)});
        at = close + 4;
    }
    if (!plain.empty()) pieces.push_back({plain, ""});
    return pieces;
}
