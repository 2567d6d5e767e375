/*
 * Checks that proofs of requests, answers and transfers hold only for what they were signed over,
 * and that unusable keys, damaged key files and wrong layouts are refused. The usual path is to
 * make a proof, parse it into a Proof, then run the matching check once with the true values and
 * again with one value altered. One device key signs for both sides of an exchange, which works
 * because the checks go by the key carried in the proof. The home folder and the loaded key are
 * shared by the whole process, so whatever changes the folder calls DeviceKey::Reset next and
 * restores both at the end.
 */
#include "kernel/message/proof.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kernel/message/freshness.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/device_key.h"

namespace yt {
namespace {

// The uuids differ only so that a proof can be tried with the wrong party; no key is tied to them
// here.
const char kMe[] = "11111111-1111-4111-8111-111111111111";
const char kYou[] = "22222222-2222-4222-8222-222222222222";
const char kThird[] = "33333333-3333-4333-8333-333333333333";

// A data folder of its own, so that a key is made for it.
class ProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "proofXXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and t holds
    // the real path only after it returns.
    ASSERT_NE(nullptr, mkdtemp(&t[0]));
    home_ = t;
    saved_home_ = Config::GetHomeDir();
    Config::SetHomeDir(home_);
    // Drops the key loaded from the earlier folder; without this the test would go on signing with
    // that one.
    DeviceKey::Reset();
  }
  void TearDown() override {
    Config::SetHomeDir(saved_home_);
    // Must follow the change of folder, or a later test could still sign with the key of the
    // folder removed below.
    DeviceKey::Reset();
    std::string cmd = "rm -rf '" + home_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  std::string home_;
  std::string saved_home_;
};

TEST_F(ProofTest, TheKeyIsMadeOncePrivatelyAndKeptAcrossLoads) {
  const std::string key = DeviceKey::PublicKey();
  // Asking for the public key is what creates the file: the folder was empty until then.
  ASSERT_EQ(kPublicKeySize, key.size());
  struct stat st;
  ASSERT_EQ(0, lstat((home_ + "/device.key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // Forgets the loaded key, so the next call has to read it back from the file; a newly made key
  // would differ.
  DeviceKey::Reset();
  EXPECT_EQ(key, DeviceKey::PublicKey());
  // The private half never shows in what is sent.
  std::ifstream in(home_ + "/device.key", std::ios::binary);
  std::ostringstream seed;
  seed << in.rdbuf();
  const std::string proof = MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kMe, kYou, Sha256("b"));
  // An empty seed would be found at position 0 and fail here, so a key file that read as nothing
  // cannot pass unnoticed.
  EXPECT_EQ(std::string::npos, proof.find(seed.str()));
}

// A request names the recipient's run and a counter on the recipient's
// clock, as reckoned from its last proved answer; nothing of this device's
// calendar goes into it.
TEST_F(ProofTest, RequestsNameTheRecipientsRunAndAReckoningOfItsClock) {
  // Drops what was noted of other devices' runs, so that the first proof below is signed knowing
  // nothing of kYou.
  StartFreshRun();
  const std::string digest = Sha256("b");
  Proof p;
  ASSERT_TRUE(ParseProof(MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kMe, kYou, digest), &p));
  EXPECT_EQ(0u, p.run) << "nothing heard of the recipient yet";
  const int64_t hour = 3600ll * 1000 * 1000;
  // The recipient booted an hour before this computer (or its clock is
  // anywhere at all): only the difference counts.
  NoteFreshValue(kYou, 77, OsBootMicros() + hour);
  // Moves the calendar clock only while the proof is made: a counter that followed it would miss
  // the reckoned value.
  OsSetWallClockOffset(-7200);
  ASSERT_TRUE(ParseProof(MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kMe, kYou, digest), &p));
  OsSetWallClockOffset(0);
  EXPECT_EQ(77u, p.run);
  const int64_t reckoned = OsBootMicros() + hour;
  // The slack of 60e6 microseconds, one minute, covers the time that passes between noting the
  // value, signing and reading the clock again.
  EXPECT_NEAR(static_cast<double>(reckoned), static_cast<double>(p.counter), 60e6);
  Proof next;
  ASSERT_TRUE(ParseProof(MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kMe, kYou, digest), &next));
  // Strictly greater, even if both are made within one microsecond: a recipient takes each proof
  // once, so two equal requests must still differ.
  EXPECT_GT(next.counter, p.counter);
  EXPECT_TRUE(IsFreshFor(p.run, p.counter, 77, reckoned));
  EXPECT_FALSE(IsFreshFor(p.run, p.counter, 78, reckoned)) << "another run of the recipient";
  // Twice the allowed span puts the counter clearly outside the window despite the up to one
  // minute by which it may differ from reckoned. Here the recipient's clock has run past it; in
  // the next check the counter lies too far ahead.
  EXPECT_FALSE(IsFreshFor(p.run, p.counter, 77, reckoned + 2 * kFreshPastMicros));
  EXPECT_FALSE(IsFreshFor(p.run, p.counter, 77, reckoned - 2 * kFreshAheadMicros));
  // A new run of this device asks afresh.
  StartFreshRun();
  ASSERT_TRUE(ParseProof(MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kMe, kYou, digest), &p));
  EXPECT_EQ(0u, p.run);
  // An answer shows this device's run and clock.
  ASSERT_TRUE(ParseProof(MakeAnswerProof(MC_FIND_RESPONSE, EL_NONE, kMe, "request", digest), &p));
  EXPECT_EQ(OwnRunId(), p.run);
  EXPECT_TRUE(IsFreshFor(OwnRunId(), p.counter, OwnRunId(), OwnFreshClock()));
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
  // Each case changes one value against the check that just passed, so a failure points at the one
  // field the signature does not cover.
  for (const Case& c : cases) {
    EXPECT_FALSE(CheckRequestProof(p, c.code, c.level, c.sender, c.recipient, c.digest)) << c.what;
  }
  Proof forged = p;
  forged.counter++;
  EXPECT_FALSE(CheckRequestProof(forged, MC_FIND_REQUEST, EL_NONE, kMe, kYou, digest));
  // Starts again from the good proof, so that only the key is wrong and not the counter too.
  forged = p;
  forged.key[0] ^= 1;
  EXPECT_FALSE(CheckRequestProof(forged, MC_FIND_REQUEST, EL_NONE, kMe, kYou, digest));

  // To an address whose device is not known yet: any recipient.
  ASSERT_TRUE(ParseProof(MakeRequestProof(MC_DEVICE_META_REQUEST, EL_NONE, kMe, "", digest), &p));
  EXPECT_EQ(PROOF_REQUEST_ANY, p.kind);
  // The check passes for kThird although the proof never named it; for kind 1 the same mismatch is
  // refused above.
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
  // An answer made for a request cannot be passed off as one to a request that carried no proof.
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
  ASSERT_TRUE(ParseProof(MakeTransferProof(head, kMe, kYou), &p));
  EXPECT_TRUE(CheckTransferProof(p, head, kMe));
  // The check takes no recipient: a transfer is bound to one through the run and counter, whose
  // freshness the caller checks.
  EXPECT_FALSE(CheckTransferProof(p, head, kThird));
  TransferHead changed = head;
  changed.method = "GET";
  EXPECT_FALSE(CheckTransferProof(p, changed, kMe));
  // Each change starts from the signed head again, so the three refusals are independent of each
  // other.
  changed = head;
  changed.remote_tree_uuid = kThird;
  EXPECT_FALSE(CheckTransferProof(p, changed, kMe));
  changed = head;
  changed.total_files = 3;
  EXPECT_FALSE(CheckTransferProof(p, changed, kMe));
}

