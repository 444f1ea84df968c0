// Tests of the debug trace: loading conditions, the level table, the line shape handed to the
// trace library and written by it, long messages, and tracing from many threads while the
// library is unloaded.
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/helpers.h"
#include "spine_test.h"

namespace orvik::test {
namespace {

// Drives the debug trace from its INI settings to the bytes that reach the log, and compares the
// two. A test starts a trace, through StartTrace or through an INI file it writes itself, calls
// DebugTrace, then reads the log back as whole lines or as bare texts. The trace is one state for
// the whole process, so FreeDebugTrace has to come before an INI file that should replace the
// settings in force. Other tests cover refused starts, size rotation, a log removed from outside,
// and calls from several threads, with the library unloaded under them in one.
class TraceTest : public SpineTest {
 protected:
  // A trace whose INI file bounds the log at maxKiB; returns the host path of the log.
  std::string StartBoundedTrace(const std::u16string& log, int maxKiB) {
    const std::u16string ini = u"C:\\VtaDebugBounded.ini";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before InitDebugTrace reads it.
    std::ofstream(Host(ini), std::ios::trunc)
        << "[Debug]\r\nLevel=9\r\nMaxSize=" << maxKiB << "\r\nFile=" << Utf16ToUtf8(log) << "\r\n";
    const std::string host = Host(log);
    std::error_code ec;
    // Leftovers of an earlier run would be counted as lines of this one, or taken for a rotation.
    // The error code overload keeps a missing file from throwing.
    std::filesystem::remove(host, ec);
    std::filesystem::remove(host + ".1", ec);
    FreeDebugTrace();
    // EXPECT, since the ASSERT macros return without a value and so don't compile in a function
    // that returns a string.
    EXPECT_TRUE(InitDebugTrace(Utf16ToUtf8(ini).c_str()));
    return host;
  }

  // Binary mode and getline take off the line feed only, so each line written with CRLF keeps its
  // carriage return. A missing file gives an empty list, which callers catch by checking the
  // count.
  static std::vector<std::string> LinesOf(const std::string& host) {
    std::vector<std::string> lines;
    std::ifstream f(host, std::ios::binary);
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }
};

TEST(TraceLevels, Table) {
  // Levels 0 to 3 share library level 2 and 7 to 9 share 8, while 4, 5 and 6 pass unchanged.
  // Whatever lies outside 0 to 9 gives -1.
  const struct {
    int level;
    int library;
  } cases[] = {{-1, -1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 4}, {5, 5},
               {6, 6},   {7, 8}, {8, 8}, {9, 8}, {10, -1}, {-100, -1}, {1000, -1}};
  for (const auto& c : cases) EXPECT_EQ(DebugTraceLibraryLevel(c.level), c.library) << c.level;
}

TEST_F(TraceTest, NothingWithoutIniFile) {
  EXPECT_FALSE(InitDebugTrace("C:\\no such folder\\VtaDebug.ini"));
  EXPECT_FALSE(InitDebugTrace(nullptr));
  EXPECT_EQ(DebugTrace(1, u"not traced %d", 1), 0);
}

TEST_F(TraceTest, NothingWithoutLibrary) {
  StartTrace();
  FreeDebugTrace();
  ASSERT_TRUE(DeleteFileW((ProgramFolder() + u"qxdbg20.dll").c_str()));
  // With a usable INI file in place, the deleted library is what makes the start fail.
  std::ofstream(Host(u"C:\\VtaDebug.ini")) << "[Debug]\r\nLevel=9\r\n";
  EXPECT_FALSE(InitDebugTrace("C:\\VtaDebug.ini"));
  EXPECT_EQ(DebugTrace(1, u"not traced"), 0);
  EXPECT_TRUE(TraceFileLines().empty());
}

TEST_F(TraceTest, LevelsReachTheLibraryMapped) {
  StartTrace(9);
  // Fourteen calls, ten lines: -2, -1, 10 and 11 have no library level and must leave no trace in
  // the log.
  for (int level = -2; level <= 11; ++level) DebugTrace(level, u"level %d", level);
  std::vector<std::string> lines = TraceFileLines();
  const std::regex shape(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) \[(\d+)\] <(\d+)> (.*)$)");
  std::vector<std::pair<int, std::string>> got;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    // Group 8 is the calling thread's id, group 9 the mapped level and group 10 the text with its
    // prefix.
    EXPECT_EQ(std::stoul(m[8].str()), GetCurrentThreadId());
    got.emplace_back(std::stoi(m[9].str()), m[10].str());
  }
  const std::vector<std::pair<int, std::string>> expected = {
      {2, "[-REAL-]level 0"}, {2, "[-REAL-]level 1"}, {2, "[-REAL-]level 2"}, {2, "[-REAL-]level 3"},
      {4, "[-REAL-]level 4"}, {5, "[-REAL-]level 5"}, {6, "[-REAL-]level 6"}, {8, "[-REAL-]level 7"},
      {8, "[-REAL-]level 8"}, {8, "[-REAL-]level 9"}};
  EXPECT_EQ(got, expected);
}

