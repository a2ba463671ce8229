// The two tables over a state file of the install folder. The utilities ask the agent on
// 127.0.0.1:9421 for a fresh save first: this program runs in a network namespace of its own,
// where no "skyloom_agent" answers, so they read the file as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CPDataTable.h"
#include "CPUtils.h"
#include "TestSupport.h"

namespace {

using Texts = std::vector<std::string>;
using Mark = CPDataTable::SortMark;

// Two sources; movie.avi.part and b.bin are as large, c.bin (no path) has no time and no source.
const char* const S_STATE = R"({"updates": {
 "files": {
  "0:http://h/movie": {"cid": 0, "url": "http://h/movie", "path": "/d/movie.avi.part",
    "status": "DOWNLOADING", "uniquerecv": 300, "lastMTime": 1700000300,
    "supportResourceKey": "g.test:Game"},
  "0:http://h/b": {"cid": 0, "url": "http://h/b", "path": "/d/b.bin", "status": "COMPLETE",
    "uniquerecv": 300, "lastMTime": 1700000100, "supportResourceKey": "p.test:Player"},
  "0:http://h/dl/c.bin?x=1": {"cid": 0, "url": "http://h/dl/c.bin?x=1", "status": "COMPLETE",
    "uniquerecv": 1536, "lastMTime": 0},
  "0:http://h/a": {"cid": 0, "url": "http://h/a", "path": "/d/a.bin", "status": "PAUSED",
    "uniquerecv": 10, "lastMTime": 1700000200, "supportResourceKey": "g.test:Game"}},
 "supportresources": {
  "g.test:Game": {"domainName": "g.test", "resourceName": "Game", "resourceUrl": "http://g.test/help"},
  "p.test:Player": {"domainName": "p.test", "resourceName": "Player",
    "resourceUrl": "https://p.test/support"}}}})";

// Writes the same state file anew for each test, because gtest builds a new fixture object per
// test. A test may therefore rewrite or remove the file, as the last one does, without upsetting
// its neighbours. The tables read the file only when they are given the folder.
class CPDataTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = DWTest::makeTempDir("tables");
        DWTest::writeFile(folder + "/tov_state.json", S_STATE);
    }
    // Reads one column from top to bottom in the order the table shows it, so comparing it checks
    // both the set of rows and their sorting. The index is not range-checked and must lie within
    // every row.
    Texts column(const CPDataTable& table, int index) {
        Texts out;
        for (const auto& row : table.cells()) out.push_back(row[index]);
        return out;
    }
    std::string folder;
};

TEST_F(CPDataTableTest, FilesShowTheirDisplayNamesAndSortAsTheHeadersAreClicked) {
    CPFilesTable table;
    // setupTable alone is enough to fill the rows: the cells are read below without a displayData
    // call.
    table.setupTable(folder);
    ASSERT_EQ(5u, table.columns().size());
    EXPECT_EQ(
        (Texts{"File Name", "Size", "Status", "Last Modified", ""}),
        (Texts{table.columns()[0].header, table.columns()[1].header, table.columns()[2].header,
               table.columns()[3].header, table.columns()[4].header}));
    EXPECT_EQ(160, table.columns()[0].width);
    EXPECT_TRUE(table.columns()[4].centred);
    EXPECT_EQ(4, table.linkColumn());
    // The request to fit the columns to their content is handed out once. The second call returns
    // false until something raises it again.
    EXPECT_TRUE(table.takeContentSizing());
    EXPECT_FALSE(table.takeContentSizing());

    // By name at first; no path: the URL's last part with its query.
    EXPECT_EQ((Texts{"a.bin", "b.bin", "c.bin?x=1", "movie.avi"}), column(table, 0));
    // DOWN marks an ascending column and UP a descending one, as the clicks below show for names,
    // sizes and times alike.
    EXPECT_EQ(Mark::DOWN, table.sortMark(0));
    const auto& c = table.cells()[2];
    // 1536 / 1024 = 1.5, shown with two decimals as "1.50 KB". A lastMTime of 0 counts as no time
    // at all and is not shown as a date in 1970.
    EXPECT_EQ((Texts{"1.50 KB", "COMPLETE", "Data Unavailable", "details"}),
              (Texts{c[1], c[2], c[3], c[4]}));
    // The expected text comes from the same formatter, which keeps the test independent of the
    // machine's time zone. The next check rules out that both sides are merely empty.
    EXPECT_EQ(CPUtils::formatLocalTime(1700000200), table.cells()[0][3]);
    EXPECT_FALSE(table.cells()[0][3].empty());

    // The clicks run in order on one table, so each row depends on the state the rows before it
    // left: the second click on column 3 reverses the first. By size the order is 10, 300, 300,
    // 1536, and b.bin comes before movie.avi on the tie. Inserting or moving a row changes what
    // the later ones must expect.
    struct Click {
        int column;
        bool sorts;
        Texts names;
        Mark mark;
    } clicks[] = {
        // Last Modified starts newest first, then oldest first.
        {3, true, {"movie.avi", "a.bin", "b.bin", "c.bin?x=1"}, Mark::UP},
        {3, true, {"c.bin?x=1", "b.bin", "a.bin", "movie.avi"}, Mark::DOWN},
        // "details" sorts nothing and keeps the mark.
        {4, false, {"c.bin?x=1", "b.bin", "a.bin", "movie.avi"}, Mark::DOWN},
        // Equal sizes follow the names, reversed when descending.
        {1, true, {"a.bin", "b.bin", "movie.avi", "c.bin?x=1"}, Mark::DOWN},
        {1, true, {"c.bin?x=1", "movie.avi", "b.bin", "a.bin"}, Mark::UP},
        {2, true, {"b.bin", "c.bin?x=1", "movie.avi", "a.bin"}, Mark::DOWN},
    };
    // Holds the column that should carry the mark. It moves only on a click that sorts, so after
    // the click on column 4 the mark is still expected on column 3.
    int marked = 3;
    for (const Click& click : clicks) {
        SCOPED_TRACE(click.column);
        EXPECT_EQ(click.sorts, table.headerClicked(click.column));
        EXPECT_EQ(click.names, column(table, 0));
        if (click.sorts) marked = click.column;
        // Checks all five columns, so a mark left behind on the previously sorted column fails
        // too.
        for (int other = 0; other < 5; ++other)
            EXPECT_EQ(other == marked ? click.mark : Mark::NONE, table.sortMark(other)) << other;
    }
}

