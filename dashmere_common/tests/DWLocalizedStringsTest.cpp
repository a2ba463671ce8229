// The language choice from the environment, the rows it picks and the build check of the texts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "DWLocalizedStrings.h"
#include "TestSupport.h"

namespace {

// Follows the choice of a language from a locale name to an identifier, to a row of the text table
// and to the texts in it. The steps are tested directly with given locales and rows, but the
// choice from the environment is made once per process, so codeInChild tries each environment in a
// forked child. TextTableCheckTest covers the Python generator of the table: it runs it on a copy
// of the text files, damages the copy and expects exit status 1 with a fitting message.
const char* code(int row) {
    return DWLocalized::text(row, DWText::S_LANGUAGE_CODE);
}

TEST(DWLocalizedStringsTest, LocalesPickTheirRows) {
    // The low ten bits of an identifier name the language and the bits above them the region:
    // 0x0C07 is language 0x07 with region 3. Most languages have one row whatever the region, but
    // Portuguese and Chinese are split by it, so 0x0816 gives row 13 and 0x0416 row 12. Greek has
    // an identifier but no row and falls back to English, as does the 0 of an unknown locale. An
    // encoding or @ suffix has no influence.
    const struct {
        const char* locale;
        uint16_t identifier;
        int row;
        const char* code;
    } cases[] = {
        {"de_DE.UTF-8", 0x0407, 6, "deu"},
        {"de_CH.UTF-8", 0x0807, 6, "deu"},
        {"de_AT", 0x0C07, 6, "deu"},
        {"de", 0x07, 6, "deu"},
        {"pt_PT.UTF-8", 0x0816, 13, "ptg"},
        {"pt_BR.UTF-8", 0x0416, 12, "ptb"},
        {"pt", 0x16, 12, "ptb"},
        {"zh_HK.UTF-8", 0x0C04, 15, "chs"},
        {"zh_TW.UTF-8", 0x0404, 18, "cht"},
        {"zh_CN.GB18030", 0x0804, 15, "chs"},
        {"es_MX", 0x080A, 16, "esp"},
        {"el_GR.UTF-8", 0x0408, 3, "enu"},
        {"en_GB.UTF-8", 0x0809, 3, "enu"},
        {"fr_CA@euro", 0x0C0C, 5, "fra"},
        {"nb_NO.UTF-8", 0x0414, 10, "nor"},
        {"nn_NO", 0x0814, 10, "nor"},
        {"tr_TR", 0x041F, 19, "trk"},
        {"C", 0, 3, "enu"},
        {"POSIX", 0, 3, "enu"},
        {"xx_YY", 0, 3, "enu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(c.identifier, DWLocalized::languageIdForLocale(c.locale));
        EXPECT_EQ(c.row, DWLocalized::rowForLanguageId(c.identifier));
        EXPECT_STREQ(c.code, code(c.row));
    }
}

TEST(DWLocalizedStringsTest, EveryRowIsWholeAndNamesItsCode) {
    // The position is the row number, so "deu" at index 6 matches the German rows above. The list
    // needs an entry for each of the S_ROWS rows, or the loop reads past its end.
    const char* const codes[] = {"csy", "dan", "nld", "enu", "fin", "fra", "deu",
                                 "ita", "jpn", "kor", "nor", "plk", "ptb", "ptg",
                                 "rus", "chs", "esp", "sve", "cht", "trk"};
    for (int row = 0; row < DWLocalized::S_ROWS; ++row) {
        SCOPED_TRACE(row);
        EXPECT_STREQ(codes[row], code(row));
        for (int entry = 0; entry < DWLocalized::S_ENTRIES; ++entry)
            ASSERT_NE(nullptr, DWLocalized::text(row, entry));
    }
    const int english = DWLocalized::S_ENGLISH_ROW;
    EXPECT_STREQ("Warning", DWLocalized::text(english, DWText::S_WARNING));
    EXPECT_STREQ("Applications", DWLocalized::text(english, DWText::S_TAB_APPLICATIONS));
    // These two entries contain line breaks, CR LF in 81 and bare LF in 61, and show that the
    // table keeps each as it is.
    EXPECT_STREQ(
        "Download directory '%s' doesn't exist.\r\n\r\nPlease select a new directory by "
        "clicking 'Retry'.",
        DWLocalized::text(english, 81));
    EXPECT_STREQ(
        "The Skyloom Interface has identified a potential problem. Please take the "
        "following step(s):\n\nThe Skyloom Interface is not able to reach the server. "
        "Please make sure your Internet connection is available.",
        DWLocalized::text(english, 61));
}

// The first lookup chooses the row from the environment, in a child so that the row this
// program chose stays as it is.
std::string codeInChild(const std::vector<std::pair<const char*, const char*>>& environment) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        // The child inherits the environment of the test run, whose own language settings would
        // otherwise decide the answer.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
        for (const auto& [name, value] : environment) setenv(name, value, 1);
        const char* first = DWGetLocalizedString(DWText::S_LANGUAGE_CODE);
        // The pointers are compared, not the texts: "same" means that the second lookup returned
        // the very same stored string.
        const std::string answer =
            std::string(first) + " " +
            (first == DWGetLocalizedString(DWText::S_LANGUAGE_CODE) ? "same" : "moved");
        const ssize_t written = write(pipeEnds[1], answer.data(), answer.size());
        // _exit skips the exit handlers and buffered output the child copied from the test
        // program, which would otherwise run or be printed twice.
        _exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    // The parent's copy of the write end has to be closed, or the read below would never see the
    // end of the data and would wait forever.
    close(pipeEnds[1]);
    std::string answer;
    char buffer[64];
    ssize_t got;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, got);
    close(pipeEnds[0]);
    int status = 0;
    // Reaps the child, which would otherwise remain as a zombie.
    waitpid(child, &status, 0);
    return answer;
}

