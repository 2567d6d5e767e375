// The update client: its parsing rules, and its results against an update
// server on 127.0.0.1.
#include "desktop/app/auto_updater.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <QDir>

#include "kernel/runtime/http_client.h"
#include "kernel/runtime/test_http_server.h"
#include "gtest/gtest.h"
#include "updater/test_signing.h"

namespace {

// The rows fix where a field ends and what is refused: white space ends a value, "version:" has to
// open the text, and a version may have 15 characters but not 16. Package names with a slash or a
// leading dot are refused.
TEST(AutoUpdater, UpdateInfoParsing) {
  const struct {
    const char* body;
    bool ok;
    const char* version;
    const char* package;
  } cases[] = {
      {"version:1.9.0.0\npackage:yaltord-1.9.0\n", true, "1.9.0.0", "yaltord-1.9.0"},
      {"version:1.9.0.0\r\npackage:yaltord\r\n", true, "1.9.0.0", "yaltord"},
      {"version: 1.9.0.0  package: yaltord trailing words", true, "1.9.0.0", "yaltord"},
      {"version:1.9.0.0\n", false, "", ""},
      {"version:1.9.0.0package:yaltord", false, "", ""},
      {"<html><body>Not Found</body></html>", false, "", ""},
      {"version:1234567890.12345\npackage:yaltord", false, "", ""},  // 16 characters
      {"version:12345678.123456\npackage:yaltord", true, "12345678.123456", "yaltord"},
      {"version:1.9.0.0\npackage:../yaltord", false, "", ""},
      {"version:1.9.0.0\npackage:a/b", false, "", ""},
      {"version:1.9.0.0\npackage:.hidden", false, "", ""},
      {" version:1.9.0.0\npackage:yaltord", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string v, p;
    EXPECT_EQ(c.ok, CAutoUpdater::ParseUpdateInfo(c.body, &v, &p)) << c.body;
    // The outputs are compared only for accepted texts; what a refused one leaves in them is not
    // fixed by this test.
    if (c.ok) {
      EXPECT_EQ(c.version, v);
      EXPECT_EQ(c.package, p);
    }
  }
  std::string v, p;
  // The longest accepted package name has 259 characters.
  EXPECT_TRUE(CAutoUpdater::ParseUpdateInfo("version:1.0.0.0\npackage:" + std::string(259, 'a'), &v, &p));
  EXPECT_FALSE(CAutoUpdater::ParseUpdateInfo("version:1.0.0.0\npackage:" + std::string(260, 'a'), &v, &p));
}

// The result is 1, 0 or -1 for newer, equal and older, and -21 when either side cannot be read as
// a version. The last row shows that a part too large for an int counts as 2147483647, so the two
// sides come out equal.
TEST(AutoUpdater, VersionComparison) {
  CAutoUpdater u("");
  const struct {
    const char* offered;
    const char* own;
    int result;
  } cases[] = {
      {"1.9.0.0", "1.8.1.0", 1},
      {"1.9.0.0", "1.9.0.0", 0},
      {"1.8.0.0", "1.9.0.0", -1},
      {"1.10.0.0", "1.9.9.9", 1},   // numbers, not text
      {"1.9.0", "1.8.0.0", -21},    // three parts
      {"1.9.0.0.7", "1.9.0.0", 0},  // a fifth part is ignored
      {"1..0.0", "1.0.0.0", 0},     // an empty part reads 0
      {"1.9.0.0", "", -21},
      {"a.b.c.d", "0.0.0.0", -21},
      {"99999999999.0.0.0", "2147483647.0.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, u.CompareVersion(c.offered, c.own)) << c.offered << " vs " << c.own;
  }
}

// Plain http passes only for the numeric loopback address: "localhost" is refused, and so is a
// host name that merely begins with 127.0.0.1.
TEST(AutoUpdater, OnlyHttpsOrLoopbackAddressesAreAsked) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://updates.example/windows/1.0/x86/", true},
      {"http://127.0.0.1:8080/x/", true},
      {"http://updates.example/", false},
      {"http://127.0.0.1.example/", false},
      {"http://localhost/", false},
      {"ftp://127.0.0.1/", false},
      {"https:///path", false},
      {"https://a b/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, yt::IsAllowedServiceUrl(c.url)) << c.url;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected
// contents fails without a separate check.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hidden entries are included so that a leftover dot file is noticed too. The list comes sorted by
// name, which lets tests compare it with a fixed vector. A folder that does not exist also gives
// an empty list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const QString& n : QDir(QString::fromStdString(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
    names.push_back(n.toStdString());
  }
  return names;
}

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array, because mkdtemp fills in the name.
    char tmpl[] = "/tmp/yt_update_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    temp_ = tmpl;
    package_ = "yaltord-1.9.0";
    data_ = std::string(100000, 'p') + "the new program";
    server_.Set("/u/update.info", 200, "version:1.9.0.0\r\npackage:" + package_ + "\r\n");
    server_.Set("/u/" + package_, 200, data_);
    // The signature covers data_ exactly, so a test that publishes other contents has to sign them
    // anew.
    server_.Set("/u/" + package_ + ".sig", 200, key_.Sign(data_));
  }
  void TearDown() override { QDir(QString::fromStdString(temp_)).removeRecursively(); }

  std::unique_ptr<CAutoUpdater> Client(const std::string& key) {
    std::unique_ptr<CAutoUpdater> u(new CAutoUpdater(key));
    u->SetOwnVersion("1.8.1.0");
    u->SetTempFolder(temp_);
    u->SetProgramName("yaltord");
    return u;
  }
  // Ends in a slash because the client appends file names directly to the base address.
  std::string Base() { return server_.Base() + "/u/"; }