TEST_F(ProofTest, AKeyFileThatIsThereButCannotBeReadStopsSigning) {
  // What a first start finds planted, or a damaged file: never replaced by a
  // new key, and told apart from a folder without a key.
  const std::string path = home_ + "/device.key";
  const std::string elsewhere = home_ + "/elsewhere";
  {
    // The link's target has the 32 bytes of a proper key file, so the link case can be refused
    // only for being a link.
    std::ofstream out(elsewhere, std::ios::binary);
    out << std::string(32, 'k');
  }
  const struct {
    // The makers return void because ASSERT_ macros leave the enclosing function with a plain
    // return.
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str())); }},
      {"a folder", [&] { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }},
      {"a short file", [&] { std::ofstream(path, std::ios::binary) << "0123456789"; }},
      {"a long file", [&] { std::ofstream(path, std::ios::binary) << std::string(100, 'x'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    DeviceKey::Reset();
    EXPECT_FALSE(DeviceKey::Ready());
    EXPECT_TRUE(DeviceKey::Unreadable());
    EXPECT_TRUE(MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kMe, kYou, Sha256("")).empty());
    struct stat st;
    // lstat looks at the link itself; stat would follow it to the 32-byte target and report a
    // replaced key.
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_size == 32) << "replaced by a new key";
    // Clears the path for the next case whatever its type; for a link it removes the link and
    // leaves the target.
    std::string cmd = "rm -rf '" + path + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  // With the path empty again, a reset is enough to recover: a key is made and the unreadable
  // state is gone.
  DeviceKey::Reset();
  EXPECT_TRUE(DeviceKey::Ready());
  EXPECT_FALSE(DeviceKey::Unreadable());
}

