// The File Status dialog and its File Details windows without their toolkit. File Status: the
// files table filtered by source, and what a click on "details" does (a new window, cascaded,
// or the open one of that file brought forward). File Details: the fields of one record and
// its three actions: open the file, show its folder, delete it through the agent. Both log on
// S_CP_FILES. Main thread only.
#pragma once

#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "CPAgent.h"
#include "CPDataTable.h"
#include "CPMessages.h"
#include "DWFileAttributes.h"

class CPFileStatusDlgPresenter {
public:
    // Windows cascade by (10, 25) pixels per step, ten steps.
    static constexpr int S_CASCADE_STEPS = 10;
    static constexpr int S_CASCADE_X = 10;
    static constexpr int S_CASCADE_Y = 25;

    explicit CPFileStatusDlgPresenter(CPAgent& agent = CPAgent::system()) : m_table(agent) {}

    void initDialog();
    void initDialog(const std::string& installFolder);
    CPFilesTable& table() { return m_table; }
    // The sources list, "All" first; item 0 is selected at first.
    const std::vector<std::string>& sources() const { return m_table.groupNames(); }
    // True when the table was filtered and filled again (not for the same source again).
    bool onSourceSelected(int position);

    struct Details {
        enum class Kind { NONE, RAISE, OPEN };
        Kind kind = Kind::NONE;
        std::string key;
        boost::shared_ptr<DWFileAttributes> record;
        std::string name;              // the display name for the caption
        int offsetX = 0, offsetY = 0;  // from the dialog's top left corner (OPEN)
    };
    // A click on the table: only the "details" cell of a row does something.
    Details onFilesTableClicked(long row, int column);
    // A details window went away.
    void detailsClosed(const std::string& key) { m_open.erase(key); }
    bool hasDetails(const std::string& key) const { return m_open.count(key) != 0; }

private:
    CPFilesTable m_table;
    std::set<std::string> m_open;
    int m_cascade = 0;
    int m_lastSelection = 0;
};

class CPFileInfoDlgPresenter {
public:
    CPFileInfoDlgPresenter(boost::shared_ptr<DWFileAttributes> record, CPMessages& messages,
                           CPAgent& agent = CPAgent::system());

    struct Fields {
        std::string url, path, status, size, lastModified;
        bool openEnabled = true, showEnabled = true;
    };
    Fields fields() const;

    // Opens the file in its program; a box names the failure.
    void openFile();
    // Opens the file's folder.
    void showInExplorer();
    // Asks, then deletes the file through the agent; true when it was deleted.
    bool deleteFile();

private:
    boost::shared_ptr<DWFileAttributes> m_record;
    CPMessages& m_messages;
    CPAgent& m_agent;
};