  TestHttpServer server_;
  yt::TestReleaseKey key_;
  std::string temp_, package_, data_;
};

TEST_F(UpdateServerTest, CheckResults) {
  auto u = Client(key_.PublicHex());
  std::string version = "unchanged";
  EXPECT_EQ(kUpdateNoConnection, u->CheckUpdate("", &version));
  EXPECT_EQ(kUpdateNoConnection, u->CheckUpdate("http://updates.example/", &version));
  EXPECT_TRUE(server_.Requests().empty()) << "no server set: nothing is asked";
  EXPECT_EQ("unchanged", version);

  EXPECT_EQ(kUpdateNewer, u->CheckUpdate(Base(), &version));
  EXPECT_EQ("1.9.0.0", version);
  // The exact list shows two things: the refused addresses above caused no request, and a check
  // does not fetch the package.
  EXPECT_EQ(std::vector<std::string>{"/u/update.info"}, server_.Requests());

  u->SetOwnVersion("1.9.0.0");
  EXPECT_EQ(kUpdateNotNewer, u->CheckUpdate(Base(), &version));
  // The offer itself is still good here. An unknown own version is reported only after
  // "update.info" has been fetched and parsed.
  u->SetOwnVersion("");
  EXPECT_EQ(kUpdateNoOwnVersion, u->CheckUpdate(Base(), &version));
  u->SetOwnVersion("1.8.1.0");
  EXPECT_EQ(kUpdateBadInfo, u->CheckUpdate(server_.Base() + "/missing/", &version))
      << "an error page is no update information";
  server_.Set("/empty/update.info", 200, "");
  EXPECT_EQ(kUpdateReadFailed, u->CheckUpdate(server_.Base() + "/empty/", &version));
  // Three parts pass as update information, but the comparison gives -21 instead of 1, so the
  // offer ends as not newer and not as bad information.
  server_.Set("/three/update.info", 200, "version:1.9.0\npackage:yaltord");
  EXPECT_EQ(kUpdateNotNewer, u->CheckUpdate(server_.Base() + "/three/", &version));

  // Nobody listening.
  TestHttpServer* gone = new TestHttpServer();
  // The address is copied while the server still exists; once it is deleted, its port no longer
  // has a listener.
  const std::string closed = gone->Base() + "/u/";
  delete gone;
  EXPECT_EQ(kUpdateUrlFailed, u->CheckUpdate(closed, &version));
}

TEST_F(UpdateServerTest, DownloadKeepsOnlyAVerifiedPackage) {
  std::string path;
  // A good signature: the package lies in a fresh private folder.
  auto u = Client(key_.PublicHex());
  // ASSERT, not EXPECT: the lines below take path apart and need a real one.
  ASSERT_EQ(kUpdateNewer, u->DownloadUpdate(Base(), &path));
  EXPECT_EQ(data_, ReadAll(path));
  EXPECT_EQ("yaltord", path.substr(path.rfind('/') + 1));
  const std::string folder = path.substr(0, path.rfind('/'));
  EXPECT_EQ(temp_, folder.substr(0, folder.rfind('/')));
  struct stat st;
  ASSERT_EQ(0, lstat(folder.c_str(), &st));
  // The mode comes from mkdtemp, which creates the folder for its owner only.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ((std::vector<std::string>{"yaltord", "yaltord.sig"}), Entries(folder));
  // The order matters as well: the offer is asked for afresh, then the package, and the signature
  // only once the package is saved.
  const std::vector<std::string> fetched = {"/u/update.info", "/u/" + package_,
                                            "/u/" + package_ + ".sig"};
  EXPECT_EQ(fetched, server_.Requests());
  // The successful download stays on disk, and the cases below expect temp_ to be empty.
  QDir(QString::fromStdString(folder)).removeRecursively();

  // Whatever fails leaves nothing behind.
  yt::TestReleaseKey other;
  std::string bad_sig = key_.Sign(data_);
  // One flipped bit keeps the length right, so the signature downloads normally and is refused
  // only by the verification.
  bad_sig[5] ^= 1;
  // The first three rows fail after the package has been stored, so they exercise the cleanup. The
  // row without a key stops before a folder is made.
  const struct {
    const char* what;
    std::string key, sig;
    int sig_status;
    int result;
  } cases[] = {
      {"bad signature", key_.PublicHex(), bad_sig, 200, kUpdateNotSaved},
      {"another key's signature", key_.PublicHex(), other.Sign(data_), 200, kUpdateNotSaved},
      {"no signature", key_.PublicHex(), "", 404, kUpdateNotSaved},
      {"no release key", "", key_.Sign(data_), 200, kUpdateNotSaved},
  };
  for (const auto& c : cases) {
    server_.Set("/u/" + package_ + ".sig", c.sig_status, c.sig);
    // A marker value, to show that a failed download leaves the caller's string alone.
    path = "unchanged";
    EXPECT_EQ(c.result, Client(c.key)->DownloadUpdate(Base(), &path)) << c.what;
    EXPECT_EQ("unchanged", path) << c.what;
    EXPECT_TRUE(Entries(temp_).empty()) << c.what;
  }
  // The good signature is put back so that the missing package is the only fault. The server did
  // answer, if with 404, so the result is kUpdateNotSaved and not kUpdateUrlFailed.
  server_.Set("/u/" + package_ + ".sig", 200, key_.Sign(data_));
  server_.Set("/u/" + package_, 404, "gone");
  EXPECT_EQ(kUpdateNotSaved, Client(key_.PublicHex())->DownloadUpdate(Base(), &path));
  EXPECT_TRUE(Entries(temp_).empty());
}

}  // namespace
