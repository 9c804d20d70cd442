// A reading call on a dossier proved unchanged since its last preparation goes straight to its
// publication; anything that a preparation would see differently takes the whole road again.
// Whether a call prepared is seen on the agent state, which every preparation writes anew.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/detection_cache.h"
#include "agent/library.h"
#include "common/errors.h"
#include "storage/stamps.h"
#include "testing/temp_dir.h"
#include "workspace/private_root.h"
#include "workspace/workspace.h"

namespace vardelin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Long enough for the stamps of files written before it to prove their contents.
void let_stamps_settle() {
  std::this_thread::sleep_for(std::chrono::nanoseconds(FINE_SETTLED_NS) +
                              std::chrono::milliseconds(30));
}

struct Stat {
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stat&) const = default;
};

Stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// One connected dossier of two letters and its library, in a folder of its own.
class Dossier {
 public:
  Dossier(const fs::path& root, std::string detector_id = std::string(DETECTOR_ID))
      : m_root(root), m_detector_id(std::move(detector_id)) {
    write("Dossier/a.txt", "Bonjour Jean Dupont.\n");
    write("Dossier/b.md", "Note pour Jean Dupont et Paul Martin.\n");
    open_library();
    m_id = library()
               .register_folder(Json(source().string()), Json((m_root / "Copies").string()))["id"]
               .get<std::string>();
  }

  void open_library() {
    m_library.reset();
    fs::create_directories(m_root / "private");
    m_library = std::make_unique<AgentLibrary>(
        PrivateRoot(m_root / "private"),
        [this](const std::string& text) {
          ++model_calls;
          Json found = Json::array();
          for (const char* name : {"Jean Dupont", "Paul Martin"}) {
            if (text.find(name) != std::string::npos) {
              found.push_back(Json{{"kind", "VARDELIN"}, {"value", name}});
            }
          }
          return found;
        },
        m_detector_id);
  }
  void use_detector(std::string id) {
    m_detector_id = std::move(id);
    open_library();
  }

  AgentLibrary& library() { return *m_library; }
  const std::string& id() const { return m_id; }
  fs::path source() const { return m_root / "Dossier"; }
  fs::path agent_state() const { return m_root / "private" / ("agent-" + m_id) / "state.json"; }
  fs::path cache() const { return m_root / "agent-library" / "detections" / m_id; }
  fs::path desktop() const { return PrivateRoot(m_root / "private").workspace_of(source()); }
  void write(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((m_root / relative).parent_path());
    std::ofstream(m_root / relative, std::ios::binary | std::ios::trunc) << bytes;
  }

  // The answers of the three reading tools, as their texts.
  std::vector<std::string> answers() {
    const Json open = library().call("vardelin_open_dossier", {{"dossier_id", m_id}});
    const Json read = library().call("vardelin_read_piece",
                                     {{"dossier_id", m_id}, {"file_id", open["files"][1]["id"]}});
    const Json search =
        library().call("vardelin_search", {{"dossier_id", m_id}, {"query", "note pour"}});
    return {open.dump(), read.dump(), search.dump()};
  }

  // Calls until a call is served from the proof: the first preparation writes the cache, the
  // second finds its own state and leaves the proof.
  void settle_into_proof() {
    for (int i = 0; i < 2; ++i) {
      let_stamps_settle();
      library().call("vardelin_open_dossier", {{"dossier_id", m_id}});
    }
    let_stamps_settle();
  }

  // True when the call left the agent state as it was, which no preparation does.
  bool served_without_preparing(const std::function<void()>& call) {
    const Stat before = stat_of(agent_state());
    call();
    return stat_of(agent_state()) == before;
  }

  size_t model_calls = 0;

 private:
  fs::path m_root;
  std::string m_detector_id;
  std::unique_ptr<AgentLibrary> m_library;
  std::string m_id;
};

class PublicationProofTest : public testing::TempDir {};

TEST_F(PublicationProofTest, AnUnchangedDossierAnswersAsAPreparationWouldWithoutOne) {
  Dossier dossier(root());
  // Served by preparations: the files are too fresh for any proof.
  const std::vector<std::string> prepared = dossier.answers();
  dossier.settle_into_proof();
  dossier.model_calls = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> served;
    EXPECT_TRUE(dossier.served_without_preparing([&] { served = dossier.answers(); }));
    EXPECT_EQ(served, prepared);
    EXPECT_EQ(dossier.model_calls, 0u);
  }
  // The proof survives a restart of the engine; the report comes back from the registry with its
  // members in file order, as it did before there were proofs.
  dossier.open_library();
  EXPECT_TRUE(dossier.served_without_preparing([&] {
    const std::vector<std::string> served = dossier.answers();
    ASSERT_EQ(served.size(), prepared.size());
    for (size_t i = 0; i < served.size(); ++i) {
      EXPECT_EQ(nlohmann::json::parse(served[i]), nlohmann::json::parse(prepared[i]));
    }
  }));
  size_t publications = 0;
  for ([[maybe_unused]] const auto& p : fs::directory_iterator(root() / "Copies" / dossier.id())) {
    ++publications;
  }
  EXPECT_EQ(publications, 1u);
}

