#include "kernel/message/proof.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kernel/runtime/config.h"
#include "kernel/runtime/device_key.h"

namespace yt {
namespace {

const char kMe[] = "11111111-1111-4111-8111-111111111111";
const char kYou[] = "22222222-2222-4222-8222-222222222222";
const char kThird[] = "33333333-3333-4333-8333-333333333333";

// A data folder of its own, so that a key is made for it.
class ProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "proofXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&t[0]));
    home_ = t;
    saved_home_ = Config::GetHomeDir();
    Config::SetHomeDir(home_);
    DeviceKey::Reset();
  }
  void TearDown() override {
    Config::SetHomeDir(saved_home_);
    DeviceKey::Reset();
    std::string cmd = "rm -rf '" + home_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  std::string home_;
  std::string saved_home_;
};

TEST_F(ProofTest, TheKeyIsMadeOncePrivatelyAndKeptAcrossLoads) {
  const std::string key = DeviceKey::PublicKey();
  ASSERT_EQ(kPublicKeySize, key.size());
  struct stat st;
  ASSERT_EQ(0, lstat((home_ + "/device.key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  DeviceKey::Reset();
  EXPECT_EQ(key, DeviceKey::PublicKey());
  // The private half never shows in what is sent.
  std::ifstream in(home_ + "/device.key", std::ios::binary);
  std::ostringstream seed;
  seed << in.rdbuf();
  const std::string proof = MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kMe, kYou, Sha256("b"));
  EXPECT_EQ(std::string::npos, proof.find(seed.str()));
}

TEST_F(ProofTest, CountersGrowAcrossRestartsEvenWhenTheClockIsBehind) {
  const uint64_t first = DeviceKey::NextCounter();
  const uint64_t second = DeviceKey::NextCounter();
  EXPECT_LT(first, second);
  // A high-water mark far ahead of the clock, as a clock set back leaves it.
  const uint64_t ahead = second + 3600ull * 1000 * 1000;
  {
    std::ofstream out(home_ + "/device.counter", std::ios::trunc);
    out << ahead;
  }
  DeviceKey::Reset();
  EXPECT_GT(DeviceKey::NextCounter(), ahead);
}

TEST_F(ProofTest, ARequestProofHoldsOnlyForWhatItWasMadeFor) {
  const std::string digest = Sha256("body");
  Proof p;
  ASSERT_TRUE(ParseProof(MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kMe, kYou, digest), &p));
  EXPECT_EQ(DeviceKey::PublicKey(), p.key);
  EXPECT_TRUE(CheckRequestProof(p, MC_FIND_REQUEST, EL_NONE, kMe, kYou, digest));
  struct Case {
    const char* what;
    MsgCode code;
    MsgEncryptLevel level;
    const char* sender;
    const char* recipient;
    std::string digest;
  } cases[] = {
      {"another code", MC_DEVICE_INFO_REQUEST, EL_NONE, kMe, kYou, digest},
      {"another level", MC_FIND_REQUEST, EL_ENCRYPT_WITH_ACCOUNT, kMe, kYou, digest},
      {"another sender", MC_FIND_REQUEST, EL_NONE, kThird, kYou, digest},
      {"played to another device", MC_FIND_REQUEST, EL_NONE, kMe, kThird, digest},
      {"another body", MC_FIND_REQUEST, EL_NONE, kMe, kYou, Sha256("other")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CheckRequestProof(p, c.code, c.level, c.sender, c.recipient, c.digest)) << c.what;
  }
  Proof forged = p;
  forged.counter++;
  EXPECT_FALSE(CheckRequestProof(forged, MC_FIND_REQUEST, EL_NONE, kMe, kYou, digest));
  forged = p;
  forged.key[0] ^= 1;
  EXPECT_FALSE(CheckRequestProof(forged, MC_FIND_REQUEST, EL_NONE, kMe, kYou, digest));

  // To an address whose device is not known yet: any recipient.
  ASSERT_TRUE(ParseProof(MakeRequestProof(MC_DEVICE_META_REQUEST, EL_NONE, kMe, "", digest), &p));
  EXPECT_EQ(PROOF_REQUEST_ANY, p.kind);
  EXPECT_TRUE(CheckRequestProof(p, MC_DEVICE_META_REQUEST, EL_NONE, kMe, kThird, digest));
}

TEST_F(ProofTest, AnAnswerProvesItselfForTheOneRequestItAnswers) {
  const std::string request = MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kYou, kMe, Sha256("q"));
  const std::string other = MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kYou, kMe, Sha256("q"));
  ASSERT_NE(request, other);  // each request has a counter of its own
  Proof p;
  ASSERT_TRUE(ParseProof(MakeAnswerProof(MC_FIND_RESPONSE, EL_NONE, kMe, request, Sha256("a")), &p));
  EXPECT_TRUE(CheckAnswerProof(p, MC_FIND_RESPONSE, EL_NONE, kMe, request, Sha256("a")));
  EXPECT_FALSE(CheckAnswerProof(p, MC_FIND_RESPONSE, EL_NONE, kMe, other, Sha256("a")));
  EXPECT_FALSE(CheckAnswerProof(p, MC_FIND_RESPONSE, EL_NONE, kThird, request, Sha256("a")));
  EXPECT_FALSE(CheckAnswerProof(p, MC_FIND_RESPONSE, EL_NONE, kMe, request, Sha256("b")));
  EXPECT_FALSE(CheckAnswerProof(p, MC_FIND_RESPONSE, EL_NONE, kMe, "", Sha256("a")));
}

