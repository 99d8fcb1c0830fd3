// The run's check over bags written to disk, training's own failures before
// the trainer, and the promotion of a trained model with its backup.
#include "kivo_sdk/tactile/dataset.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/tactile/promote.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_testing/faulty_file_ops.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::tactile {
namespace {

namespace fs = std::filesystem;
namespace tc = kivo_tactile_calibrator;

// Checks recorded calibration runs, starts training on unusable ones, and swaps trained models
// into a user's calibration directory, using real files under a temporary home. DatasetTest makes
// a current user and writes bags into run_1.partial; the checker then reports on that run.
// PromoteTest adds a canonical model directory, a backup beside it and a staged model inside the
// run. Marker text in contact.json tells which model sits where after a promotion. Failures come
// from file operations replaced for a scope, crashes from a forked child that kills itself at a
// chosen move.
constexpr char kSn[] = "GLOVE0001";

// Yields 20 joint values and 744 pressure values per frame, laid out frame after frame. For frame
// 3, joint 2 is 0.003 + 0.02 = 0.023 and pressure 10 is 13 % 9 = 4. With `flat` every pressure is
// 0, and without `moving` every joint stays at 0.2, which trips the two sensor warnings.
tc::CalibrationBag bag_of(std::uint32_t frames, bool flat = false, bool moving = true) {
  tc::CalibrationBag b;
  b.pose = "claw_curl";
  b.hand_side = "left";
  b.recorded_at = "2026-01-02T03:04:05Z";
  b.frames = frames;
  for (std::uint32_t i = 0; i < frames; ++i) {
    // Strictly increasing (0, 0.01, 0.02 and so on), as the bag reader demands.
    b.t.push_back(0.01 * i);
    for (std::size_t j = 0; j < 20; ++j) b.qpos.push_back(moving ? 0.001 * i + 0.01 * j : 0.2);
    for (std::size_t k = 0; k < 744; ++k) b.pressure.push_back(flat ? 0.0f : static_cast<float>((i + k) % 9));
  }
  return b;
}

class DatasetTest : public ::testing::Test {
 public:
  // A failed ASSERT here makes gtest skip the test body, which matters because run_dir()
  // dereferences a path built from user_.
  void SetUp() override {
    auto user = users::create_user("Dee", std::nullopt, std::nullopt);
    ASSERT_TRUE(user) << user.error().to_string();
    user_ = user->user_id;
    ASSERT_TRUE(users::make_user_current(user_));
  }
  // Has to name the same run that check() passes as a string, or the bags and the report would
  // concern different directories.
  fs::path run_dir() const { return *home::user_calibration_data_dir(user_, kSn) / "run_1.partial"; }
  // Relies on the bag writer to create the run directory, since callers don't. A failing ASSERT
  // leaves only this helper, not the test that called it.
  void put(const std::string& name, const tc::CalibrationBag& b) {
    ASSERT_TRUE(tc::write_calibration_bag(run_dir() / name, b));
  }
  // Problems in the data arrive inside the report, even for a missing run directory, so the result
  // itself must succeed. On failure an empty report lets the caller go on without dereferencing an
  // error.
  DatasetReport check() {
    auto r = check_dataset(user_, kSn, std::string("run_1.partial"));
    EXPECT_TRUE(r);
    return r ? *r : DatasetReport{};
  }

  // Being a member, it exists before SetUp creates the user.
  kivo_sdk::testing::TempHome home_;
  std::string user_;
};

TEST_F(DatasetTest, TooFewSamplesAcrossTheRun) {
  for (const char* name : {"step1_a.bag", "step2_b.bag", "step3_c.bag"}) put(name, bag_of(30));
  DatasetReport r = check();
  EXPECT_EQ(r.errors, (std::vector<std::string>{"only 90 paired samples across 3 bag(s) — training needs ≥100"}));
  EXPECT_EQ(r.total_samples, 90u);
  EXPECT_EQ(r.readable_bags, 3u);
  EXPECT_TRUE(r.warnings.empty());
  // 3 * 30 + 10 = 100 samples: the minimum is inclusive and counts the whole run, not a single
  // bag.
  put("step4_d.bag", bag_of(10));
  r = check();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.total_samples, 100u);
  EXPECT_TRUE(r.all_monotonic);
  EXPECT_FALSE(r.all_flat);
  EXPECT_FALSE(r.static_joints);
}

