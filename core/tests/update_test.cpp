/*
 * Drives the update code through check, download and installation against a scripted service, with
 * packages signed by the test key. Each test gets its own data folder through XDG_DATA_HOME, so
 * the cached check, the pending record and the package can be read from disk and compared as text.
 * The tests that install follow one path: publish an announcement and a package, download it, then
 * apply it to a small installation whose program writes down each start. Refusals are judged both
 * by the message and by the files that must stay as they were.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/tests/update_signing.hpp"
#include "core/update/update.hpp"
#include "platform/process.hpp"
#include "tests/support/node_peer.hpp"
#include "tests/support/wait.hpp"

namespace th = tarnhollow;
namespace up = tarnhollow::update;
namespace fs = std::filesystem;
using th::testing::kTestKey;
using th::testing::package;
using th::testing::sha256_hex;
using th::testing::sign;

namespace {

// A file that does not exist reads as an empty string, which lets wait_for_start() poll before the
// file is there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stand-in program that appends `name` to the file "starts" beside itself at each start.
void write_program(const fs::path& path, const std::string& name) {
  // The temporary stream closes at the end of this statement, so the script is completely written
  // before its mode is changed and it can be run.
  std::ofstream(path) << "#!/bin/sh\necho " << name << " >> \"$(dirname \"$0\")/starts\"\n";
  fs::permissions(path, fs::perms::owner_all);
}

// The gzip tar archive of the content of `folder`.
std::string make_archive(const fs::path& folder) {
  // The archive is put beside the folder, not in it, so tar does not pack its own output. With -C
  // and "." the entries are relative, ready to unpack into another folder.
  fs::path tarball = folder.parent_path() / (folder.filename().string() + ".tar.gz");
  std::string command = "tar -czf '" + tarball.string() + "' -C '" + folder.string() + "' .";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return slurp(tarball);
}

// The content of the "starts" file once a start has been written there.
std::string wait_for_start(const fs::path& starts) {
  // The program is started as a separate process, so the test has to poll for its output; the
  // steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = slurp(starts);
    // The final newline shows that echo has finished the line, so a half-written name is not
    // returned.
    if (!text.empty() && text.back() == '\n') return text;
    ::usleep(10000);
  }
  // After the deadline the text is returned as it is, so the caller's comparison fails and shows
  // what was there.
  return slurp(starts);
}

// Each test has a data folder of its own and a service peer it scripts.
class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep the folders of tests running at the same time
    // apart.
    root_ = fs::temp_directory_path() /
            ("th-update-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    // This must precede any call of the update code, which finds its data folder through the
    // variable. data_ is the folder it is expected to use below it.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    data_ = root_ / "data" / "tarnhollow";
    peer_ = std::make_unique<th::testing::NodePeer>("tests/peers/service.mjs");
    auto cfg = th::config::new_(peer_->base_url(), peer_->base_url() + "/realms/r");
    ASSERT_TRUE(cfg);
    config_ = *cfg;
    th::log::init(root_ / "test.log");
  }
  // The log is shut down before the folder with its file is removed.
  void TearDown() override {
    th::log::shutdown();
    peer_.reset();
    fs::remove_all(root_);
  }

  // Posts a JSON command to the peer and requires a 2xx answer, so that a test does not go on
  // silently with a script the peer refused.
  void control(const std::string& path, const std::string& body) {
    th::http::Request r;
    r.method = "POST";
    r.url = peer_->base_url() + path;
    r.body = th::SecretString(body);
    r.content_type = "application/json";
    auto res = th::http::Agent(std::chrono::seconds(5)).send(r);
    ASSERT_TRUE(res && res->status / 100 == 2) << path;
  }
  // `value_json` is pasted in as it stands and must already be JSON: an empty body is passed as
  // two quotes, not as an empty string. `field` names the form of the reply, such as json, body or
  // bodyBase64.
  void respond(const std::string& path, int status, const std::string& field,
               const std::string& value_json) {
    control("/__control/respond", "{\"path\":\"" + path +
                                      "\",\"status\":" + std::to_string(status) + ",\"" + field +
                                      "\":" + value_json + "}");
  }
  // Scripts the version reply for linux-x64. An empty `url` stands for the peer's own /pkg; a test
  // passes another one to have the address refused.
  void announce(const std::string& version, const std::string& sha, const std::string& sig,
                const std::string& url = "") {
    std::string u = url.empty() ? peer_->base_url() + "/pkg" : url;
    respond("/api/desktop/version", 200, "json",
            "{\"minVersion\":\"0.7.0\",\"platforms\":{\"linux-x64\":{\"version\":\"" + version +
                "\",\"sha256\":\"" + sha + "\",\"signature\":\"" + sig + "\",\"downloadUrl\":\"" +
                u + "\"}}}");
  }
  // Replaces every scripted reply with the announcement and the package.
  void publish(const std::string& version, const std::string& sha, const std::string& sig,
               const std::string& body, const std::string& url = "") {
    control("/__control/reset", "{}");
    serve_package(body);
    announce(version, sha, sig, url);
  }
  // Packages hold arbitrary bytes, so they travel in base64; write_string then adds the quotes
  // that respond() expects.
  void serve_package(const std::string& body) {
    std::string b64;
    th::json::write_string(b64, th::base64::encode(body));
    respond("/pkg", 200, "bodyBase64", b64);
  }
  // Counts the requests recorded for exactly this path, which lets a test tell a cached answer
  // from a fetched one.
  int requests_to(const std::string& path) {
    th::http::Request r;
    r.url = peer_->base_url() + "/__control/requests";
    auto res = th::http::Agent(std::chrono::seconds(5)).send(r);
    auto v = th::json::parse(res->body.view());
    int n = 0;
    for (const auto& item : v->as_array())
      if (item.find("path")->as_string() == path) ++n;
    return n;
  }

  fs::path root_, data_;
  std::unique_ptr<th::testing::NodePeer> peer_;
  th::Config config_;
};

}  // namespace

TEST_F(Update, CheckIsCachedForFourHours) {
  announce("0.8.0", "00", "AA==");
  // The time is passed in as a number, so the tests can move hours ahead without waiting.
  const uint64_t now = 1'800'000'000;
  auto info = up::check_update_at(config_, now);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->min_version, "0.7.0");
  EXPECT_EQ(requests_to("/api/desktop/version"), 1);
  // rfind with position 0 looks only at the start of the text, so a result of 0 means that the
  // file begins this way.
  EXPECT_EQ(slurp(data_ / "update-check.json").rfind("{\"checked_at\":1800000000,\"info\":{", 0),
            0u);
  // Exactly kFreshSeconds after the check the answer still counts as fresh; one second later the
  // service is asked again, as the second count shows.
  EXPECT_TRUE(up::check_update_at(config_, now + up::kFreshSeconds));
  EXPECT_EQ(requests_to("/api/desktop/version"), 1);
  EXPECT_TRUE(up::check_update_at(config_, now + up::kFreshSeconds + 1));
  EXPECT_EQ(requests_to("/api/desktop/version"), 2);

  // A failing request keeps the last answer and refreshes the time of the check.
  control("/__control/reset", "{}");
  respond("/api/desktop/version", 500, "body", "\"\"");
  // 100000 seconds are more than a day, so the cache is stale and the failing service really is
  // asked. The stored time becomes 1800100000, which keeps the next calls from asking at once.
  auto kept = up::check_update_at(config_, now + 100000);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->platforms.at("linux-x64").version, "0.8.0");
  EXPECT_EQ(slurp(data_ / "update-check.json").rfind("{\"checked_at\":1800100000,", 0), 0u);
  EXPECT_NE(slurp(root_ / "test.log")
                .find("WARN tarnhollow_core::update: consulta de versão falhou: a api respondeu "
                      "500 Internal Server Error em /api/desktop/version"),
            std::string::npos);
}

TEST_F(Update, CacheFreshnessEdges) {
  announce("0.8.0", "00", "AA==");
  const uint64_t now = 1'800'000'000;
  // The cached minimum is 0.6.0 while the peer announces 0.7.0, so an answer of 0.7.0 can only
  // have come from the service.
  const std::string known = "{\"minVersion\":\"0.6.0\",\"platforms\":{}}";
  struct Case {
    std::string content;
    // Whether this content must lead to a request.
    bool asks;
  };
  // 18446744073709551615 is the largest 64-bit value: adding the fresh period to it would wrap
  // round and make it look old. A null info with a usable time is a remembered "nothing known" and
  // is not asked again, whereas a missing, negative or quoted time makes the record useless.
  const Case cases[] = {
      // In the future: used until the clock has passed it by more than four hours.
      {"{\"checked_at\":" + std::to_string(now + 100000) + ",\"info\":" + known + "}", false},
      {"{\"checked_at\":18446744073709551615,\"info\":" + known + "}", false},
      {"{\"checked_at\":" + std::to_string(now) + ",\"info\":null}", false},
      {"{\"checked_at\":null,\"info\":" + known + "}", true},
      {"{\"info\":" + known + "}", true},
      {"{\"checked_at\":-1,\"info\":" + known + "}", true},
      {"{\"checked_at\":\"1\",\"info\":" + known + "}", true},
      {"not json", true},
  };
  fs::create_directories(data_);
  for (const auto& c : cases) {
    ASSERT_TRUE(th::atomic_file::write(data_ / "update-check.json", c.content));
    // Requests add up over the cases, so each case compares the count before and after its own
    // call.
    const int before = requests_to("/api/desktop/version");
    auto info = up::check_update_at(config_, now);
    EXPECT_EQ(requests_to("/api/desktop/version") - before, c.asks ? 1 : 0) << c.content;
    if (c.asks) {
      ASSERT_TRUE(info) << c.content;
      EXPECT_EQ(info->min_version, "0.7.0");
      EXPECT_EQ(slurp(data_ / "update-check.json").rfind("{\"checked_at\":1800000000,", 0), 0u);
    } else {
      // An answer from the cache must not rewrite the file, not even its time.
      EXPECT_EQ(slurp(data_ / "update-check.json"), c.content);
      // Among the cases that do not ask, "null}" occurs only where info is null, so that one
      // expects no answer and the others expect one.
      EXPECT_EQ(info.has_value(), c.content.find("null}") == std::string::npos) << c.content;
    }
  }
}

TEST_F(Update, FirstCheckWithoutServiceCachesNothingKnown) {
  auto cfg = th::config::new_("http://127.0.0.1:1", "http://127.0.0.1:1/realms/r");
  EXPECT_FALSE(up::check_update_at(*cfg, 1000));
  // The failure is stored as well, with the time of the attempt, so an unreachable service is not
  // asked at every call.
  EXPECT_EQ(slurp(data_ / "update-check.json"), "{\"checked_at\":1000,\"info\":null}");
  EXPECT_FALSE(up::check_update_at(*cfg, 1000 + up::kFreshSeconds));
}

TEST_F(Update, DownloadVerifiesAndRecordsThePendingPackage) {
  std::string body = package("0.8.0");
  // The announcement says v0.8.0 while the package header says 0.8.0. The leading v does not count
  // as a difference, and the pending record keeps the announced spelling.
  publish("v0.8.0", sha256_hex(body), sign(body), body);
  auto s = up::download_update(config_, kTestKey);
  ASSERT_TRUE(s) << s.error().chain();
  fs::path package = data_ / "updates" / "tarnhollow-linux-x64.pkg";
  EXPECT_EQ(slurp(package), body);
  EXPECT_EQ(
      slurp(data_ / "update-pending.json"),
      "{\"platform\":\"linux-x64\",\"path\":\"" + package.string() + "\",\"version\":\"v0.8.0\"}");
  const std::string pending = slurp(data_ / "update-pending.json");

  // Each refusal leaves the earlier download as it was.
  struct Case {
    std::string sha, sig, url, message;
  };
  // Each case spoils one thing: the digest, the signed content, the signature's encoding or the
  // address. The body is still the 0.8.0 package though 0.9.0 is announced, so these messages also
  // show that digest and signature are checked before the version in the header.
  const Case cases[] = {
      {sha256_hex("other"), sign(body), "",
       "atualização recusada: sha256 não corresponde ao anunciado"},
      {sha256_hex(body), sign("other"), "", "atualização recusada: assinatura inválida"},
      {sha256_hex(body), "@@", "", "atualização recusada: assinatura em base64 inválida"},
      {sha256_hex(body), sign(body), "http://updates.example.invalid/pkg",
       "http://updates.example.invalid/pkg: use https (http só em 127.0.0.1/localhost)"},
  };
  for (const auto& c : cases) {
    publish("0.9.0", c.sha, c.sig, body, c.url);
    auto r = up::download_update(config_, kTestKey);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().chain(), c.message);
    EXPECT_EQ(slurp(data_ / "update-pending.json"), pending);
    EXPECT_EQ(slurp(package), body);
  }
  // Calls the verification directly with a key that is not base64; download_update() was given a
  // good key in the cases above.
  th::update::PlatformInfo info{"0.9.0", sha256_hex(body), sign(body), peer_->base_url() + "/pkg"};
  auto bad_key = up::verify_update(info, root_ / "x.tar.gz", "%%%");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().chain(), "atualização recusada: chave pública em base64 inválida");
  EXPECT_FALSE(fs::exists(root_ / "x.tar.gz"));

  control("/__control/reset", "{}");
  respond("/pkg", 302, "body", "\"\"");
  announce("0.9.0", sha256_hex(body), sign(body));
  auto moved = up::download_update(config_, kTestKey);
  ASSERT_FALSE(moved);
  // The redirect is reported as a failure, not followed: the address that was checked is the one
  // the package must come from.
  EXPECT_EQ(moved.error().message(), "download da atualização respondeu 302 Found");
}

TEST_F(Update, FailedWriteKeepsTheEarlierPackageAndItsSignature) {
  std::string body = package("0.8.0");
  publish("0.8.0", sha256_hex(body), sign(body), body);
  ASSERT_TRUE(up::download_update(config_, kTestKey));
  // This name hides the package() helper for the rest of the test, which is why the larger package
  // below is made with the qualified name.
  fs::path package = data_ / "updates" / "tarnhollow-linux-x64.pkg";
  fs::path signature = package;
  signature += ".sig";
  const std::string pending = slurp(data_ / "update-pending.json");
  const std::string old_signature = slurp(signature);

  // A file size limit that the new signature fits under and the new package does not.
  std::string big = th::testing::package("0.9.0", std::string(64 * 1024, 'x'));
  publish("0.9.0", sha256_hex(big), sign(big), big);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error that the code under test can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 16 KiB lies below the 64 KiB archive. Only the soft limit is lowered, so it can be raised
  // again afterwards.
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = up::download_update(config_, kTestKey);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  // The limit and the handler are restored before the first assertion, because a failing ASSERT
  // leaves the test at once and the limit would stay for the tests after it.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "não foi possível gravar " + package.string());
  EXPECT_EQ(slurp(package), body);
  // Package and signature have to match: a new signature beside the old package would make the
  // earlier download useless.
  EXPECT_EQ(slurp(signature), old_signature);
  EXPECT_EQ(slurp(data_ / "update-pending.json"), pending);
  // Names starting with a dot would be temporary files left behind by the failed write.
  for (const auto& entry : fs::directory_iterator(data_ / "updates"))
    EXPECT_EQ(entry.path().filename().string().rfind(".", 0), std::string::npos) << entry.path();
}

TEST_F(Update, ApplyingReplacesTheInstallFolderAndStartsAgain) {
  // The install folder with its program, a stand-in that records each start.
  fs::path install = root_ / "install";
  fs::create_directories(install);
  fs::path program = install / "tarnhollow-app";
  write_program(program, "old");
  // The package does not contain this file, so its absence later shows that the folder was
  // replaced and not merely written over.
  std::ofstream(install / "old-file") << "v1";

  // A package holding the whole new installation.
  fs::path src = root_ / "pkgsrc";
  fs::create_directories(src);
  write_program(src / "tarnhollow-app", "new");
  std::ofstream(src / "new-file") << "v2";
  std::string body = package("0.8.0", make_archive(src));
  publish("0.8.0", sha256_hex(body), sign(body), body);
  ASSERT_TRUE(up::download_update(config_, kTestKey));

  // Held back while a session window of this installation runs.
  fs::copy_file("/bin/sleep", install / "tarnhollow-session");
  // A copy of sleep under the session program's name runs from the install folder and lives for 30
  // seconds, long enough to hold the update back.
  th::platform::SpawnOptions o;
  o.program = install / "tarnhollow-session";
  o.args = {"30"};
  auto session = th::platform::spawn(o);
  ASSERT_TRUE(session);
  // Counted as this installation's window once it runs the program (after its exec).
  const fs::path exe = "/proc/" + std::to_string(session->pid()) + "/exe";
  // The error_code forms return false instead of throwing, so a link that cannot be read yet just
  // leads to another try.
  ASSERT_TRUE(th::testing::wait_until([&] {
    std::error_code ec;
    return fs::equivalent(fs::read_symlink(exe, ec), install / "tarnhollow-session", ec);
  }));
  // Being held back is a success with the value false, not an error, and the record stays so that
  // a later call can install.
  auto held = up::apply_pending_update_for(program, kTestKey);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  EXPECT_TRUE(fs::exists(data_ / "update-pending.json"));
  ::kill(session->pid(), SIGKILL);
  ::waitpid(session->pid(), nullptr, 0);

  // The window has been killed and also waited for, so no process entry of it remains to hold the
  // update back.
  auto applied = up::apply_pending_update_for(program, kTestKey);
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_TRUE(*applied);
  EXPECT_FALSE(fs::exists(data_ / "update-pending.json"));
  // Exactly one line, "new", means that the new program was started once and the old one was not.
  EXPECT_EQ(wait_for_start(install / "starts"), "new\n");
  EXPECT_EQ(slurp(install / "new-file"), "v2");
  EXPECT_FALSE(fs::exists(install / "old-file"));
  // The folders used during the exchange lie beside the installation and must both be gone once it
  // is done.
  EXPECT_FALSE(fs::exists(root_ / "install.update-new"));
  EXPECT_FALSE(fs::exists(root_ / "install.update-old"));
  EXPECT_FALSE(*up::apply_pending_update_for(program, kTestKey));  // nothing pending any more
}

// A package signed with the test key, whose private half anyone can read, is neither
// downloaded nor installed by this build: a build without a key of its own says that updates
// are off, one made with a packager's key finds the signature invalid.
TEST_F(Update, TheBuildsOwnKeyRefusesATestSignedPackage) {
  ASSERT_NE(up::verification_key(), kTestKey);
  // Which key a build carries is known only when it runs, so the test covers both kinds and picks
  // its expectations here.
  const bool no_key = up::verification_key().empty();
  fs::path install = root_ / "install";
  fs::create_directories(install);
  fs::path program = install / "tarnhollow-app";
  write_program(program, "old");
  fs::path src = root_ / "pkgsrc";
  fs::create_directories(src);
  write_program(src / "tarnhollow-app", "new");
  std::string body = package("0.8.0", make_archive(src));
  publish("0.8.0", sha256_hex(body), sign(body), body);

  if (no_key) {
    // The announced 0.8.0 is newer than the given 0.7.2, yet it is not offered, because this build
    // could not verify it.
    EXPECT_FALSE(up::available_version(config_, "0.7.2"));
  }
  auto downloaded = up::download_update(config_);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().chain(),
            no_key ? std::string(up::kUpdatesOff) : "atualização recusada: assinatura inválida");
  EXPECT_FALSE(fs::exists(data_ / "update-pending.json"));
  EXPECT_FALSE(fs::exists(data_ / "updates" / "tarnhollow-linux-x64.pkg"));
  // Without a key the download stops before the package is fetched. With one, the package has to
  // be fetched once for its signature to be checked.
  EXPECT_EQ(requests_to("/pkg"), no_key ? 0 : 1);

  // The same package downloaded and recorded by a build that trusts the test key is not
  // installed by this one.
  ASSERT_TRUE(up::download_update(config_, kTestKey));
  // With no key argument the build's own key is used, unlike in the download just before.
  auto applied = up::apply_pending_update_for(program);
  if (no_key) {
    ASSERT_TRUE(applied) << applied.error().chain();
    EXPECT_FALSE(*applied);
  } else {
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().chain(), "atualização recusada: assinatura inválida");
  }
  // The record stays in both cases, and the lines below make sure that no archive was taken out,
  // no program started and no new folder prepared.
  EXPECT_TRUE(fs::exists(data_ / "update-pending.json"));
  EXPECT_FALSE(fs::exists(data_ / "updates" / "tarnhollow-linux-x64.tar.gz"));
  EXPECT_FALSE(fs::exists(install / "starts"));
  EXPECT_FALSE(fs::exists(root_ / "install.update-new"));
  if (no_key) {
    // The log is shut down before it is read, so that its lines are in the file.
    th::log::shutdown();
    std::string log = slurp(root_ / "test.log");
    size_t lines = 0;
    // Counts occurrences by searching again from one place past the last hit. The download made
    // with the test key adds none, since it was given a key.
    for (size_t at = log.find(up::kUpdatesOff); at != std::string::npos;
         at = log.find(up::kUpdatesOff, at + 1))
      ++lines;
    EXPECT_EQ(lines, 3u) << log;  // the offer, the download, the installation
  }
}

// A signed package whose archive does not extract, or lacks the program, leaves the previous
// installation as it was, and that one starts again.
TEST_F(Update, FailedExtractionKeepsThePreviousInstallation) {
  fs::path src = root_ / "pkgsrc";
  fs::create_directories(src);
  std::ofstream(src / "other-file") << "v2";
  // The first archive fails to unpack; the second unpacks but holds just other-file, so the
  // program is missing from the result.
  const std::string archives[] = {std::string("not a gzip archive"), make_archive(src)};
  for (const std::string& archive : archives) {
    fs::path install = root_ / "install";
    // Each round starts from an empty folder: a "starts" file from the first round would satisfy
    // the wait of the second at once.
    fs::remove_all(install);
    fs::create_directories(install);
    fs::path program = install / "tarnhollow-app";
    write_program(program, "old");
    std::ofstream(install / "old-file") << "v1";

    std::string body = package("0.8.0", archive);
    publish("0.8.0", sha256_hex(body), sign(body), body);
    ASSERT_TRUE(up::download_update(config_, kTestKey));
    auto applied = up::apply_pending_update_for(program, kTestKey);
    ASSERT_TRUE(applied) << applied.error().chain();
    // True here too: the failed exchange is not reported to this caller, so the checks below look
    // for it on disk.
    EXPECT_TRUE(*applied);
    EXPECT_EQ(wait_for_start(install / "starts"), "old\n");
    EXPECT_EQ(slurp(install / "old-file"), "v1");
    // The second archive does unpack this file, so it would be here if a part of the new content
    // had been kept.
    EXPECT_FALSE(fs::exists(install / "other-file"));
    EXPECT_FALSE(fs::exists(root_ / "install.update-new"));
    EXPECT_FALSE(fs::exists(root_ / "install.update-old"));
  }
}

// The announcement is not signed: a genuine older package announced as a newer version, or
// a package of another platform, is refused both when downloaded and when applied.
TEST_F(Update, SignedHeaderRefusesAnotherVersionOrPlatform) {
  struct Case {
    std::string body, announced, message;
  };
  // Digest and signature are right in each case, so only the signed header can cause the refusal.
  // The first package really is 0.1.0 although 99.0.0 is announced, which would otherwise install
  // an older program as an update.
  const Case cases[] = {
      {package("0.1.0"), "99.0.0", "atualização recusada: pacote da versão 0.1.0, não da 99.0.0"},
      {package("0.8.0", "archive", "windows-x64"), "0.8.0",
       "atualização recusada: pacote da plataforma windows-x64, não linux-x64"},
      {"signed bytes without a header", "0.8.0",
       "atualização recusada: pacote em formato inválido: cabeçalho ausente"},
  };
  fs::path install = root_ / "install";
  fs::create_directories(install);
  fs::path program = install / "tarnhollow-app";
  write_program(program, "old");
  const fs::path pkg = data_ / "updates" / "tarnhollow-linux-x64.pkg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Starts each case without the package and the record that the previous one wrote by hand.
    fs::remove_all(data_);
    publish(c.announced, sha256_hex(c.body), sign(c.body), c.body);
    auto downloaded = up::download_update(config_, kTestKey);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().chain(), c.message);
    EXPECT_FALSE(fs::exists(pkg));
    EXPECT_FALSE(fs::exists(data_ / "update-pending.json"));

    // The same package and its genuine signature, recorded as pending under the announced
    // version, never reach the installer.
    fs::create_directories(data_ / "updates");
    // The refused download left nothing behind, so the files are written here directly. This goes
    // round the download's checks and leaves the decision to the ones made when applying.
    ASSERT_TRUE(th::atomic_file::write(pkg, c.body));
    ASSERT_TRUE(th::atomic_file::write(pkg.string() + ".sig", sign(c.body)));
    ASSERT_TRUE(th::atomic_file::write(data_ / "update-pending.json",
                                       "{\"platform\":\"linux-x64\",\"path\":\"" + pkg.string() +
                                           "\",\"version\":\"" + c.announced + "\"}"));
    auto applied = up::apply_pending_update_for(program, kTestKey);
    ASSERT_FALSE(applied);
    // The same message as for the download: both steps apply the same rule to the header.
    EXPECT_EQ(applied.error().chain(), c.message);
    EXPECT_TRUE(fs::exists(data_ / "update-pending.json"));
    EXPECT_FALSE(fs::exists(data_ / "updates" / "tarnhollow-linux-x64.tar.gz"));
  }
  EXPECT_FALSE(fs::exists(install / "starts"));
}

TEST_F(Update, PendingRecordsThatAreRefused) {
  fs::create_directories(data_ / "updates");
  fs::path program = root_ / "tarnhollow-app";
  struct Case {
    std::string content;
    // `error` says whether the call fails, `kept` whether the record is still there afterwards. A
    // record that is merely of no use is removed quietly; one that is refused is kept and
    // reported.
    bool error;
    bool kept;
  };
  const std::string pkg = (data_ / "updates" / "tarnhollow-linux-x64.pkg").string();
  // 0.7.2 and v0.7.1 are not newer than this build, "banana" is no version and windows-x64 is
  // another platform, so these records are dropped. Those naming 0.7.3 for linux-x64 go on to the
  // checks of the path and the signature.
  const Case cases[] = {
      {"{\"platform\":\"linux-x64\",\"path\":\"" + pkg + "\",\"version\":\"0.7.2\"}", false, false},
      {"{\"platform\":\"linux-x64\",\"path\":\"" + pkg + "\",\"version\":\"v0.7.1\"}", false,
       false},
      {"{\"platform\":\"linux-x64\",\"path\":\"" + pkg + "\",\"version\":\"banana\"}", false,
       false},
      {"{\"platform\":\"windows-x64\",\"path\":\"" + pkg + "\",\"version\":\"0.7.3\"}", false,
       false},
      {"not json", true, true},
      {"{\"platform\":\"linux-x64\",\"version\":\"0.7.3\"}", true, true},
      // A package that is not the downloaded one, or has no valid signature, never runs.
      {"{\"platform\":\"linux-x64\",\"path\":\"/bin/sh\",\"version\":\"0.7.3\"}", true, true},
      {"{\"platform\":\"linux-x64\",\"path\":\"" + pkg + "\",\"version\":\"0.7.3\"}", true, true},
  };
  // The signature is genuine but made over other text, so the last case gets as far as
  // verification and fails there.
  std::ofstream(pkg) << "unsigned";
  std::ofstream(pkg + ".sig") << sign("something else");
  for (const auto& c : cases) {
    ASSERT_TRUE(th::atomic_file::write(data_ / "update-pending.json", c.content));
    auto r = up::apply_pending_update_for(program, kTestKey);
    EXPECT_EQ(!r, c.error) << c.content;
    // A call that succeeds must still answer false, because none of these records leads to an
    // installation.
    if (r) {
      EXPECT_FALSE(*r);
    }
    EXPECT_EQ(fs::exists(data_ / "update-pending.json"), c.kept) << c.content;
  }
  ASSERT_TRUE(th::atomic_file::write(data_ / "update-pending.json", "not json"));
  auto invalid = up::apply_pending_update_for(program, kTestKey);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "update-pending.json inválido");
  // With no record at all the answer is a plain false: having nothing to install is the normal
  // state, not a failure.
  fs::remove(data_ / "update-pending.json");
  auto none = up::apply_pending_update_for(program, kTestKey);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}
