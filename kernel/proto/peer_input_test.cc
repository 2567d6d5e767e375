/*
 * Runs the path checks over accepted and refused samples, then takes a description with valid
 * uuids and spoils one place at a time to show that each place is examined.
 */
#include "kernel/proto/peer_input.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/proto/kernel.pb.h"

namespace yt {
namespace {

const char kUuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

TEST(PeerInputTest, PathComponentAndAbsolutePath) {
  // "..." passes because just the exact names "." and ".." are refused.
  for (const char* name : {"pc", "My Laptop", "a.b", "...", "ünïcode"}) {
    EXPECT_TRUE(IsSafePathComponent(name)) << name;
  }
  for (const char* name : {"", ".", "..", "a/b", "/", "a\\b", "tab\there", "del\x7f"}) {
    EXPECT_FALSE(IsSafePathComponent(name)) << name;
  }
  // The explicit length keeps the NUL inside the string; built from the literal alone it would be
  // "a" and pass.
  EXPECT_FALSE(IsSafePathComponent(std::string("a\0b", 3)));

  for (const char* path : {"/", "/backup", "/home/u/Backup/", "/a//b", "/a/.x/..y"}) {
    EXPECT_TRUE(IsSafeAbsolutePath(path)) << path;
  }
  for (const char* path : {"", "D:/x", "backup", "/a/../b", "/..", "/a/.", "/./a"}) {
    EXPECT_FALSE(IsSafeAbsolutePath(path)) << path;
  }
  EXPECT_FALSE(IsSafeAbsolutePath(std::string("/a\0b", 4)));
}

TEST(PeerInputTest, EveryUuidOfADescription) {
  MsgDevice device;
  device.set_uuid(kUuid);
  MsgSync* sync = device.add_syncs();
  sync->set_uuid(kUuid);
  sync->add_trees()->set_uuid(kUuid);
  sync->add_sync_mode()->set_uuid(kUuid);
  sync->mutable_creator()->set_uuid(kUuid);
  EXPECT_TRUE(HasValidUuids(device));

  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type.
  const auto bad_spots = {
      +[](MsgDevice* d) { d->set_uuid("x"); },
      +[](MsgDevice* d) { d->mutable_syncs(0)->set_uuid("../x"); },
      +[](MsgDevice* d) { d->mutable_syncs(0)->add_trees()->set_uuid(""); },
      +[](MsgDevice* d) { d->mutable_syncs(0)->mutable_sync_mode(0)->set_uuid("x"); },
      +[](MsgDevice* d) { d->mutable_syncs(0)->mutable_creator()->set_uuid("x"); },
  };
  for (auto spoil : bad_spots) {
    // A fresh copy leaves one bad uuid per round, so a failure cannot come from an earlier one.
    MsgDevice copy = device;
    spoil(&copy);
    EXPECT_FALSE(HasValidUuids(copy));
  }

  MsgRemoteMeta meta;
  EXPECT_TRUE(HasValidUuids(meta));
  meta.add_uuids(kUuid);
  EXPECT_TRUE(HasValidUuids(meta));
  meta.add_uuids("../../etc");
  EXPECT_FALSE(HasValidUuids(meta));
}

}  // namespace
}  // namespace yt
