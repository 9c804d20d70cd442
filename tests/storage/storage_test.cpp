/*
 * Tests the storage layer through the real filesystem: digests and canonical JSON bytes, atomic
 * writes and staged files in private mode, and the refusals of `read_regular` and `StampReader`
 * with their messages and precedence. It also covers size bounds, `LineReader` over a pipe fed in
 * random chunks, removal of leftover temporary names, the order and link handling of `inventory`,
 * and the path helpers. Each test runs in its own fresh `TempDir` root, so files from one test
 * never reach another.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <random>
#include <system_error>

#include "common/errors.h"
#include "common/json.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "storage/line_reader.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

using testing::mode_of;
using testing::read_file;

// The fixture gives each test an empty root whose path has every link resolved.
class StorageTest : public testing::TempDir {};

TEST_F(StorageTest, DigestAndEncodedBytes) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // In parts, the digest of the parts joined.
  EXPECT_EQ(digest({"privacy-model", "\n", "Zoé", ""}), digest("privacy-model\nZoé"));
  EXPECT_EQ(encoded(Json::object()), "{}");
  EXPECT_EQ(encoded("é"), "\x22\xC3\xA9\x22");
  EXPECT_EQ(encoded(std::string("\x1b")), "\"\\u001b\"");
  // Element order changes the encoded bytes, so arrays are encoded as given and not sorted.
  EXPECT_NE(encoded(Json::array({1, 2})), encoded(Json::array({2, 1})));
}

// The second write replaces the first whole, and the file ends up at mode 0600.
TEST_F(StorageTest, AtomicWriteReplacesWholeWithPrivateMode) {
  const auto target = root() / "state.json";
  atomic_write(target, "first");
  atomic_write(target, "second");
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
}

// The target is a non-empty folder, so replacing it throws. No name starting with ".vardelin-" may
// be left in root, and the folder's contents must stay as they were.
TEST_F(StorageTest, FailedAtomicWriteLeavesNoTemporaryFileAndTargetUntouched) {
  const auto target = root() / "folder";
  std::filesystem::create_directory(target);
  write("folder/keep", "x");
  EXPECT_THROW(atomic_write(target, "bytes"), std::system_error);
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    // `rfind` with position 0 can only match at the start, so this tests for the prefix.
    EXPECT_NE(entry.path().filename().string().rfind(".vardelin-", 0), 0u) << entry.path();
  }
  EXPECT_EQ(read_file(target / "keep"), "x");
}

// Staged files are invisible under their names until committed, and one that is dropped, even
// after being moved, leaves nothing behind.
TEST_F(StorageTest, StagedFilesTakeTheirNamesOnlyWhenCommitted) {
  const auto count_files = [this] {
    return std::distance(std::filesystem::directory_iterator(root()),
                         std::filesystem::directory_iterator());
  };
  write("copy.txt", "old");
  {
    StagedFile first(root() / "copy.txt", "new");
    StagedFile dropped(root() / "other.txt", "never");
    // After the move only `moved` owns the staged file. Leaving the scope must remove it once and
    // must not create other.txt.
    StagedFile moved = std::move(dropped);
    EXPECT_EQ(read_file(root() / "copy.txt"), "old");
    // copy.txt plus the two staged files, which exist under names other than copy.txt and
    // other.txt until commit.
    EXPECT_EQ(count_files(), 3);
    first.commit();
    EXPECT_EQ(read_file(root() / "copy.txt"), "new");
    EXPECT_EQ(mode_of(root() / "copy.txt"), 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(root() / "other.txt"));
  // Only copy.txt remains, so the dropped file left nothing behind.
  EXPECT_EQ(count_files(), 1);

  // A commit that fails removes its file.
  std::filesystem::create_directory(root() / "folder");
  write("folder/keep", "x");
  StagedFile blocked(root() / "folder", "bytes");
  EXPECT_THROW(blocked.commit(), std::system_error);
  // The folder and copy.txt: the staged file of the failed commit is gone.
  EXPECT_EQ(count_files(), 2);
}

// Every case except the pipe and the folder gets LINK_REFUSED. Relative, dot-dot, equal-to-root
// and outside-root paths share that message. "equal to root" is a folder yet gets LINK_REFUSED,
// while "folder" under a wider root gets NOT_REGULAR, so the containment check comes before the
// file type check.
TEST_F(StorageTest, ReadRegularRefusalsInTheirOrder) {
  write("inside/a.txt", "abc");
  std::filesystem::create_directory_symlink(root() / "inside", root() / "linked");
  std::filesystem::create_symlink(root() / "inside/a.txt", root() / "inside/link.txt");
  write("elsewhere/b.txt", "b");
  std::filesystem::create_directory_symlink(root() / "elsewhere", root() / "inside/sub");
  ASSERT_EQ(::mkfifo((root() / "inside/pipe").c_str(), 0600), 0);
  const std::string link(LINK_REFUSED);
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::filesystem::path root;
    std::string message;
  };
  const Case cases[] = {
      {"link itself", root() / "inside/link.txt", root() / "inside", link},
      {"through linked folder", root() / "linked/a.txt", root() / "linked", link},
      {"linked folder inside root", root() / "inside/sub/b.txt", root() / "inside", link},
      {"relative", "inside/a.txt", root() / "inside", link},
      {"dot-dot", root() / "inside/../inside/a.txt", root() / "inside", link},
      {"equal to root", root() / "inside", root() / "inside", link},
      {"outside root", root() / "inside/a.txt", root() / "other", link},
      {"prefix is not ancestor", root() / "inside/a.txt", root() / "insi", link},
      {"dot-dot as the name", root() / "inside/..", root() / "inside", link},
      {"dot as the name", root() / "inside/.", root() / "inside", link},
      {"named pipe", root() / "inside/pipe", root() / "inside", std::string(NOT_REGULAR)},
      {"folder", root() / "inside", root(), std::string(NOT_REGULAR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_regular(c.path, c.root);
      ADD_FAILURE() << "no refusal";
    } catch (const WorkspaceError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // Stamps have the same refusals, whether or not the reader has just stamped a file of the
    // same folder (which it keeps open).
    for (const bool warm : {false, true}) {
      SCOPED_TRACE(warm ? "after a file of the folder" : "first");
      StampReader reader(c.root);
      // Warming only applies to the root that holds a.txt; the other roots could not stamp it.
      if (warm && c.root == root() / "inside") {
        reader.stamp(root() / "inside/a.txt");
      }
      try {
        reader.stamp(c.path);
        ADD_FAILURE() << "no refusal";
      } catch (const WorkspaceError& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
  // A valid path is read whole, and a missing file fails with a system error, not a
  // WorkspaceError.
  EXPECT_EQ(read_regular(root() / "inside/a.txt", root() / "inside"), "abc");
  EXPECT_THROW(read_regular(root() / "inside/missing", root() / "inside"), std::system_error);
}

// Opening a named pipe for reading can block until a writer appears. Running on another thread
// with a 20 second wait turns a hang into a failure instead of a stuck test.
TEST_F(StorageTest, ReadRegularOnANamedPipeReturnsAtOnce) {
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  auto result = std::async(std::launch::async, [&] {
    try {
      read_regular(root() / "pipe", root());
    } catch (const WorkspaceError&) {
      return true;
    }
    return false;
  });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// Lines come back whole however the reads cut them: short ones, empty ones, long ones (which
// keep room behind them for a parser that reads ahead), one over the bound (skipped, reported
// once, the next served), and a last one without its line feed.
TEST_F(StorageTest, LineReaderGivesWholeLinesWhateverTheReads) {
  // long_line is 300002 bytes and ends in a two-byte UTF-8 sequence. over, at 600000 bytes, is
  // beyond the 500000 bound. last has no line feed.
  const std::string long_line = std::string(300000, 'x') + "\xC3\xA9";
  const std::string over(600000, 'o');
  const std::string last(200000, 'z');
  const std::string input =
      "a\n\n" + long_line + "\nb\n" + over + "\n" + long_line + "\nc\r\n" + last;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer runs on its own thread because a full pipe blocks its writes until the reader
  // drains it.
  auto writer = std::async(std::launch::async, [&] {
    std::mt19937 rng(3);
    for (size_t at = 0; at < input.size();) {
      // Chunks of 1 to 100000 bytes from a seeded generator cut lines, and the UTF-8 sequence, at
      // arbitrary points.
      const size_t n = std::min(input.size() - at, size_t{1} + rng() % 100000);
      write_all(fds[1], std::string_view(input).substr(at, n));
      at += n;
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], 500000);
  struct Expected {
    std::string line;
    bool too_long;
  };
  // The line over the bound comes back empty with too_long() set, and the next line is served
  // normally. "c\r" keeps its carriage return, because only the line feed is removed.
  const Expected expected[] = {{"a", false}, {"", false},        {long_line, false}, {"b", false},
                               {"", true},   {long_line, false}, {"c\r", false},     {last, false}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.line.substr(0, 4));
    const auto line = reader.next();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, e.line);
    EXPECT_EQ(reader.too_long(), e.too_long);
    // Lines over 65536 bytes must keep at least JSON_READ_AHEAD bytes of spare capacity.
    if (line->size() > 65536) {
      EXPECT_GE(line->capacity() - line->size(), JSON_READ_AHEAD);
    }
  }
  EXPECT_FALSE(reader.next().has_value());
  // `get` rethrows any exception from the writer thread and makes sure it has finished before the
  // pipe is closed.
  writer.get();
  ::close(fds[0]);
}

// Exactly MAX_FILE_BYTES is accepted, and one byte more is refused with TOO_LARGE.
TEST_F(StorageTest, ReadRegularSizeLimit) {
  write("exact", std::string(MAX_FILE_BYTES, 'a'));
  write("over", std::string(MAX_FILE_BYTES + 1, 'a'));
  EXPECT_EQ(read_regular(root() / "exact", root()).size(), MAX_FILE_BYTES);
  try {
    read_regular(root() / "over", root());
    ADD_FAILURE() << "no refusal";
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e.what(), std::string(TOO_LARGE));
  }
}

// Only the two names of the generated shape are removed: the temporary file and the export folder
// with its contents. A longer suffix, a short one, upper case, and a link of the right shape all
// stay.
TEST_F(StorageTest, LeftoversOfAnInterruptedWriteAreRemovedAndNothingElse) {
  write("f/.vardelin-ab3_9xyz", "temp");
  write("f/.vardelin-export-Ab3xY9/copie.txt", "staged");
  write("f/.vardelin-notes", "a user's own file");
  write("f/.vardelin-export-Ab3xY9z", "a file, not one of our folders");
  write("f/.vardelin-ABCDEFGH", "upper case: not a name we give");
  write("f/garde.txt", "kept");
  // This name has the shape of a temporary file but is a link; it is kept, and so is its target.
  fs::create_symlink(root() / "f" / "garde.txt", root() / "f" / ".vardelin-linklink");
  remove_leftovers(root() / "f");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root() / "f")) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".vardelin-ABCDEFGH", ".vardelin-export-Ab3xY9z",
                                            ".vardelin-linklink", ".vardelin-notes", "garde.txt"}));
}

// The default bound refuses the file, while the explicit MAX_STATE_BYTES bound reads it whole.
TEST_F(StorageTest, ReadRegularTakesTheBoundItIsGiven) {
  write("state.json", std::string(MAX_FILE_BYTES + 1, 'x'));
  EXPECT_THROW(read_regular(root() / "state.json", root()), WorkspaceError);
  EXPECT_EQ(read_regular(root() / "state.json", root(), MAX_STATE_BYTES).size(),
            MAX_FILE_BYTES + 1);
}

// Entries come in byte order: "B.txt" (upper case) before "a-b.txt", then "a.txt" ('-' < '.'),
// then "a/b.txt" ('.' < '/'). Links are listed and never followed, the pipe is listed as a file,
// hidden files are included, and the empty folder has no entry.
TEST_F(StorageTest, InventoryOrderAndLinks) {
  write("a.txt", "");
  write("B.txt", "");
  write("a-b.txt", "");
  write("a/b.txt", "");
  write("sub/.hidden", "");
  write("target/inner.txt", "");
  std::filesystem::create_directory(root() / "empty");
  std::filesystem::create_directory_symlink(root() / "target", root() / "sub/linked");
  std::filesystem::create_symlink(root() / "nowhere", root() / "dangling");
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  const Inventory expected = {
      {"B.txt", EntryKind::file},
      {"a-b.txt", EntryKind::file},
      {"a.txt", EntryKind::file},
      {"a/b.txt", EntryKind::file},
      {"dangling", EntryKind::symlink},
      {"pipe", EntryKind::file},
      {"sub/.hidden", EntryKind::file},
      {"sub/linked", EntryKind::symlink},
      {"target/inner.txt", EntryKind::file},
  };
  EXPECT_EQ(inventory(root()), expected);
  // A root that cannot be listed raises CANNOT_LIST.
  try {
    inventory(root() / "missing");
    ADD_FAILURE() << "no refusal";
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e.what(), std::string(CANNOT_LIST));
  }
}

// Paths overlap when they are equal or one contains the other by whole components. "/x/dossier"
// and "/x/dossier-2" share a string prefix but do not overlap.
TEST_F(StorageTest, OverlapComparesWholeComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  const Case cases[] = {
      {"/x/dossier", "/x/dossier", true},     {"/x/dossier", "/x/dossier/sub", true},
      {"/x/dossier/sub", "/x/dossier", true}, {"/x/dossier", "/x/dossier-2", false},
      {"/x/dossier", "/y/dossier", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
    EXPECT_EQ(overlap(c.a, c.b), c.overlap);
  }
}

// A new folder gets 0700, while an existing one keeps whatever mode it has.
TEST_F(StorageTest, PrivateFolderModeAndExtensions) {
  make_private_dir(root() / "a/b/c");
  EXPECT_EQ(mode_of(root() / "a/b/c"), 0700u);
  ::chmod((root() / "a/b/c").c_str(), 0750);
  make_private_dir(root() / "a/b/c");
  EXPECT_EQ(mode_of(root() / "a/b/c"), 0750u);  // an existing folder keeps its mode
  struct Case {
    const char* name;
    const char* ext;
  };
  // Extensions come out in lower case from the last dot. A trailing dot or a name that starts with
  // its only dot gives "". The folder part is ignored: "x/.a.md" gives ".md".
  const Case cases[] = {{"Notes.TXT", ".txt"}, {"README", ""},     {"a.", ""},
                        {".md", ""},           {"x/.a.md", ".md"}, {"a.tar.GZ", ".gz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extension_of(c.name), c.ext);
  }
}

}  // namespace
}  // namespace vardelin