TEST(DWLocalizedStringsTest, TheFirstSetVariableChoosesTheLanguageOnce) {
    EXPECT_EQ("deu same", codeInChild({{"LANG", "de_CH.UTF-8"}}));
    // LC_MESSAGES wins over LANG, and in the next lines LC_ALL wins over LANG and LANGUAGE over
    // LC_ALL. Of the list "ja:de" the first language is taken.
    EXPECT_EQ("ptg same", codeInChild({{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "pt_PT.UTF-8"}}));
    EXPECT_EQ("cht same", codeInChild({{"LC_ALL", "zh_TW.UTF-8"}, {"LANG", "de_DE.UTF-8"}}));
    EXPECT_EQ("jpn same", codeInChild({{"LANGUAGE", "ja:de"}, {"LC_ALL", "el_GR.UTF-8"}}));
    // An empty variable is not set.
    EXPECT_EQ("plk same", codeInChild({{"LANGUAGE", ""}, {"LANG", "pl_PL.UTF-8"}}));
    // A variable that is set but names a language without a row gives English.
    EXPECT_EQ("enu same", codeInChild({{"LANG", "el_GR.UTF-8"}}));
    EXPECT_EQ("enu same", codeInChild({}));
}

TEST(DWLocalizedStringsTest, TheWideTextIsConvertedOnceAndKept) {
    const char16_t* first = DWGetLocalizedStringW(DWText::S_TAB_ABOUT);
    // Both sides are char16_t pointers, so this compares addresses: the second call returns the
    // text already converted.
    EXPECT_EQ(first, DWGetLocalizedStringW(DWText::S_TAB_ABOUT));
    EXPECT_EQ(std::u16string(u"About"), first);
    // Each entry has its own storage, so asking for another text does not overwrite the first.
    EXPECT_NE(first, DWGetLocalizedStringW(DWText::S_TAB_SUPPORT));
}

