// The prompt program: one run asks the user one question. The agent starts it as
//
//   <install folder>/parlora <letter> <parameter>      ZORVAN_UI_SOCKET=@<name>
//
// and waits on that socket for one answer (UIPromptChannel gives the exchange). A desktop resume
// link starts it too, with "l" and a URL; then nobody listens and it only acts.
//
//   letter  connects  request  prompt                          answer
//   o       yes       -        open confirmation               "OK" | "FAILED"
//   l       yes       -        open with the desktop           "OK" | ""
//   k       yes       -        delete confirmation             "OK" | "Cancel" | "hr = 0x..."
//   s       yes       read     save-as, then the submission    the chosen path | ""
//   e       yes       -        licence agreement               {"success","accepted","message"}
//   u       yes       -        enable uploads                  as e
//   p       yes       -        proxy credentials               {"StatusCode","Username","Password"}
//   c       yes       read     create resume links             ""
//   d       yes       read     delete resume links             ""
//   r       no        -        open a URL with the desktop     none
//   x       yes       -        none                            none
//
// Letters are compared exactly; any other shows nothing, connects nowhere and answers nothing.
// Fewer than three arguments, or a parameter of blanks only, end the run at once. The exit code
// is 0 on every path.
#pragma once

#include <string>

class UIDesktop;

namespace UIPrompt {

struct CommandLine {
    std::string letter;
    std::string parameter;
};

// argv[1] is the letter, argv[2] the parameter, whole (blanks and quotes in it kept). False when
// there is nothing to do.
bool parseCommandLine(int argc, const char* const* argv, CommandLine& out);

// What the table above says of a letter.
bool connects(const std::string& letter);
bool readsRequest(const std::string& letter);
bool answers(const std::string& letter);
// Whether its prompt shows a window (the program then starts the window toolkit).
bool showsWindows(const std::string& letter);

// The environment variable that names the socket.
extern const char* const S_SOCKET_VARIABLE;

// The whole run; the views pass their desktop. Always 0.
int run(int argc, const char* const* argv, UIDesktop& desktop);

}  // namespace UIPrompt

// The display name of a path or URL: the text after its last "/" (a backslash does not
// separate) once percent-decoded; when an escape decodes to a byte of 0x80 or more the text
// stays as it is. A path of 1040 bytes or more gives an empty name.
std::string fileNameFromPath(const std::string& path);
