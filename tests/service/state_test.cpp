// The device state folder: created once, private, written atomically, reused on restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/certificates.h"
#include "core/device_state.h"
#include "core/files.h"
#include "service_test_support.h"

namespace quorind::test {
namespace {

namespace fs = std::filesystem;
using quorind::OpenDeviceState;

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = fs::temp_directory_path() / "quorind-state-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

ino_t InodeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_ino;
}

const char* const kStateFiles[] = {"root-ca.pem",   "root-ca.key", "device-ca.pem",
                                   "device-ca.key", "device.pem",  "device.key",
                                   "device-secret", "serial",      "node-id"};

// Copies the shared state, which saves generating keys for every test.
void CopySharedState(const fs::path& to) {
  fs::create_directories(to);
  fs::permissions(to, fs::perms::owner_all);
  for (const char* name : kStateFiles) {
    fs::copy_file(SharedStateFolder() / name, to / name);
  }
}

TEST(DeviceStateTest, FirstStartCreatesAPrivateFolderOfPrivateFiles) {
  TemporaryFolder temporary;
  const fs::path folder = temporary.path() / "a" / "b" / "quorind";
  quorind::OpenedState opened = OpenDeviceState(folder);
  ASSERT_TRUE(opened.state) << opened.error;
  EXPECT_TRUE(opened.created);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(temporary.path() / "a"), 0700u);
  EXPECT_EQ(ModeOf(folder / "trusted-ri"), 0700u);
  for (const char* name : kStateFiles) {
    EXPECT_EQ(ModeOf(folder / name), 0600u) << name;
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
    ++entries;
  }
  EXPECT_EQ(entries, std::size(kStateFiles) + 1) << "no temporary files are left";
  EXPECT_EQ(opened.state->secret.size(), 32u);
  EXPECT_EQ(opened.state->serial.size(), 16u);
  EXPECT_EQ(quorind::crypto::KeyBits(opened.state->deviceKey.get()), 2048);
}

TEST(DeviceStateTest, ARestartReusesTheIdentity) {
  TemporaryFolder temporary;
  CopySharedState(temporary.path());
  quorind::OpenedState opened = OpenDeviceState(temporary.path());
  ASSERT_TRUE(opened.state) << opened.error;
  EXPECT_FALSE(opened.created);
  const quorind::DeviceState& shared = SharedDeviceState();
  EXPECT_EQ(opened.state->chainDer, shared.chainDer);
  EXPECT_EQ(opened.state->deviceId, shared.deviceId);
  EXPECT_EQ(opened.state->nodeId, shared.nodeId);
  EXPECT_EQ(opened.state->serial, shared.serial);
  EXPECT_TRUE(std::ranges::equal(opened.state->secret.view(), shared.secret.view()));
}

TEST(DeviceStateTest, AFolderWithoutItsLastFileIsCreatedAfresh) {
  TemporaryFolder temporary;
  CopySharedState(temporary.path());
  fs::remove(temporary.path() / "node-id");
  quorind::OpenedState opened = OpenDeviceState(temporary.path());
  ASSERT_TRUE(opened.state) << opened.error;
  EXPECT_TRUE(opened.created);
  EXPECT_NE(opened.state->deviceId, SharedDeviceState().deviceId);
}

TEST(DeviceStateTest, AFinishedStateWithAFileMissingOrDamagedIsRefused) {
  for (const char* name : {"device.key", "device-secret", "root-ca.pem"}) {
    SCOPED_TRACE(name);
    TemporaryFolder missing;
    CopySharedState(missing.path());
    fs::remove(missing.path() / name);
    quorind::OpenedState opened = OpenDeviceState(missing.path());
    EXPECT_FALSE(opened.state);
    EXPECT_THAT(opened.error, ::testing::HasSubstr(name));

    TemporaryFolder damaged;
    CopySharedState(damaged.path());
    std::ofstream(damaged.path() / name, std::ios::trunc) << "x";
    EXPECT_FALSE(OpenDeviceState(damaged.path()).state);
  }
  TemporaryFolder mismatched;
  CopySharedState(mismatched.path());
  fs::copy_file(mismatched.path() / "root-ca.key", mismatched.path() / "device.key",
                fs::copy_options::overwrite_existing);
  EXPECT_THAT(OpenDeviceState(mismatched.path()).error, ::testing::HasSubstr("does not match"));
}