TEST_F(PublicationProofTest, WhatAPreparationWouldSeeDifferentlyTakesTheWholeRoad) {
  struct Case {
    const char* name;
    std::function<void(Dossier&)> change;
    bool new_publication;
    size_t model_calls;
  };
  const std::vector<Case> cases = {
      {"a source changed", [](Dossier& d) { d.write("Dossier/a.txt", "Bonsoir Jean Dupont.\n"); },
       true, 1},
      {"a source rewritten with the same bytes",
       [](Dossier& d) { d.write("Dossier/a.txt", "Bonjour Jean Dupont.\n"); }, false, 0},
      {"a file added", [](Dossier& d) { d.write("Dossier/c.txt", "Encore.\n"); }, true, 1},
      {"a file removed", [](Dossier& d) { fs::remove(d.source() / "b.md"); }, true, 0},
      {"a rule added in the desktop workspace",
       [](Dossier& d) {
         Workspace::prepare(
             d.source(), d.desktop(),
             Json{{"entities", Json::array({Json{{"kind", "CONFIDENTIEL"},
                                                 {"values", Json::array({"Bonjour"})}}})}},
             {}, {}, std::nullopt);
       },
       true, 0},
      {"another detector identifier", [](Dossier& d) { d.use_detector("autre-modele:v2"); }, true,
       2},
      {"a cache file removed",
       [](Dossier& d) {
         fs::remove(d.cache() / (detection_key(DETECTOR_ID, "Bonjour Jean Dupont.\n") + ".json"));
       },
       false, 1},
      {"a published copy altered",
       [](Dossier& d) {
         const Json open = d.library().call("vardelin_open_dossier", {{"dossier_id", d.id()}});
         std::ofstream(fs::path(open["folder"].get<std::string>()) / "piece-0001.txt")
             << "Bonjour Jean Dupont.\n";
       },
       true, 0},
      {"the agent state altered",
       [](Dossier& d) { std::ofstream(d.agent_state(), std::ios::app) << " "; }, false, 0},
      {"the proof damaged",
       [](Dossier& d) {
         std::ofstream(d.agent_state().parent_path() / "dossier-proof.json") << "{";
       },
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root() / c.name;
    Dossier dossier(folder);
    dossier.settle_into_proof();
    const Json before =
        dossier.library().call("vardelin_open_dossier", {{"dossier_id", dossier.id()}});
    c.change(dossier);
    dossier.model_calls = 0;
    Json after;
    EXPECT_FALSE(dossier.served_without_preparing([&] {
      after = dossier.library().call("vardelin_open_dossier", {{"dossier_id", dossier.id()}});
    }));
    EXPECT_EQ(after["folder"] != before["folder"], c.new_publication);
    EXPECT_EQ(dossier.model_calls, c.model_calls);
    // Once settled again, the dossier is proved anew and the answer stays the same.
    dossier.settle_into_proof();
    EXPECT_TRUE(dossier.served_without_preparing([&] {
      EXPECT_EQ(dossier.library().call("vardelin_open_dossier", {{"dossier_id", dossier.id()}}),
                after);
    }));
  }
}

TEST_F(PublicationProofTest, ADesktopStateRewrittenWithTheSameRulesStillProvesThem) {
  Dossier dossier(root());
  Workspace::prepare(dossier.source(), dossier.desktop(), Json::object(), {}, {}, std::nullopt);
  dossier.settle_into_proof();
  Workspace::prepare(dossier.source(), dossier.desktop(), Json::object(), {}, {}, std::nullopt);
  EXPECT_TRUE(dossier.served_without_preparing([&] {
    dossier.library().call("vardelin_open_dossier", {{"dossier_id", dossier.id()}});
  }));
}

TEST_F(PublicationProofTest, ADamagedCacheFileFailsAsItDidWheneverTheTextIsDetectedAgain) {
  Dossier dossier(root());
  dossier.settle_into_proof();
  std::ofstream(dossier.cache() / (detection_key(DETECTOR_ID, "Bonjour Jean Dupont.\n") + ".json"))
      << "[{";
  for (int i = 0; i < 2; ++i) {
    try {
      dossier.library().call("vardelin_open_dossier", {{"dossier_id", dossier.id()}});
      ADD_FAILURE() << "a damaged cache file was not read";
    } catch (const WorkspaceError& e) {
      EXPECT_EQ(e.what(), AGENT_UNAVAILABLE);
    }
    let_stamps_settle();
  }
}

}  // namespace
}  // namespace vardelin