TEST_F(ProofTest, ATransferProofCoversTheWholeHead) {
  TransferHead head;
  head.method = "PUT";
  head.uri = "tar";
  head.remote_tree_uuid = kYou;
  head.local_tree_uuid = kThird;
  head.total_size = 100;
  head.total_files = 2;
  Proof p;
  ASSERT_TRUE(ParseProof(MakeTransferProof(head, kMe), &p));
  EXPECT_TRUE(CheckTransferProof(p, head, kMe));
  EXPECT_FALSE(CheckTransferProof(p, head, kThird));
  TransferHead changed = head;
  changed.method = "GET";
  EXPECT_FALSE(CheckTransferProof(p, changed, kMe));
  changed = head;
  changed.remote_tree_uuid = kThird;
  EXPECT_FALSE(CheckTransferProof(p, changed, kMe));
  changed = head;
  changed.total_files = 3;
  EXPECT_FALSE(CheckTransferProof(p, changed, kMe));
}

TEST(ProofParseTest, OnlyTheLayoutsOfTheKindsParse) {
  Proof p;
  const std::string key(kPublicKeySize, 'k'), sig(kSignatureSize, 's'), counter(8, '\1');
  EXPECT_TRUE(ParseProof(std::string(1, PROOF_REQUEST_TO) + key + counter + sig, &p));
  EXPECT_EQ(0x0101010101010101ull, p.counter);
  EXPECT_TRUE(ParseProof(std::string(1, PROOF_ANSWER) + key + sig, &p));
  EXPECT_FALSE(ParseProof("", &p));
  EXPECT_FALSE(ParseProof(std::string(1, PROOF_ANSWER) + key + counter + sig, &p));
  EXPECT_FALSE(ParseProof(std::string(1, PROOF_REQUEST_TO) + key + sig, &p));
  EXPECT_FALSE(ParseProof(std::string(1, 9) + key + counter + sig, &p));
  std::string bytes;
  EXPECT_TRUE(FromHex(ToHex("\x01\xab\xff"), &bytes));
  EXPECT_EQ("\x01\xab\xff", bytes);
  EXPECT_FALSE(FromHex("abc", &bytes));
  EXPECT_FALSE(FromHex("zz", &bytes));
}

TEST(ProofNoKeyTest, WithoutADataFolderNothingIsSigned) {
  const std::string saved = Config::GetHomeDir();
  Config::SetHomeDir("");
  DeviceKey::Reset();
  EXPECT_TRUE(MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kMe, kYou, Sha256("")).empty());
  Config::SetHomeDir(saved);
  DeviceKey::Reset();
}

}  // namespace
}  // namespace yt