TEST(ProofKeyTest, KeysOfSmallOrderAndMalformedKeysAreRefused) {
  auto hex = [](const char* text) {
    std::string bytes;
    // EXPECT rather than ASSERT, since the lambda returns a value.
    EXPECT_TRUE(FromHex(text, &bytes));
    return bytes;
  };
  const std::string zero(kPublicKeySize, '\0');
  std::string identity = zero;
  // Ed25519 stores y little-endian with the sign of x in the top bit of the last byte, so y = 1 is
  // a first byte of 1, and 0x80 in byte 31 sets the sign.
  identity[0] = 1;
  std::string identity_negative = identity;  // x = 0 with its sign set
  identity_negative[31] = '\x80';
  // Values of y from p upwards are second spellings of small ones: p reduces to 0, the order 4
  // point, and p + 1 to 1, the identity. The order 8 pair differs only in the sign bit, 05 against
  // 85 in the last byte.
  const struct {
    const char* what;
    std::string key;
  } refused[] = {
      {"zero (order 4)", zero},
      {"identity", identity},
      {"identity, negative zero", identity_negative},
      {"order 2", hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"order 8", hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")},
      {"order 8, negative", hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85")},
      {"order 8, other", hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
      {"y = p", hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"y = p + 1", hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"not on the curve", std::string(kPublicKeySize, '\x02')},
      {"short", std::string(kPublicKeySize - 1, '\x11')},
  };
  const std::string sig(kSignatureSize, '\0');
  const std::string counter(8, '\1');
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(IsUsablePublicKey(r.key));
    // With a key of small order the hash counts only modulo that order, so one fixed signature
    // could hold for some contents and not others; several are tried.
    for (const std::string& content : {std::string(), std::string("a"), std::string("b"),
                                       std::string("c"), std::string("d")}) {
      EXPECT_FALSE(VerifyKeySignature(r.key, content, sig));
    }
    Proof p;
    EXPECT_FALSE(ParseProof(std::string(1, PROOF_REQUEST_TO) + r.key + counter + sig, &p));
    EXPECT_FALSE(ParseProof(std::string(1, PROOF_ANSWER) + r.key + sig, &p));
  }
  // The same filler byte as in the short case, at full length: that case is therefore refused for
  // its length alone.
  EXPECT_TRUE(IsUsablePublicKey(std::string(kPublicKeySize, '\x11')));
  // Keys as they are made.
  for (int i = 0; i < 20; i++) {
    EVP_PKEY* made = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_keygen(ctx, &made));
    unsigned char raw[kPublicKeySize];
    // Goes in as the room in raw and comes back as the number of bytes written.
    size_t len = sizeof(raw);
    ASSERT_EQ(1, EVP_PKEY_get_raw_public_key(made, raw, &len));
    EVP_PKEY_free(made);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(IsUsablePublicKey(std::string(reinterpret_cast<char*>(raw), len)));
  }
}

TEST(ProofParseTest, OnlyTheLayoutsOfTheKindsParse) {
  Proof p;
  const std::string key(kPublicKeySize, '\x11'), sig(kSignatureSize, 's');
  const std::string run(8, '\2'), counter(8, '\1');
  for (int kind : {PROOF_REQUEST_TO, PROOF_REQUEST_ANY, PROOF_ANSWER, PROOF_TRANSFER}) {
    // 1 + 32 + 8 + 8 + 64 = 113 bytes. The signature is only filler, which shows that parsing does
    // not verify it.
    EXPECT_TRUE(ParseProof(std::string(1, kind) + key + run + counter + sig, &p)) << kind;
    // Run and counter are filled with different bytes, so reading them in the wrong order would
    // show.
    EXPECT_EQ(0x0202020202020202ull, p.run);
    EXPECT_EQ(0x0101010101010101ull, p.counter);
    // The layouts of the build before (a counter alone, or nothing for an
    // answer) are not taken for these.
    EXPECT_FALSE(ParseProof(std::string(1, kind) + key + counter + sig, &p)) << kind;
    EXPECT_FALSE(ParseProof(std::string(1, kind) + key + sig, &p)) << kind;
  }
  EXPECT_FALSE(ParseProof("", &p));
  // The length is right here and in the next line, so only the kind byte can be the reason for
  // refusal.
  EXPECT_FALSE(ParseProof(std::string(1, 9) + key + run + counter + sig, &p));
  EXPECT_FALSE(ParseProof(std::string(1, 0) + key + run + counter + sig, &p));
  std::string bytes;
  EXPECT_TRUE(FromHex(ToHex("\x01\xab\xff"), &bytes));
  EXPECT_EQ("\x01\xab\xff", bytes);
  // An odd number of digits is refused; the next line has an even number, but they are not hex
  // digits.
  EXPECT_FALSE(FromHex("abc", &bytes));
  EXPECT_FALSE(FromHex("zz", &bytes));
}

TEST(ProofNoKeyTest, WithoutADataFolderNothingIsSigned) {
  const std::string saved = Config::GetHomeDir();
  Config::SetHomeDir("");
  DeviceKey::Reset();
  EXPECT_TRUE(MakeRequestProof(MC_FIND_REQUEST, EL_NONE, kMe, kYou, Sha256("")).empty());
  // An answer shows this run and clock, unsigned and keyless: no proof.
  const std::string answer = MakeAnswerProof(MC_FIND_RESPONSE, EL_NONE, kMe, "request", Sha256(""));
  // 1 kind byte + 8 of run + 8 of clock.
  ASSERT_EQ(17u, answer.size());
  EXPECT_EQ(PROOF_FRESH_ONLY, answer[0]);
  Proof p;
  EXPECT_FALSE(ParseProof(answer, &p));
  Config::SetHomeDir(saved);
  // Forgets the keyless state, so later tests in this process load a key from the restored folder.
  DeviceKey::Reset();
}

}  // namespace
}  // namespace yt