TEST_F(TraceTest, LibraryLevelFilters) {
  // The filter works on mapped levels: 1 becomes 2 and 5 stays 5, so both pass a limit of 5, while
  // 6 stays 6 and 9 becomes 8, so both are dropped.
  StartTrace(5);
  DebugTrace(1, u"one");
  DebugTrace(5, u"five");
  DebugTrace(6, u"six");
  DebugTrace(9, u"nine");
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"one", "five"}));
}

TEST_F(TraceTest, DefaultLibraryLevelIsEight) {
  StartTrace(9);
  FreeDebugTrace();
  // No Level line here. Level 9 maps to 8, so its text appears only if the default limit lets 8
  // through.
  std::ofstream(Host(u"C:\\VtaDebugDefault.ini")) << "[Debug]\r\nFile=" << Utf16ToUtf8(log_) << "\r\n";
  ASSERT_TRUE(InitDebugTrace("C:\\VtaDebugDefault.ini"));
  DebugTrace(9, u"nine is eight");
  DebugTrace(1, u"one");
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"nine is eight", "one"}));
}

TEST_F(TraceTest, DefaultLogFile) {
  std::error_code ec;
  // The check below reads the first line of the file, which must not be one from an earlier run.
  std::filesystem::remove(Host(u"C:\\WINDOWS\\Temp\\VtaDebug.log"), ec);
  std::ofstream(Host(u"C:\\VtaDebugNoFile.ini")) << "[Debug]\r\nLevel=9\r\n";
  ASSERT_TRUE(InitDebugTrace("C:\\VtaDebugNoFile.ini"));
  DebugTrace(1, u"to the default file");
  std::ifstream f(Host(u"C:\\WINDOWS\\Temp\\VtaDebug.log"));
  std::string line;
  ASSERT_TRUE(std::getline(f, line));
  EXPECT_NE(line.find("[-REAL-]to the default file\r"), std::string::npos) << line;
}

TEST_F(TraceTest, LogRotatesAtItsSizeKeepingOneOlderFile) {
  const std::string host = StartBoundedTrace(u"C:\\WINDOWS\\Temp\\bounded.log", 16);
  const std::u16string pad(200, u'p');
  constexpr int kLines = 400;  // about 100 KiB: several rotations
  // Each line takes roughly 255 bytes, so a 16 KiB file holds about 64 of them and the earliest
  // lines are rotated away for good.
  for (int i = 0; i < kLines; ++i) DebugTrace(1, u"line %d %s", i, pad.c_str());
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::exists(host));
  ASSERT_TRUE(fs::exists(host + ".1"));
  EXPECT_FALSE(fs::exists(host + ".2"));
  EXPECT_LE(fs::file_size(host), 16u * 1024);
  EXPECT_LE(fs::file_size(host + ".1"), 16u * 1024);
  EXPECT_GT(fs::file_size(host + ".1"), 15u * 1024);  // filled up to its bound before it moved
  // The older file and the log together hold the newest lines, in order, none cut.
  std::vector<std::string> lines = LinesOf(host + ".1");
  for (const std::string& l : LinesOf(host)) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  const std::regex shape(R"(^.* <2> \[-REAL-\]line (\d+) p{200}\r$)");
  int expected = -1;
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    const int n = std::stoi(m[1].str());
    if (expected >= 0) {
      EXPECT_EQ(n, expected);
    }
    expected = n + 1;
  }
  EXPECT_EQ(expected, kLines);
}

TEST_F(TraceTest, SmallMaxSizeIsRaisedToTheLeast) {
  // A bound of 0 taken literally would rotate at once; all 100 lines staying in one file shows
  // that a larger least size applies.
  const std::string host = StartBoundedTrace(u"C:\\WINDOWS\\Temp\\tiny.log", 0);
  const std::u16string pad(100, u'q');
  for (int i = 0; i < 100; ++i) DebugTrace(1, u"%s", pad.c_str());  // about 14 KiB
  EXPECT_FALSE(std::filesystem::exists(host + ".1"));
  EXPECT_EQ(LinesOf(host).size(), 100u);
}

TEST_F(TraceTest, DeletedOrMovedLogIsFollowed) {
  // 4096 KiB is far more than these few lines need, so a new log can't come from size rotation.
  const std::string host = StartBoundedTrace(u"C:\\WINDOWS\\Temp\\followed.log", 4096);
  DebugTrace(1, u"before");
  ASSERT_EQ(LinesOf(host).size(), 1u);
  // Deleted while open: the next lines after the reopen interval land in a new log.
  std::filesystem::remove(host);
  // The wait must outlast the reopen interval. Until the log is reopened, an open descriptor still
  // leads to the deleted or renamed file, and the line would miss the new one.
  Sleep(1100);
  DebugTrace(1, u"after delete");
  std::vector<std::string> lines = LinesOf(host);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[-REAL-]after delete"), std::string::npos) << lines[0];
  // Moved away by an outside rotation: the same.
  std::filesystem::rename(host, host + ".old");
  Sleep(1100);
  DebugTrace(1, u"after move");
  lines = LinesOf(host);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[-REAL-]after move"), std::string::npos) << lines[0];
  std::error_code ec;
  std::filesystem::remove(host + ".old", ec);
}

