// Folders and files for the user's eyes only, whatever the umask and whatever
// an earlier version left.
#include "support/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kivo::support {
namespace {

// A failed stat gives 0, which cannot pass for the 0700 or 0600 expected below. The mask drops the
// file type and keeps the permission bits with setuid, setgid and sticky.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six Xs, so this has to be a writable array.
    char dir[] = "/tmp/kivo-private-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    old_mask_ = umask(0);  // the widest umask: nothing is taken away by it
  }
  void TearDown() override {
    // The umask belongs to the whole process, so it is put back for the tests that follow.
    umask(old_mask_);
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  mode_t old_mask_ = 0;
};

TEST_F(PrivateFiles, FoldersAreMadeOrNarrowedTo0700) {
  // Neither cache nor the folder in it exists yet, so missing parents have to be made as well.
  const auto fresh = root_ / "cache" / "com.kivo.rulo";
  ASSERT_TRUE(make_private_folder(fresh).has_value());
  EXPECT_EQ(mode_of(fresh), 0700u);

  // One an earlier version made with the usual mode.
  const auto earlier = root_ / "earlier";
  ASSERT_EQ(mkdir(earlier.c_str(), 0755), 0);
  ASSERT_TRUE(make_private_folder(earlier).has_value());
  EXPECT_EQ(mode_of(earlier), 0700u);

  std::ofstream(root_ / "a-file") << "x";
  auto refused = make_private_folder(root_ / "a-file");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("a-file"), std::string::npos);
}

TEST_F(PrivateFiles, FilesAre0600FromTheirCreationAndReplaceAnOldOne) {
  const auto path = root_ / "capture.png";
  {
    std::ofstream(path) << "an older file, readable by all";
    chmod(path.c_str(), 0644);
  }
  auto fd = create_private_file(path);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  EXPECT_EQ(mode_of(path), 0600u);
  struct stat info {};
  ASSERT_EQ(fstat(*fd, &info), 0);
  // Size 0 shows that none of the older text is left behind the new descriptor.
  EXPECT_EQ(info.st_size, 0);
  close(*fd);

  auto missing = create_private_file(root_ / "no-such-folder" / "x.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("cannot create"), std::string::npos);
}

}  // namespace
}  // namespace kivo::support
