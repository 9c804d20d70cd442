/*
 * Tests the private root that holds one folder per workspace. A desktop workspace is named by the
 * first 24 characters of the digest of its source path, and an agent workspace by an "agent-"
 * prefix. Snapshots in either kind are found by export id, read back and checked against that id.
 * The root and each snapshot's export folder are listed as forbidden places. Private files get
 * mode 0600 and are created only where nothing, not even a symbolic link, already exists.
 */
#include "workspace/private_root.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/errors.h"
#include "storage/digest.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

using testing::mode_of;
using testing::read_file;

class PrivateRootTest : public testing::TempDir {};

TEST_F(PrivateRootTest, FindsSnapshotsInDesktopAndAgentWorkspacesAlike) {
  PrivateRoot root(this->root() / "private");
  const fs::path desktop = root.workspace_of("/home/me/Dossier");
  EXPECT_EQ(desktop, root.path() / digest("/home/me/Dossier").substr(0, 24));
  const fs::path agent = root.agent_workspace("dossier-0123456789ab");
  EXPECT_EQ(agent.filename(), "agent-dossier-0123456789ab");

  const Json originals = {{"VARDELIN_1", "Jean Dupont"}};
  // The export folder given here must show up later among the forbidden places.
  write_snapshot(desktop, "aaaa", "Dossier", this->root() / "export-a", originals, {true});
  write_snapshot(agent, "bbbb", "Dossier", this->root() / "copies" / "pub", originals, {true});
  // Writing a snapshot also creates the workspace's exports folder, readable by its owner only.
  EXPECT_EQ(mode_of(desktop / "exports"), 0700u);

  // One call searches both kinds of workspace, so a lookup by id needs no hint of where the
  // snapshot lives.
  for (const auto& [id, folder] : {std::pair{"aaaa", desktop}, std::pair{"bbbb", agent}}) {
    const auto found = root.find_snapshots(id);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], snapshot_path(folder, id));
    EXPECT_EQ(mode_of(found[0]), 0600u);
    const Json snapshot = root.read_snapshot(found[0]);
    EXPECT_EQ(checked_originals(snapshot, id), originals);
    // Checking the same snapshot against another id is refused, so a snapshot cannot serve an
    // export it was not written for.
    EXPECT_THROW(checked_originals(snapshot, "cccc"), WorkspaceError);
  }
  EXPECT_TRUE(root.find_snapshots("cccc").empty());

  // The root first, then the export folders in the order of their workspaces.
  auto forbidden = root.forbidden_places();
  ASSERT_EQ(forbidden.size(), 3u);
  EXPECT_EQ(forbidden[0], root.path());
  // The export folders are sorted here so the check does not depend on the order in which
  // workspace folders are walked.
  std::sort(forbidden.begin() + 1, forbidden.end());
  EXPECT_EQ(forbidden[1], this->root() / "copies" / "pub");
  EXPECT_EQ(forbidden[2], this->root() / "export-a");
}

TEST_F(PrivateRootTest, SnapshotWithABadLabelOrValueIsInvalid) {
  // Each case breaks one rule of the originals table: a lower-case label, a value that is not
  // text, and an array instead of an object.
  const Json cases[] = {
      {{"export_id", "x"}, {"name", "D"}, {"originals", {{"vardelin_1", "a"}}}},
      {{"export_id", "x"}, {"name", "D"}, {"originals", {{"VARDELIN_1", 3}}}},
      {{"export_id", "x"}, {"name", "D"}, {"originals", Json::array()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    EXPECT_THROW(checked_originals(c, "x"), WorkspaceError);
  }
  // A snapshot without its name must raise InvalidValue, not WorkspaceError, which keeps a
  // malformed document apart from a refusal shown to the user.
  const Json missing = {{"export_id", "x"}, {"originals", Json::object()}};
  try {
    checked_originals(missing, "x");
    FAIL();
  } catch (const WorkspaceError&) {
    FAIL() << "a missing member is not a refusal shown to the user";
  } catch (const InvalidValue&) {
  }
}

TEST_F(PrivateRootTest, PrivateFileIsNewOrNothing) {
  const fs::path file = root() / "r.md";
  EXPECT_TRUE(create_private_file(file, "texte"));
  EXPECT_EQ(read_file(file), "texte");
  EXPECT_EQ(mode_of(file), 0600u);
  // Creating over an existing file returns false and keeps the first contents.
  EXPECT_FALSE(create_private_file(file, "autre"));
  EXPECT_EQ(read_file(file), "texte");
  // A dangling link must not be followed: creation fails and nothing appears at the link's target.
  fs::create_symlink(root() / "nowhere.md", root() / "link.md");
  EXPECT_FALSE(create_private_file(root() / "link.md", "x"));
  EXPECT_FALSE(fs::exists(root() / "nowhere.md"));
}

}  // namespace
}  // namespace vardelin