TEST_F(TraceTest, QuietLevelOfTheLaidOutIniKeepsSettingsAndDropsDetail) {
  // Level 5, what orvik-setup lays out: always, warnings and settings lines; thread and
  // per-file detail lines are not written.
  StartTrace(5);
  const struct {
    int level;
    bool written;
  } cases[] = {{1, true}, {3, true}, {4, true}, {5, true}, {6, false}, {7, false}, {8, false}, {9, false}};
  for (const auto& c : cases) DebugTrace(c.level, u"at %d", c.level);
  std::vector<std::string> expected;
  // The expected texts come from the same table as the calls, so a level is changed in one place.
  for (const auto& c : cases)
    if (c.written) expected.push_back("at " + std::to_string(c.level));
  EXPECT_EQ(TraceTexts(), expected);
}

TEST_F(TraceTest, FormatsWideAndNarrowArguments) {
  StartTrace();
  DebugTrace(1, u"[x] %s|%hs|%d|%x|%X|%u", u"wide \u00e9\u20ac", "narrow", -5, 0xabcu, 0xabcu, 7u);
  // %s takes UTF-16 and %hs narrow text, and the log holds UTF-8: é becomes C3 A9 and € becomes E2
  // 82 AC.
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"[x] wide \xC3\xA9\xE2\x82\xAC|narrow|-5|abc|ABC|7"}));
}

TEST_F(TraceTest, PercentInArgumentsIsNotFormattedAgain) {
  StartTrace();
  // If the finished text were used as a format once more, its %d and %s would read arguments that
  // were not passed.
  DebugTrace(1, u"%s", u"100% %d %s");
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"100% %d %s"}));
}

TEST_F(TraceTest, LongMessageIsCutToTheLine) {
  StartTrace();
  const std::u16string big(5000, u'a');
  DebugTrace(1, u"%s", big.c_str());
  DebugTrace(1, u"after");
  const auto texts = TraceTexts();
  ASSERT_EQ(texts.size(), 2u);
  // Eight of the nine characters are the [-REAL-] prefix, which counts towards the line; the text
  // can use all but one of the rest. The second message shows that the cut does not spill into the
  // next line.
  EXPECT_EQ(texts[0], std::string(kDebugTraceLineChars - 9, 'a'));
  EXPECT_EQ(texts[1], "after");
}

TEST_F(TraceTest, ManyThreadsWholeLines) {
  StartTrace();
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) DebugTrace(5, u"thread %d line %d end", t, i);
    });
  for (auto& th : threads) th.join();
  const auto texts = TraceTexts();
  ASSERT_EQ(texts.size(), static_cast<size_t>(kThreads * kLines));
  // The count alone would miss one line lost and another doubled. Thread and line number make each
  // text unique, so the set must be as large as the list.
  std::set<std::string> unique(texts.begin(), texts.end());
  EXPECT_EQ(unique.size(), texts.size());
  for (const auto& t : texts) EXPECT_EQ(t.rfind(" end"), t.size() - 4) << t;
}

TEST_F(TraceTest, FreeWhileOtherThreadsTrace) {
  StartTrace();
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        DebugTrace(1, u"busy");
        ++calls;
      }
    });
  while (calls < 200) std::this_thread::yield();
  FreeDebugTrace();  // while the threads are inside DebugTrace
  // Taken once FreeDebugTrace has returned: from here on no call may add a line, even one that had
  // already begun.
  const size_t afterFree = TraceFileLines().size();
  // Counting on from this point makes sure that the threads really keep calling DebugTrace after
  // the unload, not just before it.
  const int at = calls;
  while (calls < at + 200) std::this_thread::yield();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_GT(afterFree, 0u);
  EXPECT_EQ(TraceFileLines().size(), afterFree);
  EXPECT_EQ(DebugTrace(1, u"after free"), 0);
}

TEST_F(TraceTest, LibraryWritesNothingBeforeInitialisation) {
  // The library on its own: loaded, never initialised.
  HMODULE lib = LoadLibraryW((ProgramFolder() + u"qxdbg20.dll").c_str());
  ASSERT_NE(lib, nullptr);
  auto trace = GetProcAs<int (*)(const WCHAR*, int, int, const WCHAR*, ...)>(lib, "SD_TraceW_0200");
  ASSERT_NE(trace, nullptr);
  // Called directly, without DebugTrace in between, so the 0 is the library's own refusal.
  EXPECT_EQ(trace(u"", 1, 2, u"%s", u"ignored"), 0);
  FreeLibrary(lib);
}

}  // namespace
}  // namespace orvik::test
