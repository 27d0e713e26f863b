/*
 * Tests of the platform layer: file identity, times and whole-file reads through fileStatus and
 * readWholeFile, growth of HugeBuffer, conversion of declared encodings to UTF-8, pipes and events
 * that wake a wait, and the confinement of paths and saves to folders. Each test builds its files
 * in its own TempDir. Confinement is set for the whole process, so the last test widens it to "/"
 * again before it finishes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/confined_path.h"
#include "platform/encoding.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/file_status.h"
#include "platform/huge_memory.h"
#include "platform/streams.h"
#include "support/temp_dir.h"

namespace tabulon::platform {
namespace {

// Truncates, so rewriting a longer file leaves only the new bytes. The stream closes when the
// function returns, so the bytes are on disk before the caller checks them.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST(FileStatusTest, TwoSpellingsAndAHardLinkAreOneFileAndACopyIsAnother) {
  testing::TempDir dir;
  const std::string path = dir.file("book.xlsx");
  writeFile(path, "content");
  // The folder must exist for "sub/../book.xlsx" to resolve, because ".." is taken after walking
  // into "sub".
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_hard_link(path, dir.file("linked.xlsx"));
  std::filesystem::create_symlink(path, dir.file("symbolic.xlsx"));
  writeFile(dir.file("copy.xlsx"), "content");

  Result<FileStatus> original = fileStatus(path);
  ASSERT_TRUE(original.ok()) << original.error().message();
  // "content" is seven bytes.
  EXPECT_EQ(original.value().size, 7u);
  for (const std::string& same : {dir.file("sub/../book.xlsx"), dir.file("./book.xlsx"),
                                  dir.file("linked.xlsx"), dir.file("symbolic.xlsx")}) {
    SCOPED_TRACE(same);
    Result<FileStatus> other = fileStatus(same);
    ASSERT_TRUE(other.ok()) << other.error().message();
    // Identity is the pair of device and inode, not the path text, so the symbolic link is
    // followed to its target.
    EXPECT_EQ(other.value().device, original.value().device);
    EXPECT_EQ(other.value().inode, original.value().inode);
  }
  Result<FileStatus> copy = fileStatus(dir.file("copy.xlsx"));
  ASSERT_TRUE(copy.ok());
  // Equal content in a separate file still gives another inode.
  EXPECT_NE(copy.value().inode, original.value().inode);
}

TEST(FileStatusTest, AMissingFileFailsAsItsOpenWould) {
  testing::TempDir dir;
  Result<FileStatus> missing = fileStatus(dir.file("missing.xlsx"));
  ASSERT_FALSE(missing.ok());
  // The message is the failing operation, the path as given and the lowercase text of the error.
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("missing.xlsx") + ": no such file or directory");
}

TEST(FileStatusTest, ARewriteMovesTheTimesToTheWallClock) {
  testing::TempDir dir;
  const std::string path = dir.file("book.xlsx");
  writeFile(path, "old");
  Result<FileStatus> before = fileStatus(path);
  ASSERT_TRUE(before.ok());
  // File times may be stamped from a coarse clock: set them into the past instead of waiting.
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  Result<FileStatus> aged = fileStatus(path);
  ASSERT_TRUE(aged.ok());
  // Moving the time an hour into the past must lower modifiedNs, which shows that the field
  // follows the file's time.
  EXPECT_LT(aged.value().modifiedNs, before.value().modifiedNs);
  // Two seconds of slack let a time stamp rounded down to a coarse clock tick still count as after
  // this point.
  const int64_t rewrittenAfter = wallClockNs() - int64_t{2} * 1000000000;
  writeFile(path, "newer");
  Result<FileStatus> after = fileStatus(path);
  ASSERT_TRUE(after.ok());
  // Size and times both changed, so the whole status compares unequal.
  EXPECT_NE(after.value(), aged.value());
  EXPECT_EQ(after.value().size, 5u);
  EXPECT_GT(after.value().modifiedNs, aged.value().modifiedNs);
  EXPECT_GE(after.value().modifiedNs, rewrittenAfter);
  EXPECT_GE(after.value().changedNs, rewrittenAfter);
  EXPECT_LE(after.value().modifiedNs, wallClockNs());
}

TEST(FileReadTest, TheWholeFileIsReadWithTheStatusOfWhatWasRead) {
  testing::TempDir dir;
  const std::string path = dir.file("book.xlsx");
  // 3,000,017 bytes is not a multiple of 4096, so a final partial chunk is read. Markers every
  // 4099 bytes land at a shifting offset in each page, so a chunk placed wrongly changes the text.
  std::string content(3 * 1000 * 1000 + 17, 'x');
  for (size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>('a' + i % 26);
  writeFile(path, content);
  HugeBuffer buffer;
  size_t size = 0;
  Result<FileStatus> read = readWholeFile(path, buffer, size);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(std::string_view(buffer.data(), size), content);
  Result<FileStatus> status = fileStatus(path);
  ASSERT_TRUE(status.ok());
  // The returned status describes the file that was read, so it equals a fresh status of the
  // unchanged file.
  EXPECT_EQ(read.value(), status.value());

  // A directory opens but fails at the read. A path with an embedded NUL fails at the open. The
  // explicit lengths 3 and 26 keep the NUL inside both strings.
  const struct {
    std::string path;
    std::string message;
  } failures[] = {
      {dir.file("missing"), "open " + dir.file("missing") + ": no such file or directory"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {std::string("a\0b", 3), std::string("open a\0b: invalid argument", 26)},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.message);
    Result<FileStatus> failed = readWholeFile(c.path, buffer, size);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

TEST(HugeBufferTest, GrowingKeepsTheContent) {
  HugeBuffer buffer;
  // A request for 10 bytes is rounded up to one whole 4096-byte page.
  ASSERT_TRUE(buffer.reserve(10));
  EXPECT_EQ(buffer.capacity(), 4096u);
  std::string pattern;
  for (size_t i = 0; i < buffer.capacity(); ++i) pattern.push_back(static_cast<char>(i * 7 + 3));
  std::memcpy(buffer.data(), pattern.data(), pattern.size());
  // Sizes that are already whole pages are kept exactly, and the old bytes must survive each
  // growth.
  for (size_t capacity : {size_t{8192}, size_t{1} << 20, size_t{40} << 20}) {
    SCOPED_TRACE(capacity);
    ASSERT_TRUE(buffer.reserve(capacity));
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(std::string_view(buffer.data(), pattern.size()), pattern);
    // The new part is zero and usable.
    EXPECT_EQ(buffer.data()[capacity - 1], 0);
    // Writing the last byte shows that the whole capacity is usable.
    buffer.data()[capacity - 1] = 'z';
  }
  // The moved-to buffer takes over the same bytes.
  HugeBuffer moved(std::move(buffer));
  EXPECT_EQ(std::string_view(moved.data(), pattern.size()), pattern);
  // An impossible size fails and leaves the buffer as it was.
  EXPECT_FALSE(moved.reserve(SIZE_MAX - 10));
  EXPECT_EQ(std::string_view(moved.data(), pattern.size()), pattern);
}

// In windows-1252, 0x80 is the euro sign, U+20AC. In UTF-16LE, "A\0" is A and the bytes AC 20 are
// the euro sign. Invalid UTF-8 yields the valid prefix "ok", and an unknown encoding yields
// nothing.
TEST(EncodingTest, DeclaredEncodingsBecomeUtf8) {
  const struct {
    const char* encoding;
    std::string data;
    Conversion result;
    std::string out;
  } cases[] = {
      {"ISO-8859-1", "caf\xe9", Conversion::kConverted, "caf\xc3\xa9"},
      {"windows-1252", "\x80 5", Conversion::kConverted, "\xe2\x82\xac 5"},
      {"UTF-16LE", std::string("A\0\xac\x20", 4), Conversion::kConverted, "A\xe2\x82\xac"},
      {"UTF-8", "\xc3\xa9", Conversion::kConverted, "\xc3\xa9"},
      {"UTF-8", "ok\xff", Conversion::kInvalidData, "ok"},
      {"no-such-encoding", "abc", Conversion::kUnsupportedEncoding, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    // Starting from "stale" shows that out is replaced for every result, failures included.
    std::string out = "stale";
    EXPECT_EQ(convertToUtf8(c.data, c.encoding, out), c.result);
    EXPECT_EQ(out, c.out);
  }
}

TEST(StreamsTest, InputWakesTheWaitAndItsEndReadsAsZero) {
  Result<Pipe> pipe = Pipe::create();
  ASSERT_TRUE(pipe.ok());
  Result<Event> stop = Event::create();
  ASSERT_TRUE(stop.ok());
  // A timeout of 0 only polls, and false means nothing arrived. Later, -1 waits without a limit.
  Result<bool> idle = waitForInput(pipe.value().readEnd(), &stop.value(), 0, "in");
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(idle.value());
  ASSERT_TRUE(pipe.value().writeEnd().writeAll("line\n", "out").ok());
  Result<bool> ready = waitForInput(pipe.value().readEnd(), &stop.value(), -1, "in");
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(ready.value());
  char buffer[16];
  Result<std::optional<size_t>> got = pipe.value().readEnd().read(buffer, sizeof buffer, "in");
  ASSERT_TRUE(got.ok() && got.value());
  EXPECT_EQ(std::string_view(buffer, *got.value()), "line\n");
  pipe.value().closeWriteEnd();
  got = pipe.value().readEnd().read(buffer, sizeof buffer, "in");
  ASSERT_TRUE(got.ok() && got.value());
  // The end of input is an engaged zero count, not an error.
  EXPECT_EQ(*got.value(), 0u);
}

TEST(StreamsTest, ASetEventWakesTheWaitsOnIt) {
  Result<Pipe> pipe = Pipe::create();
  Result<Event> stop = Event::create();
  Result<Event> other = Event::create();
  ASSERT_TRUE(pipe.ok() && stop.ok() && other.ok());
  EXPECT_FALSE(stop.value().isSet());
  // With a timeout of 0 and neither event set, no index is returned.
  EXPECT_FALSE(waitForAny({&other.value(), &stop.value()}, 0));
  std::thread setter([&] { stop.value().set(); });
  // The set from another thread ends the unbounded wait with false: woken by the event, not by
  // input.
  Result<bool> ready = waitForInput(pipe.value().readEnd(), &stop.value(), -1, "in");
  setter.join();
  ASSERT_TRUE(ready.ok());
  EXPECT_FALSE(ready.value());
  EXPECT_TRUE(stop.value().isSet());
  // The event stays set, so later waits return at once. waitForAny reports index 1, the position
  // of stop in its list.
  EXPECT_TRUE(stop.value().wait(-1));
  EXPECT_EQ(waitForAny({&other.value(), &stop.value()}, -1), std::optional<size_t>(1));
}

// The signal comes from outside, as a user's Ctrl-C or a host's SIGTERM would: through signalfd
// on Linux, through the handler's self-pipe in the portable build.
TEST(StreamsTest, AnInterruptOrTerminationRequestWakesTheWait) {
  // A fresh termination event is made for each signal.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Result<Pipe> pipe = Pipe::create();
    Result<Event> stop = Event::forTermination();
    ASSERT_TRUE(pipe.ok() && stop.ok()) << (stop.ok() ? "" : stop.error().message());
    EXPECT_FALSE(stop.value().isSet());
    // The signal is sent to this process itself. The 10000 ms limit makes a lost signal fail the
    // test instead of hanging it.
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    Result<bool> ready = waitForInput(pipe.value().readEnd(), &stop.value(), 10000, "in");
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE(ready.value());
    EXPECT_TRUE(stop.value().isSet());
  }
}

}  // namespace
}  // namespace tabulon::platform

namespace tabulon::platform {
namespace {

// "docs2" and "doc" share a prefix with "docs" but are different elements. "/" holds every path.
// With ignoreCase, "DÖCS" matches "döcs". Each literal is split after its \x escape because an
// escape would also absorb the hex digit C.
TEST(ConfinedPathTest, AFileIsInsideAFolderElementByElement) {
  const struct {
    const char* path;
    const char* folder;
    bool ignoreCase;
    bool inside;
  } cases[] = {
      {"/home/u/docs/book.xlsx", "/home/u/docs", false, true},
      {"/home/u/docs", "/home/u/docs", false, true},
      {"/home/u/docs/book.xlsx", "/home/u/docs/", false, true},
      {"/home/u/docs/book.xlsx", "/", false, true},
      {"/home/u/docs2/book.xlsx", "/home/u/docs", false, false},
      {"/home/u/doc", "/home/u/docs", false, false},
      {"/home/u/Docs/book.xlsx", "/home/u/docs", false, false},
      {"/home/u/Docs/book.xlsx", "/home/u/docs", true, true},
      {"/home/u/D\xC3\x96"
       "CS/book.xlsx",
       "/home/u/d\xC3\xB6"
       "cs",
       true, true},
      {"/home/u", "/home/u/docs", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(pathWithinFolder(c.path, c.folder, c.ignoreCase), c.inside);
  }
}

}  // namespace
}  // namespace tabulon::platform

namespace tabulon::platform {
namespace {

// A save follows links to the file at their end; confined, it refuses one whose file or folder is
// outside, before anything is created there, and saves a file inside as before (in place too).
TEST(ConfinedPathTest, ASaveNeverWritesOutsideTheFolders) {
  using testing::readFile;
  using testing::writeFile;
  testing::TempDir dir;
  namespace fs = std::filesystem;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  fs::create_directories(in);
  fs::create_directories(out);
  writeFile(out + "/secret.xlsx", "outside");
  writeFile(in + "/book.xlsx", "inside");
  // The hard link shares book.xlsx's inode, so its content shows whether the save rewrote that
  // file in place.
  fs::create_hard_link(in + "/book.xlsx", in + "/second.xlsx");
  // One link leads to an outside file and one to an outside folder, so each refused path leaves
  // the folder only after its links are followed.
  fs::create_symlink(out + "/secret.xlsx", in + "/link.xlsx");
  fs::create_symlink(out, in + "/outdir");
  ASSERT_TRUE(confineToFolders({in}).ok());
  // The message names the resolved folder, which can differ from the temporary path when that path
  // runs through a link.
  const std::string folder = fs::canonical(in).string();
  for (const std::string& path : {in + "/link.xlsx", in + "/outdir/secret.xlsx",
                                  in + "/outdir/new.xlsx", out + "/secret.xlsx"}) {
    SCOPED_TRACE(path);
    Status saved = replaceFileContent(path, "changed", {});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(),
              quote(path) + " is outside the folders this server may use: " + quote(folder));
    // Checking the content goes through the confinement as well, so it fails for each of these
    // paths.
    Result<bool> holds = fileHoldsContent(path, "outside");
    EXPECT_FALSE(holds.ok());
  }
  EXPECT_TRUE(replaceFileContent(in + "/book.xlsx", "saved in place", {}).ok());
  EXPECT_TRUE(replaceFileContent(in + "/new.xlsx", "new", {}).ok());
  ASSERT_TRUE(confineToFolders({"/"}).ok());  // as good as unconfined for the tests that follow

  // The outside file is unchanged and no temporary file was left beside it, so nothing was created
  // there before the refusal.
  EXPECT_EQ(readFile(out + "/secret.xlsx"), "outside");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"secret.xlsx"});
  // The hard link reads the new text, so the save kept book.xlsx's inode rather than putting a new
  // file in its place.
  EXPECT_EQ(readFile(in + "/second.xlsx"), "saved in place");
  EXPECT_EQ(readFile(in + "/new.xlsx"), "new");
}

}  // namespace
}  // namespace tabulon::platform