TEST_F(DatasetTest, ProblemsOfSingleBagsAreWarningsAndOfTheRunErrors) {
  struct Case {
    const char* name;
    std::function<void(DatasetTest&)> setup;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  // The readable cases hold 120 samples in total, above the minimum of 100, so that the
  // too-few-samples error stays out of the expected lists.
  const Case cases[] = {
      {"one of two flat",
       [](DatasetTest& t) {
         t.put("step1_a.bag", bag_of(60, true));
         t.put("step2_b.bag", bag_of(60));
       },
       {},
       {"step1_a.bag: tactile matrix has ~0 dynamic range (sensor dead / all-zero?)"}},
      {"all flat and static",
       [](DatasetTest& t) { t.put("step1_a.bag", bag_of(120, true, false)); },
       {"every readable bag has an all-zero tactile matrix — check sensor/firmware/topic"},
       {"step1_a.bag: tactile matrix has ~0 dynamic range (sensor dead / all-zero?)",
        "step1_a.bag: joints did not vary (hand_joint_angles missing or static?)"}},
      // Timestamps that go back make a bag invalid to the reader already.
      {"reversed timestamps",
       [](DatasetTest& t) {
         auto b = bag_of(120);
         // The times now run 0.02, 0.04, 0.03, 0.05. The bytes are encoded and streamed out
         // directly, so the case doesn't depend on put() and its ASSERT on the writer.
         std::swap(b.t[3], b.t[4]);
         // An ofstream doesn't create missing directories, so this has to come first.
         fs::create_directories(t.run_dir());
         const auto bytes = tc::encode_calibration_bag(b);
         std::ofstream(t.run_dir() / "step1_a.bag", std::ios::binary)
             .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
       },
       {"step1_a.bag: unreadable/invalid bag: invalid calibration bag: timestamps must be strictly increasing"},
       {}},
      {"only bag unreadable",
       [](DatasetTest& t) {
         fs::create_directories(t.run_dir());
         std::ofstream(t.run_dir() / "step1_a.bag") << "not a bag";
       },
       {"step1_a.bag: unreadable/invalid bag: "},
       {}},
      {"empty run", [](DatasetTest& t) { fs::create_directories(t.run_dir()); }, {"no .bag files found in "}, {}},
      {"no run directory", [](DatasetTest&) {}, {"cannot read run directory "}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one run directory: bags of the previous case would otherwise count, and the
    // last case needs the directory to be absent.
    fs::remove_all(run_dir());
    c.setup(*this);
    const DatasetReport r = check();
    // Fatal, because the loop below indexes r.errors by the expected count. It also shows that an
    // unreadable or empty run gets one error, with no second one about too few samples.
    ASSERT_EQ(r.errors.size(), c.errors.size());
    // rfind from position 0 tests for a prefix, since some messages end in a path or a reader's
    // detail.
    for (std::size_t i = 0; i < c.errors.size(); ++i) EXPECT_EQ(r.errors[i].rfind(c.errors[i], 0), 0u) << r.errors[i];
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

// Where check_dataset lists such problems in a report, train returns them as its error.
TEST_F(DatasetTest, TrainingStopsBeforeTheTrainerWithoutUsableBags) {
  TrainRequest req{user_, kSn, std::string("run_1.partial"), 2, {}, {}};
  fs::create_directories(run_dir());
  auto empty = train(req);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Internal error: tactile train: no .bag files in " + run_dir().string());
  // The same run now has one bag by name, so training gets past the search for files and fails on
  // reading, with the full path in the message.
  std::ofstream(run_dir() / "step1_a.bag") << "garbage";
  auto unreadable = train(req);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string().rfind(
                "Internal error: tactile train: read " + (run_dir() / "step1_a.bag").string() + ": ", 0),
            0u);
  // Neither attempt may leave a model directory that could later be promoted.
  EXPECT_FALSE(fs::exists(run_dir() / kTrainedModelDir));
}

TEST(ResolveRunDir, RelativeBelowTheDataDirectoryAbsoluteAsItIs) {
  kivo_sdk::testing::TempHome home;
  const fs::path base = *home::user_calibration_data_dir("", kSn);
  EXPECT_EQ(*resolve_run_dir("", kSn, std::nullopt), base);
  EXPECT_EQ(*resolve_run_dir("", kSn, std::string("run_7")), base / "run_7");
  EXPECT_EQ(*resolve_run_dir("", kSn, std::string("/tmp/x")), fs::path("/tmp/x"));
}

// Model and backup share a parent directory, so removing that parent resets both between cases.
class PromoteTest : public DatasetTest {
 protected:
  fs::path canonical() const { return home::user_contact_model_files(user_, kSn)->dir; }
  fs::path backup() const { return canonical().parent_path() / kBackupDirName; }
  // Call it before each promotion: a successful one consumes the directory, and an interrupted one
  // may leave other content there, which the new marker overwrites.
  fs::path staged(const std::string& marker) {
    const fs::path dir = run_dir() / kTrainedModelDir;
    fs::create_directories(dir);
    std::ofstream(dir / "contact.json") << marker;
    return dir;
  }
  static void make_model(const fs::path& dir, const std::string& marker) {
    fs::create_directories(dir);
    std::ofstream(dir / "contact.json") << marker;
  }
  params::SdkParamStore::Ptr store() { return *params::SdkParamStore::load(kSn, 1, user_); }
};

// Whatever combination of model and backup exists at the start, success ends the same way: new
// model in place, no backup, no staged directory.
TEST_F(PromoteTest, InstallsWithABackupThatGoesOnceInstalled) {
  struct Case {
    const char* name;
    bool canonical_before;
    bool backup_before;
    const char* kept;  // the prior model left anywhere afterwards: none
  };
  const Case cases[] = {
      {"first model", false, false, nullptr},
      {"prior model", true, false, nullptr},
      {"leftover backup beside a model", true, true, nullptr},
      {"backup only", false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(canonical().parent_path());
    if (c.canonical_before) make_model(canonical(), "prior");
    if (c.backup_before) make_model(backup(), "older");
    auto installed = promote_model(user_, store(), kSn, staged("new"));
    ASSERT_TRUE(installed) << installed.error().to_string();
    EXPECT_EQ(*installed, canonical());
    EXPECT_EQ(kivo_sdk::testing::read_text(canonical() / "contact.json"), "new");
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(run_dir() / kTrainedModelDir));
  }
}

// A crash between the two renames of an earlier promotion left the prior
// model only in the backup: when this install fails too, that model is back
// in place, never deleted.
TEST_F(PromoteTest, TheOnlyCopyInABackupSurvivesAFailedInstall) {
  make_model(backup(), "prior");
  // The backup is restored, the exchange with the new model fails.
  kivo_testing::FaultyFileOps faults(kivo_testing::FileCall::Exchange, 1);
  // Replaces the file operations until the end of the test. Only exchanges are set to fail, so
  // moving the backup back into place still works.
  kivo_core::ScopedFileOps scope(faults);
  auto r = promote_model(user_, store(), kSn, staged("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("Internal error: tactile promote: install staged model: ", 0), 0u)
      << r.error().to_string();
  EXPECT_EQ(kivo_sdk::testing::read_text(canonical() / "contact.json"), "prior");
  // The backup was moved back rather than copied, so nothing remains under its name.
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(PromoteTest, AFailedInstallRestoresThePriorModel) {
  make_model(canonical(), "prior");
  kivo_testing::FaultyFileOps faults(kivo_testing::FileCall::Exchange, 1);
  kivo_core::ScopedFileOps scope(faults);
  auto r = promote_model(user_, store(), kSn, staged("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(kivo_sdk::testing::read_text(canonical() / "contact.json"), "prior");
  EXPECT_FALSE(fs::exists(backup()));
  // The staged model outlives the failure, so the promotion can be tried again without new
  // training.
  EXPECT_TRUE(fs::exists(run_dir() / kTrainedModelDir / "contact.json"));
}

// Kills the process at the `nth` rename or exchange, before or after it.
class KillAtMove final : public kivo_testing::ForwardingFileOps {
 public:
  KillAtMove(int nth, bool after) : nth_(nth), after_(after) {}
  int rename(const char* from, const char* to) override {
    return at_move([&] { return ForwardingFileOps::rename(from, to); });
  }
  int exchange(const char* a, const char* b) override {
    return at_move([&] { return ForwardingFileOps::exchange(a, b); });
  }

 private:
  // Renames and exchanges share one count, starting at 1. With nth 2, the first move runs
  // normally; the second is either never made or made and then followed by the kill. If fewer
  // moves occur, the process survives.
  template <class F>
  int at_move(F&& move) {
    const bool here = ++seen_ == nth_;
    // SIGKILL can't be caught, so no destructor or error path gets to tidy up, just as in a real
    // crash.
    if (here && !after_) ::raise(SIGKILL);
    const int r = move();
    if (here) ::raise(SIGKILL);
    return r;
  }
  int nth_;
  bool after_;
  int seen_ = 0;
};

// A promotion killed before or after any of its renames and exchanges
// leaves the prior or the new model in place, never none; the next one
// installs the new model and leaves no backup behind.
TEST_F(PromoteTest, AKillAtAnyMoveLeavesAModel) {
  for (const bool leftover_backup : {false, true}) {
    // No upper bound, as the number of moves isn't written down here: with two moves, nth 1 and 2
    // kill the child, and 3 lets it finish and ends the loop.
    for (int nth = 1;; ++nth) {
      bool ran_out = false;
      for (const bool after : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (leftover_backup ? "backup only" : "prior model") << ", move " << nth
                                          << (after ? ", after" : ", before"));
        fs::remove_all(canonical().parent_path());
        make_model(leftover_backup ? backup() : canonical(), "prior");
        const fs::path fresh = staged("new");
        // Only the child dies; the parent stays alive to inspect the disk.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it neither returns into gtest nor runs the fixture's
        // destructors. Code 3 marks a promotion that failed without being killed.
        if (pid == 0) {
          KillAtMove kill(nth, after);
          kivo_core::ScopedFileOps scope(kill);
          ::_exit(promote_model(user_, store(), kSn, fresh) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status)) {
          EXPECT_EQ(WEXITSTATUS(status), 0);
          ran_out = true;
          // Goes on to the other value of `after` for the same nth; the break below then ends the
          // search.
          continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status));
        // Starting from a backup alone, a kill before the first move finds no model at the
        // canonical path yet, so this check applies to a prior model only.
        if (!leftover_backup) {
          const std::string found = kivo_sdk::testing::read_text(canonical() / "contact.json");
          EXPECT_TRUE(found == "prior" || found == "new") << found;
        }
        auto again = promote_model(user_, store(), kSn, staged("new"));
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(kivo_sdk::testing::read_text(canonical() / "contact.json"), "new");
        EXPECT_FALSE(fs::exists(backup()));
      }
      if (ran_out) break;
    }
  }
}

// The parameter store no longer defines an explicit model directory (its
// files lose it when read), so an installation leaves the store as it was.
TEST_F(PromoteTest, WithoutAModelDirectoryParameterNothingIsSaved) {
  auto s = store();
  // The store refuses the unknown key, and the same store object goes into the promotion so that a
  // change to it would show up as dirty.
  EXPECT_FALSE(s->set(kModelDirKey, toml::value<std::string>("/elsewhere/model")));
  ASSERT_TRUE(promote_model(user_, s, kSn, staged("new")));
  EXPECT_FALSE(s->is_dirty());
  EXPECT_FALSE(fs::exists(*home::user_params_file(user_, kSn)));
}

// Compares whole components by their text: "model2" doesn't match "model", and a relative path
// differs from an absolute one. ".." is not folded, as removing it could change the target where a
// symlink is involved.
TEST(SamePathComponents, DotsAndTrailingSeparatorsAreNoDifference) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/h/model", "/h/model", true},   {"/h/model/", "/h/model", true}, {"/h/./model", "/h/model", true},
      {"/h/model2", "/h/model", false}, {"h/model", "/h/model", false},  {"/h/x/../model", "/h/model", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace kivo_sdk::tactile