TEST_F(CPDataTableTest, SourcesFilterTheFilesAndADeletedFileLeavesEveryList) {
    CPFilesTable table;
    table.setupTable(folder);
    EXPECT_EQ((Texts{"All", "Game", "Player"}), table.groupNames());
    // The filter takes a name from groupNames, and displayData then rebuilds the rows for it.
    table.setFilter("Game");
    table.displayData();
    EXPECT_EQ((Texts{"a.bin", "movie.avi"}), column(table, 0));
    table.setFilter("Player");
    table.displayData();
    EXPECT_EQ((Texts{"b.bin"}), column(table, 0));
    // No displayData follows here: after an unknown source is set, the row lookup already gives
    // null, although b.bin was row 0 a moment ago.
    table.setFilter("Nobody");
    EXPECT_EQ(nullptr, table.getRowAttributes(0));

    // Under a source: gone from it and from "All".
    table.setFilter("Game");
    table.displayData();
    // Row numbers count within the filtered, sorted rows: under "Game" a.bin is row 0 and
    // movie.avi row 1. Row 2 is one past the end and gives null instead of a file of another
    // source.
    EXPECT_EQ("http://h/movie", table.getRowAttributes(1)->getString(DWFileAttributes::S_URL));
    EXPECT_EQ(nullptr, table.getRowAttributes(2));
    // The file is named by its key in the state file, "0:" and the URL, not by its shown name. The
    // displayed rows follow at once, without a displayData call.
    EXPECT_EQ(1, table.removeFile("0:http://h/movie"));
    EXPECT_EQ((Texts{"a.bin"}), column(table, 0));
    table.setFilter("All");
    table.displayData();
    EXPECT_EQ((Texts{"a.bin", "b.bin", "c.bin?x=1"}), column(table, 0));
    // Under "All": gone from its source too; a file without one only leaves "All".
    EXPECT_EQ(1, table.removeFile("0:http://h/b"));
    // c.bin has no supportResourceKey, so there is no source list to take it from, and the removal
    // must still count as 1.
    EXPECT_EQ(1, table.removeFile("0:http://h/dl/c.bin?x=1"));
    EXPECT_EQ((Texts{"a.bin"}), column(table, 0));
    table.setFilter("Player");
    table.displayData();
    // b.bin was the only file of "Player". Cells and row keys must empty together, since a key
    // left over would belong to no visible row.
    EXPECT_TRUE(table.cells().empty());
    EXPECT_TRUE(table.rowKeys().empty());
}

TEST_F(CPDataTableTest, SupportResourcesSortByNameAndLeaveNoStaleRows) {
    CPSupportResourceTable table;
    table.setupTable(folder);
    EXPECT_EQ((Texts{"Game", "Player"}), column(table, 0));
    EXPECT_EQ((Texts{"http://g.test/help", "https://p.test/support"}), column(table, 1));
    EXPECT_EQ(125, table.columns()[0].width);
    EXPECT_EQ(375, table.columns()[1].width);
    EXPECT_EQ("Customer Support Link", table.columns()[1].header);
    EXPECT_TRUE(table.handCursor());
    // Only the name column sorts; a click on the link header reports false and leaves the rows
    // alone.
    EXPECT_FALSE(table.headerClicked(1));
    // The names are already ascending after set-up, so the first click on their header reverses
    // them and the mark becomes UP.
    EXPECT_TRUE(table.headerClicked(0));
    EXPECT_EQ((Texts{"Player", "Game"}), column(table, 0));
    EXPECT_EQ(Mark::UP, table.sortMark(0));

    // The same folder now lists only "Game". Loading it again into the table already filled must
    // replace the old rows, or "Player" would remain.
    DWTest::writeFile(folder + "/tov_state.json",
                      R"({"updates": {"supportresources": {"g.test:Game": {"domainName": "g.test",
                        "resourceName": "Game", "resourceUrl": "http://g.test/help"}}}})");
    table.setupColumns(folder);
    table.displayData();
    EXPECT_EQ((Texts{"Game"}), column(table, 0));

    // A missing state file is no error for either table: both set up normally and stay empty.
    std::filesystem::remove(folder + "/tov_state.json");
    CPSupportResourceTable empty;
    empty.setupTable(folder);
    EXPECT_TRUE(empty.cells().empty());
    CPFilesTable noFiles;
    noFiles.setupTable(folder);
    EXPECT_TRUE(noFiles.cells().empty());
    // With no rows there is no content to fit, so no sizing is requested, unlike the filled table
    // in the first test.
    EXPECT_FALSE(noFiles.takeContentSizing());
    // "All" does not come from the file, so the list of sources has an entry even when nothing was
    // read.
    EXPECT_EQ((Texts{"All"}), noFiles.groupNames());
}

}  // namespace