// The generator refuses translations whose placeholders differ from the English ones.
class TextTableCheckTest : public ::testing::Test {
protected:
    // Works on a copy so that the tests can damage the texts without touching the source tree. The
    // tests also call it themselves to go on with an undamaged copy.
    void SetUp() override {
        if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
        folder = DWTest::makeTempDir("texts");
        std::filesystem::copy(std::string(SKYLOOM_SOURCE_ROOT) + "/dashmere_common/texts", folder,
                              std::filesystem::copy_options::recursive);
    }
    // The generator's exit status; its messages in output.
    int generate(std::string& output) {
        // The paths are passed as $0 and $1, so the shell does not interpret characters in them,
        // and 2>&1 brings the error messages into output.
        int status = -1;
        output = DWTest::runAndCapture(
            {"sh", "-c", "python3 \"$0\" \"$1\" \"$1/out.inc\" 2>&1",
             std::string(SKYLOOM_SOURCE_ROOT) + "/dashmere_common/texts/text_table.py", folder},
            &status);
        return status;
    }
    void append(const std::string& file, const std::string& text) {
        DWTest::writeFile(folder + "/" + file, DWTest::readFile(folder + "/" + file) + text);
    }
    std::string folder;
};

TEST_F(TextTableCheckTest, PlaceholdersMustKeepTheirOrder) {
    std::string output;
    ASSERT_EQ(0, generate(output)) << output;
    EXPECT_NE(std::string::npos, DWTest::readFile(folder + "/out.inc").find("\"deu\""));

    // The added entries must not be in deu.txt yet, because an entry that appears twice is
    // refused. A translation may leave entries out, so the unchanged copy passes too.
    append("deu.txt", "26 Uploads sind für %d %s angehalten. Sicher?\n57 Datei \"%s\" gelöscht.\n");
    ASSERT_EQ(0, generate(output)) << output;
    // The generated text is C source: quotes are escaped and the two UTF-8 bytes of the ö are
    // written in octal.
    EXPECT_NE(std::string::npos,
              DWTest::readFile(folder + "/out.inc").find("Datei \\\"%s\\\" gel\\303\\266scht."));

    const struct {
        const char* line;
        const char* finding;
    } bad[] = {
        {"26 Für %s %d angehalten.\n", "entry 26 holds the placeholders ['%s', '%d']"},
        {"23 Datei löschen?\n", "entry 23 holds the placeholders []"},
        {"30 Fehler: %s %s\n", "entry 30 holds"},
        {"161 Zu viel\n", "entry 161 is not in the table"},
        {"0 Annehmen\n0 Akzeptieren\n", "entry 0 appears twice"},
        {"159 ger\n", "entry 159 appears twice"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.line);
        // A new copy for each case, or the bad line of the case before would still be in the file.
        SetUp();
        append("deu.txt", c.line);
        EXPECT_EQ(1, generate(output));
        EXPECT_NE(std::string::npos, output.find(c.finding)) << output;
    }
}

TEST_F(TextTableCheckTest, EnglishMustBeWholeAndEachCodeRight) {
    std::string output;
    const std::string english = DWTest::readFile(folder + "/enu.txt");
    // Cuts the English file just before the line of entry 100, keeping the newline of the entry
    // before it. English has to have every entry, unlike the translations.
    DWTest::writeFile(folder + "/enu.txt", english.substr(0, english.find("\n100 ") + 1));
    EXPECT_EQ(1, generate(output));
    EXPECT_NE(std::string::npos, output.find("entry 100 is missing")) << output;

    SetUp();
    // Entry 159 is the language code and must equal the file's own name, so "swe" is refused in
    // sve.txt.
    DWTest::writeFile(folder + "/sve.txt", "159 swe\n");
    EXPECT_EQ(1, generate(output));
    EXPECT_NE(std::string::npos, output.find("entry 159 must be 'sve'")) << output;

    SetUp();
    std::filesystem::remove(folder + "/kor.txt");
    EXPECT_EQ(1, generate(output));
    EXPECT_NE(std::string::npos, output.find("kor.txt: missing")) << output;
}

}  // namespace
