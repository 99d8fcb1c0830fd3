// A whole training run: its refusals, its messages and events, the published
// model loaded back, the backups, cancellation, early stop and failures in
// the middle of the publication.
#include "kivo_tactile_calibrator/contact_training.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "kivo_core/file_ops.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_tactile_calibrator/model_loader.hpp"
#include "kivo_tactile_calibrator/trained_files.hpp"
#include "kivo_testing/faulty_file_ops.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "synthetic_runs.hpp"
#include "tactile_test_util.hpp"

namespace kivo_tactile_calibrator {
namespace {

using namespace kivo_tactile_calibrator::testing;
using kivo_testing::FaultyFileOps;
using kivo_testing::FileCall;

// What a run reported, and how it ended.
struct TrainRun {
  std::vector<std::string> messages;
  std::vector<TrainProgress::Epoch> epochs;
  // Holds a cancellation error until train() stores the real result, so a TrainRun that was never
  // run does not read as a success.
  TactileResult<TrainOutput> result = kivo::Err{TactileCalibratorError{TactileCalibratorError::TrainingCancelled{}}};
};

// Takes the options by value because it puts its own progress callback over any the caller had
// set. The callback refers to the local r, so it must not be used after this call; it goes away
// with the copy of the options.
TrainRun train(const std::vector<CalibrationBag>& bags, const fs::path& out, TrainOptions options) {
  TrainRun r;
  options.progress = [&r](const TrainProgress& p) {
    if (const auto* m = std::get_if<TrainProgress::Message>(&p.event)) r.messages.push_back(m->text);
    if (const auto* e = std::get_if<TrainProgress::Epoch>(&p.event)) r.epochs.push_back(*e);
  };
  r.result = train_contact_model_with_progress(bags, out, "KV-0042", options);
  return r;
}

TrainOptions epochs(std::uint32_t n) {
  TrainOptions o;
  o.max_epoch = n;
  return o;
}

// Every entry of `dir` with its contents.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // With an error code a directory that does not exist lists as empty, where the plain constructor
  // would throw.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out[e.path().filename().string()] = read_text(e.path());
  return out;
}

// 44 unusable taxels: 10 missing one reading, 20 dead, 14 constant.
SyntheticRun run_with_700_alive() {
  SyntheticRun run;
  run.bags = 2;
  // The three groups must not overlap for the counts to add up: these are taxels 3, 34, ... 282,
  // the dead ones 400 to 419 and the constant ones 700 to 713. That makes 10 + 20 + 14 = 44, and
  // 744 - 44 = 700 stay alive.
  for (std::size_t k = 0; k < 10; ++k) run.nan_taxels.push_back(3 + k * 31);
  for (std::size_t k = 0; k < 20; ++k) run.dead_taxels.push_back(400 + k);
  for (std::size_t k = 0; k < 14; ++k) run.constant_taxels.push_back(700 + k);
  return run;
}

class ContactTraining : public ::testing::Test {
 protected:
  kivo_testing::TempDir tmp_{"kivo_train_"};
  // Built from tmp_, which therefore has to be declared first. The directory itself is not created
  // here: the refusal test checks that it stays absent, and tests that need earlier contents
  // create it themselves.
  fs::path out_ = tmp_.path() / "model";
};

TEST_F(ContactTraining, RefusesArgumentsAndBagsBeforeItTouchesAnything) {
  std::vector<CalibrationBag> three = {make_bag(50), make_bag(50), make_bag(50)};
  // Sits at index 1, the number the expected error text names.
  three[1].pose = "flat_press";
  three[1].frames = 49;  // its lengths disagree
  // The expected message list of this case is empty: validation also covers a bag that the pose
  // filter would leave out, and it comes before the first message.
  TrainOptions claw = epochs(1);
  claw.pose = "claw_curl";  // would drop the broken bag
  const struct {
    const char* name;
    std::vector<CalibrationBag> bags;
    TrainOptions options;
    std::vector<std::string> messages;
    std::string error;
  } cases[] = {
      {"no bags", {}, epochs(1), {}, "training failed: no bags provided"},
      {"no epochs", {make_bag(200)}, epochs(0), {}, "training failed: max_epoch must be >= 1"},
      {"99 frames",
       {make_bag(99)},
       epochs(1),
       {"bags discovered: 1"},
       "training failed: only 99 frames after filtering — need ≥100"},
      {"bag 1 invalid",
       three,
       claw,
       {},
       "training failed: bag 1 fails the training contract: invalid calibration bag: "},
  };
  for (const auto& c : cases) {
    const TrainRun r = train(c.bags, out_, c.options);
    ASSERT_FALSE(r.result.ok()) << c.name;
    // Compared as a prefix, since the last case's text goes on with the reason the bag is invalid.
    EXPECT_TRUE(r.result.error().to_string().starts_with(c.error)) << c.name << ": " << r.result.error().to_string();
    EXPECT_EQ(r.messages, c.messages) << c.name;
    EXPECT_FALSE(fs::exists(out_)) << c.name;
  }
}

TEST_F(ContactTraining, PublishesALoadableModelAndBacksUpThePreviousOne) {
  const auto bags = run_with_700_alive().make();  // T = 240
  const TrainRun r = train(bags, out_, epochs(2));
  ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
  const TrainOutput& o = *r.result;
  // Nine messages have a fixed text for this input. The tenth carries the best loss, so it is
  // formatted from the returned result and compared on its own.
  ASSERT_EQ(r.messages.size(), 10u);
  const std::vector<std::string> head = {
      "bags discovered: 2",    "loaded T=240  bags=2", "split tr=216 va=24",    "fit start max_epoch=2",     "fit done",
      "computing z_threshold", "computing valid_mask", "computing bias_offset", "saving to " + out_.string()};
  EXPECT_EQ(std::vector<std::string>(r.messages.begin(), r.messages.begin() + 9), head);
  EXPECT_EQ(r.messages[9],
            fmt::format("saved (alive 700/744 taxels, dead 5.9%, epochs 2, best_val {:.4f})", o.best_val_loss));
  ASSERT_EQ(r.epochs.size(), 2u);
  EXPECT_EQ(r.epochs[0].epoch, 1u);
  EXPECT_EQ(r.epochs[0].max_epoch, 2u);
  EXPECT_DOUBLE_EQ(r.epochs[0].lr, 0.001);
  EXPECT_DOUBLE_EQ(r.epochs[1].lr, epoch_learning_rate(1, 2));
  // An improving epoch leaves the full patience of 20, and the first epoch counts as improving.
  EXPECT_EQ(r.epochs[0].patience_left, 20);
  EXPECT_TRUE(std::isfinite(r.epochs[1].val_loss));
  // Exact equality is meant: the best value is one of the two reported losses, not computed anew.
  EXPECT_EQ(r.epochs[1].best_val, std::min(r.epochs[0].val_loss, r.epochs[1].val_loss));
  // Laplace noise of scale 0.02 is far below the initial scatter: the fit improves.
  EXPECT_LT(r.epochs[1].train_loss, r.epochs[0].train_loss);

  EXPECT_EQ(o.alive_taxels, 700u);
  // 44 unusable taxels of 744 are 5.913978 percent, which the last message rounds to 5.9.
  EXPECT_NEAR(o.dead_pct, 5.913978f, 1e-5f);
  EXPECT_EQ(o.epochs, 2u);
  EXPECT_EQ(o.best_val_loss, r.epochs[1].best_val);
  EXPECT_EQ(o.npz_path, out_ / "contact.npz");
  EXPECT_EQ(o.safetensors_path, out_ / "contact.safetensors");
  const auto names = listing(out_);
  // Exactly three names also means that no staged file and no commit marker stayed behind.
  EXPECT_EQ(names.size(), 3u);
  for (const char* n : {"contact.npz", "contact.safetensors", "contact.json"}) EXPECT_TRUE(names.contains(n)) << n;
  EXPECT_NE(names.at("contact.json").find("\"device_sn\": \"KV-0042\""), std::string::npos);

  auto check = verify_contact_model(out_);
  ASSERT_TRUE(check.ok()) << check.error().to_string();
  EXPECT_TRUE(check->loaded);
  EXPECT_TRUE(check->threshold_ok);
  EXPECT_EQ(check->alive_taxels, 700u);
  auto model = load_contact_model_dir(out_);
  ASSERT_TRUE(model.ok() && model->has_value());
  const ContactNpzParams& p = (*model)->params;
  // One taxel of each unusable group is looked up: 3 misses a reading, 405 is dead and 705 is
  // constant. Taxel 0 belongs to none of them and must stay valid.
  EXPECT_EQ(p.valid_mask[3], 0);
  EXPECT_EQ(p.bias_offset[3], 0.0f);
  EXPECT_EQ(p.valid_mask[405], 0);
  EXPECT_EQ(p.valid_mask[705], 0);
  EXPECT_EQ(p.valid_mask[0], 1);
  EXPECT_EQ(p.thr_scale_user, 1.0f);
  // Lower bounds that hold for unusable taxels and still joints too: no threshold below 2 and no
  // state deviation below 0.001.
  for (float z : p.z_threshold) ASSERT_GE(z, 2.0f);
  for (double s : p.state_std) ASSERT_GE(s, 0.001);

  // A second run keeps the first model's three files as backups.
  const TrainRun again = train(bags, out_, epochs(1));
  ASSERT_TRUE(again.result.ok()) << again.result.error().to_string();
  const auto after = listing(out_);
  // Three backups next to the three files of the new model.
  EXPECT_EQ(after.size(), 6u);
  for (const auto& [name, text] : names) {
    // The suffix after ".bak." is chosen during the run, so a backup is recognised by its prefix
    // together with the first model's exact contents.
    const auto backup = std::find_if(after.begin(), after.end(), [&](const auto& e) {
      return e.first.starts_with(name + ".bak.") && e.second == text;
    });
    EXPECT_NE(backup, after.end()) << name;
  }
  EXPECT_TRUE(verify_contact_model(out_).ok());
}

TEST_F(ContactTraining, BackupNamesSkipTakenNames) {
  fs::create_directories(out_);
  // Each file contains its own name, so the listing shows which file was moved to which backup.
  for (const char* n : {"contact.npz", "contact.safetensors", "contact.json"}) write_text(out_ / n, n);
  // Takes the first choice for contact.npz alone. That file moves on to the suffix ".1", the other
  // two keep the plain name, and the older backup is not overwritten.
  write_text(out_ / "contact.npz.bak.1234", "older");
  back_up_artifacts(out_, 1234);
  const std::map<std::string, std::string> want = {{"contact.npz.bak.1234", "older"},
                                                   {"contact.npz.bak.1234.1", "contact.npz"},
                                                   {"contact.safetensors.bak.1234", "contact.safetensors"},
                                                   {"contact.json.bak.1234", "contact.json"}};
  EXPECT_EQ(listing(out_), want);
  write_text(out_ / "contact.npz", "again");
  // Both contact.npz.bak.1234 and contact.npz.bak.1234.1 exist by now, so the next free number is
  // 2.
  EXPECT_EQ(backup_path(out_, "contact.npz", 1234), out_ / "contact.npz.bak.1234.2");
}

// Keeps the records of one target.
class TargetLog final : public kivo::log::Sink {
 public:
  explicit TargetLog(std::string target) : target_(std::move(target)) {}
  // Records of other targets are dropped, so the test can compare the whole list. The lock allows
  // records to come from several threads.
  void write(const kivo::log::Record& r) override {
    const std::lock_guard lock(mutex_);
    if (r.target == target_) lines_.push_back(fmt::format("{} {}", kivo::log::level_name(r.level), r.message));
  }
  // Returns a copy made under the lock; a reference would be read after the lock is released.
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ContactTraining, AFailedBackupIsLoggedAndTheOthersGoOn) {
  fs::create_directories(out_);
  for (const char* n : {"contact.npz", "contact.safetensors", "contact.json"}) write_text(out_ / n, n);
  auto log = std::make_shared<TargetLog>("kivo_tactile_calibrator::train");
  // Sink and level are shared by the whole process. Both old values are kept and put back below,
  // or later tests would log into this sink.
  auto previous = kivo::log::set_sink(log);
  const auto previous_level = kivo::log::max_level();
  kivo::log::set_max_level(kivo::log::Level::Info);
  {
    // Only the first rename fails, and that is the backup of contact.npz. The two renames after it
    // go through.
    FaultyFileOps faulty(FileCall::Rename, 1, EACCES);
    kivo_core::ScopedFileOps scope(faulty);
    back_up_artifacts(out_, 77);
  }
  kivo::log::set_max_level(previous_level);
  kivo::log::set_sink(std::move(previous));
  // The file whose backup failed keeps its name and contents; the failure does not stop the loop
  // over the others.
  const std::map<std::string, std::string> want = {{"contact.npz", "contact.npz"},
                                                   {"contact.safetensors.bak.77", "contact.safetensors"},
                                                   {"contact.json.bak.77", "contact.json"}};
  EXPECT_EQ(listing(out_), want);
  // The only line expected: the successful backups add none to this target at Info level.
  const std::vector<std::string> lines = {
      fmt::format("{} tactile train: backup {} -> {} failed: {}", kivo::log::level_name(kivo::log::Level::Warn),
                  (out_ / "contact.npz").string(), (out_ / "contact.npz.bak.77").string(),
                  std::error_code(EACCES, std::generic_category()).message())};
  EXPECT_EQ(log->lines(), lines);
}

TEST_F(ContactTraining, CancellationLeavesTheOutputAsItWas) {
  fs::create_directories(out_);
  for (const char* n : {"contact.npz", "contact.safetensors", "contact.json"}) write_text(out_ / n, n);
  const auto before = listing(out_);
  const auto bags = SyntheticRun{}.make();
  {
    TrainOptions o = epochs(60);
    // Cancels at the first question, before any epoch: the messages end with the start of the fit
    // and no epoch is reported.
    o.cancel = [] { return true; };
    const TrainRun r = train(bags, out_, o);
    ASSERT_FALSE(r.result.ok());
    EXPECT_TRUE(r.result.error().is<TactileCalibratorError::TrainingCancelled>());
    const std::vector<std::string> want = {"bags discovered: 1", "loaded T=120  bags=1", "split tr=108 va=12",
                                           "fit start max_epoch=60"};
    EXPECT_EQ(r.messages, want);
    EXPECT_TRUE(r.epochs.empty());
    EXPECT_EQ(listing(out_), before);
  }
  {
    // Asked before the epoch, after the loop, then after both files are staged.
    int asked = 0;
    TrainOptions o = epochs(1);
    // True for the third question alone. The count checked below then also shows that nothing asks
    // again after the answer was yes.
    o.cancel = [&asked] { return ++asked == 3; };
    const TrainRun r = train(bags, out_, o);
    ASSERT_FALSE(r.result.ok());
    EXPECT_TRUE(r.result.error().is<TactileCalibratorError::TrainingCancelled>());
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(r.messages.back(), "saving to " + out_.string());
    ASSERT_EQ(r.epochs.size(), 1u);
    EXPECT_EQ(r.epochs[0].epoch, 1u);
    EXPECT_DOUBLE_EQ(r.epochs[0].lr, 0.001);
    EXPECT_EQ(r.epochs[0].patience_left, 20);
    // At the third question both staged files exist, so an unchanged listing means that they were
    // removed again and that no backup had been made yet.
    EXPECT_EQ(listing(out_), before);
  }
}

TEST_F(ContactTraining, ConstantValidationLossStopsAfterTwentyOneEpochs) {
  // No reading anywhere: every loss is 0, so only the first epoch improves.
  SyntheticRun run;
  // The smallest number of frames that passes the "need ≥100" check.
  run.frames = 100;
  auto bags = run.make();
  std::fill(bags[0].pressure.begin(), bags[0].pressure.end(), std::numeric_limits<float>::quiet_NaN());
  const TrainRun r = train(bags, out_, epochs(60));
  ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
  // The first epoch sets the best loss to 0 and leaves a patience of 20. An equal loss is no
  // improvement, so the next 20 epochs use it up: 1 + 20 = 21, well before the limit of 60.
  ASSERT_EQ(r.epochs.size(), 21u);
  EXPECT_EQ(r.epochs.back().patience_left, 0);
  EXPECT_EQ(r.epochs.back().best_val, 0.0f);
  EXPECT_NE(std::find(r.messages.begin(), r.messages.end(), "early-stop at epoch 21"), r.messages.end());
  EXPECT_EQ(r.result->epochs, 21u);
  // Without a single reading no taxel is alive, yet the run succeeds and publishes; an empty mask
  // is not a training error.
  EXPECT_EQ(r.result->alive_taxels, 0u);
  EXPECT_EQ(r.messages.back(), "saved (alive 0/744 taxels, dead 100.0%, epochs 21, best_val 0.0000)");
}

TEST_F(ContactTraining, AFailedPublicationNeverLeavesALoadableHalfModel) {
  const auto bags = SyntheticRun{}.make();
  // The renames in their order, each made to fail once: the two staged files,
  // then the marker, contact.npz, contact.safetensors and contact.json. The
  // staged files stay for the next run; once the marker is there, the loader
  // refuses the directory.
  struct Row {
    // File name in the output directory that the failing rename was to create.
    const char* renamed_to;
    // All names expected in the directory after the failure.
    std::set<std::string> left;
    // Whether the loader must report an error. True for the rows in which the marker is left
    // behind; in the others it finds no model at all.
    bool refused;
  };
  const std::string publishing = "training failed: write contact model to " + out_.string() + ": ";
  const std::set<std::string> staged = {"contact.npz.staging", "contact.safetensors.staging"};
  // Takes the set by value and returns it with both staged names added.
  const auto with_staged = [&](std::set<std::string> names) {
    names.insert(staged.begin(), staged.end());
    return names;
  };
  const Row rows[] = {
      {"contact.npz.staging", {}, false},
      {"contact.safetensors.staging", {"contact.npz.staging"}, false},
      {"contact.json.tmp", staged, false},
      {"contact.npz", with_staged({"contact.json.tmp"}), true},
      {"contact.safetensors", with_staged({"contact.json.tmp", "contact.npz"}), true},
      {"contact.json", with_staged({"contact.json.tmp", "contact.npz", "contact.safetensors"}), true},
  };
  // Counts from 1 and doubles as the number of the rename to fail, so the rows must stand in the
  // order in which the renames happen.
  int nth = 0;
  for (const Row& row : rows) {
    ++nth;
    SCOPED_TRACE(row.renamed_to);
    // Each row needs an empty start. A contact.npz left by the row before would be backed up with
    // a rename of its own and shift the count.
    fs::remove_all(out_);
    FaultyFileOps faulty(FileCall::Rename, nth);
    TrainRun r;
    {
      // The fault applies to the training run alone; the listing and the loader below work with
      // the normal file calls.
      kivo_core::ScopedFileOps scope(faulty);
      r = train(bags, out_, epochs(1));
    }
    ASSERT_FALSE(r.result.ok());
    const std::string text = r.result.error().to_string();
    // The first two renames belong to the staging step and report the rename itself. From the
    // third on, the error comes from the publication and names the output directory first.
    EXPECT_TRUE(text.starts_with(nth <= 2 ? "training failed: rename " : publishing)) << text;
    // The space before the path and the colon after it make the match exact: without the colon,
    // contact.npz would also be found in contact.npz.staging.
    EXPECT_NE(text.find(" " + (out_ / row.renamed_to).string() + ": "), std::string::npos) << text;
    std::set<std::string> left;
    for (const auto& entry : listing(out_)) left.insert(entry.first);
    EXPECT_EQ(left, row.left);
    auto loaded = load_contact_model_dir(out_);
    if (row.refused) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_TRUE(loaded.error().is<TactileCalibratorError::ModelLoad>()) << loaded.error().to_string();
    } else {
      // Staged files alone do not count as a model, so this is the ok result without a value and
      // not a refusal.
      ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
      EXPECT_FALSE(loaded->has_value());
    }
  }
}

TEST_F(ContactTraining, AKilledRunLeavesTheLastModelOrNoneLoadable) {
  const auto bags = SyntheticRun{}.make();
  const int written = run_and_kill_writer(
      [&](int) { return train_contact_model_with_progress(bags, out_, "KV-0042", epochs(1)).ok(); }, 1);
  // The has_value() check below depends on this: a directory that was never published to loads as
  // ok but empty.
  ASSERT_GE(written, 1);
  auto loaded = load_contact_model_dir(out_);
  // Both outcomes are allowed, depending on where the kill fell: a complete model that also passes
  // verification, or a refusal as a load error. An ok result without a model is not.
  if (loaded.ok()) {
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE(verify_contact_model(out_).ok());
  } else {
    EXPECT_TRUE(loaded.error().is<TactileCalibratorError::ModelLoad>()) << loaded.error().to_string();
  }
}

}  // namespace
}  // namespace kivo_tactile_calibrator