TEST(DeviceStateTest, TrustedRightsIssuerRootsAreAddedAfterTheEmulatorsRoot) {
  TemporaryFolder temporary;
  CopySharedState(temporary.path());
  fs::create_directories(temporary.path() / "trusted-ri");
  PKey key = GenerateRsa(1024);
  quorind::crypto::Certificate extra = quorind::crypto::IssueCertificate(
      key.get(), {"test rights issuer", true, 10}, nullptr, key.get());
  ASSERT_NE(extra, nullptr);
  std::ofstream(temporary.path() / "trusted-ri" / "issuer.pem")
      << *quorind::crypto::CertificatePem(extra.get());
  std::ofstream(temporary.path() / "trusted-ri" / "broken.pem") << "not a certificate";
  std::ofstream(temporary.path() / "trusted-ri" / "ignored.txt") << "not a .pem file";

  quorind::OpenedState opened = OpenDeviceState(temporary.path());
  ASSERT_TRUE(opened.state) << opened.error;
  ASSERT_EQ(opened.state->trustedRoots.size(), 2u);
  EXPECT_EQ(opened.state->trustedRoots[0].keyId, SharedDeviceState().trustedRoots[0].keyId);
  EXPECT_EQ(opened.state->trustedRoots[1].keyId,
            Digest(EVP_sha1(), *quorind::crypto::PublicKeyDer(key.get())));
  EXPECT_EQ(opened.state->trustedRoots[1].certificateDer,
            *quorind::crypto::CertificateDer(extra.get()));
  ASSERT_EQ(opened.warnings.size(), 1u);
  EXPECT_THAT(opened.warnings[0], ::testing::HasSubstr("broken.pem"));
}

// The state holds the device's keys: a folder that another user owns or may enter is refused.
TEST(DeviceStateTest, AFolderOfAnotherUserOrOpenToOthersIsRefused) {
  const struct {
    const char* name;
    mode_t mode;
    bool foreign;
    const char* error;
  } cases[] = {
      {"group may read", 0750, false,
       "is open to other users (mode 0750); close it with chmod 700"},
      {"others may enter", 0701, false, "is open to other users (mode 0701)"},
      {"another owner", 0700, true, "belongs to uid 65534, not to this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder temporary;
    CopySharedState(temporary.path());
    ::chmod(temporary.path().c_str(), c.mode);
    if (c.foreign && (::geteuid() != 0 || ::chown(temporary.path().c_str(), 65534, -1) != 0)) {
      continue;  // only root can give a folder away
    }
    quorind::OpenedState opened = OpenDeviceState(temporary.path());
    EXPECT_FALSE(opened.state);
    EXPECT_THAT(opened.error, ::testing::HasSubstr(c.error));
  }
  TemporaryFolder temporary;
  std::ofstream(temporary.path() / "file") << "x";
  EXPECT_THAT(OpenDeviceState(temporary.path() / "file").error,
              ::testing::HasSubstr("not a folder"));
}

// A kill during an atomic write leaves its temporary file, which may hold a private key.
TEST(DeviceStateTest, LeftoverTemporaryFilesAreRemovedAtStart) {
  TemporaryFolder temporary;
  CopySharedState(temporary.path());
  const fs::path leftover = temporary.path() / "device.key.tmp-Ab3xZ9";
  const fs::path unrelated = temporary.path() / "notes.tmp-1";
  std::ofstream(leftover) << "-----BEGIN PRIVATE KEY-----";
  std::ofstream(unrelated) << "kept";
  quorind::OpenedState opened = OpenDeviceState(temporary.path());
  ASSERT_TRUE(opened.state) << opened.error;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(unrelated)) << "not the name of an atomic write's temporary file";
  EXPECT_THAT(opened.warnings, ::testing::ElementsAre(::testing::HasSubstr(leftover.string())));
}

TEST(AtomicWriteTest, ReplacesTheFileByRenameAndLeavesNothingElse) {
  TemporaryFolder temporary;
  const fs::path file = temporary.path() / "data";
  ASSERT_EQ(quorind::WriteFileAtomically(file, ToBytes("first")), "");
  const ino_t before = InodeOf(file);
  ASSERT_EQ(quorind::WriteFileAtomically(file, ToBytes("second")), "");
  EXPECT_NE(InodeOf(file), before) << "a new file took the old one's name";
  EXPECT_EQ(ModeOf(file), 0600u);
  auto contents = quorind::ReadWholeFile(file);
  ASSERT_TRUE(contents);
  EXPECT_TRUE(std::ranges::equal(contents->view(), ToBytes("second")));
  EXPECT_EQ(std::distance(fs::directory_iterator(temporary.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWriteTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  TemporaryFolder temporary;
  const fs::path file = temporary.path() / "data";
  ASSERT_EQ(quorind::WriteFileAtomically(file, ToBytes("old")), "");
  fs::create_directory(temporary.path() / "blocker");
  // Renaming a file over a folder fails after the temporary file was written.
  EXPECT_NE(quorind::WriteFileAtomically(temporary.path() / "blocker", ToBytes("new")), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(temporary.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace quorind::test
