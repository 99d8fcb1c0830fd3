// The order of the file calls of a model publication, seen through the
// file-operations seam: each file reaches stable storage before its name
// is switched, and the directory after the switch. The end state of a
// publication cannot show a missing flush; the order of the calls does.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_testing/faulty_file_ops.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "tactile_test_util.hpp"

namespace kivo_tactile_calibrator {
namespace {

namespace fs = std::filesystem;
using namespace kivo_tactile_calibrator::testing;

// Records each call as "<call> <name>", temporaries named after their
// target ("tmp:<target>"), descriptors after the path they were opened with;
// consecutive writes of one file are one entry.
class RecordingFileOps final : public kivo_testing::ForwardingFileOps {
 public:
  explicit RecordingFileOps(fs::path dir) : dir_(std::move(dir)) {}
  int open(const char* path, int flags, mode_t mode) override {
    const int fd = ForwardingFileOps::open(path, flags, mode);
    if (fd >= 0) names_[fd] = name_of(path);
    add("open " + name_of(path));
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    const std::string entry = "write " + names_[fd];
    if (calls.empty() || calls.back() != entry) add(entry);
    return ForwardingFileOps::write(fd, data, size);
  }
  int fsync(int fd) override {
    add("fsync " + names_[fd]);
    return ForwardingFileOps::fsync(fd);
  }
  int close(int fd) override {
    add("close " + names_[fd]);
    return ForwardingFileOps::close(fd);
  }
  int rename(const char* from, const char* to) override {
    add("rename " + name_of(from) + " " + name_of(to));
    return ForwardingFileOps::rename(from, to);
  }
  int unlink(const char* path) override {
    add("unlink " + name_of(path));
    return ForwardingFileOps::unlink(path);
  }

  std::vector<std::string> calls;

 private:
  void add(std::string entry) { calls.push_back(std::move(entry)); }
  // "dir" for the model directory, "tmp:<target>" for a temporary of
  // ".<target>.write.<pid>.<n>.tmp", the file name otherwise.
  std::string name_of(const fs::path& p) const {
    if (p == dir_) return "dir";
    const std::string name = p.filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) {
      if (const auto at = name.find(".write."); at != std::string::npos) return "tmp:" + name.substr(1, at - 1);
    }
    return name;
  }

  fs::path dir_;
  std::map<int, std::string> names_;
};

TEST(ContactPublicationOrder, EachFileIsFlushedBeforeItsRenameAndTheDirectoryAfter) {
  kivo_testing::TempDir tmp;
  const fs::path dir = tmp.path() / "model";
  fs::create_directories(dir);
  RecordingFileOps recording(dir);
  {
    kivo_core::ScopedFileOps scope(recording);
    ASSERT_TRUE(
        publish_contact_model(dir, bytes_of("weights"), bytes_of("npz"), Provenance{"SN1", std::nullopt, std::nullopt})
            .ok());
  }
  // One publication of one file: its temporary written, flushed and closed,
  // renamed onto the target, then the directory flushed.
  const auto one_file = [](const std::string& target) {
    const std::string tmp = "tmp:" + target;
    return std::vector<std::string>{
        "open " + tmp, "write " + tmp, "fsync " + tmp, "close " + tmp, "rename " + tmp + " " + target,
        "open dir",    "fsync dir",    "close dir"};
  };
  std::vector<std::string> expected;
  for (const char* target : {"contact.json.tmp", "contact.npz", "contact.safetensors", "contact.json"}) {
    const auto calls = one_file(target);
    expected.insert(expected.end(), calls.begin(), calls.end());
  }
  expected.push_back("unlink contact.json.tmp");
  EXPECT_EQ(recording.calls, expected);
}

}  // namespace
}  // namespace kivo_tactile_calibrator
