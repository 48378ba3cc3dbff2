/*
 * Checks when a dropped remote session is reconnected and when it ends, first in the policy alone
 * and then in the coroutine that drives it. The policy is a state machine without a clock of its
 * own: callers act on the step it returns and report back with the time, so simulate() can play
 * minutes of waiting at once. A drop leads to a backoff, a reissued token and a new connect, until
 * a stop carries the final text and flags. The driver tests script the same dependencies as
 * callbacks, run an io_context until it has no work left, and then read the posted events.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <future>
#include <mutex>

#include "session-rdp/session/supervisor.hpp"

namespace sr = tarnhollow::session_rdp;
namespace sv = tarnhollow::session_rdp::supervise;
namespace asio = boost::asio;
using std::chrono::seconds;
using tarnhollow::Error;
using tarnhollow::Result;
using tarnhollow::SecretString;

namespace {

// With the default length of 0 a drop counts as a short session, so it continues the current run
// of attempts instead of starting a new one.
sr::SessionEnd dropped(std::string reason, uint64_t lasted = 0) {
  return sr::session_end::Dropped{std::move(reason), {lasted, 0}};
}

// With credential false the optional stays empty, which the policy must treat like a refused
// reissue even though the token itself is there.
sr::ReissuedToken token(std::string address = "wss://gw.example/r", bool credential = true) {
  sr::ReissuedToken t;
  t.token = SecretString("fresh-token");
  t.proxy_address = std::move(address);
  if (credential) t.credential = sr::Credential{"ana", "CORP", SecretString("pw2")};
  return t;
}

Result<sr::ReissuedToken> refused(std::string text) {
  return tarnhollow::fail(Error(std::move(text)));
}

// One run of the policy in virtual time: attempts end as scripted and last as long as their
// `lasted`, waits take exactly their length, reissues answer as scripted (a good token when the
// script is used up).
struct Scenario {
  // The table fills these fields by position, so their order matters. The trailing flags may be
  // left out of a row and then describe an unclean end that is reported and asks for no
  // credential.
  const char* name;
  std::vector<sr::SessionEnd> ends;
  std::vector<Result<sr::ReissuedToken>> reissues = {};
  bool saved_credential = true;
  // Expected: (attempt, wait in seconds) of every backoff, then the end.
  std::vector<std::pair<uint32_t, int>> backoffs;
  std::string text;
  bool clean = false;
  bool credential_required = false;
  bool report = true;
};

struct Run {
  std::vector<std::pair<uint32_t, int>> backoffs;
  sv::Stop stop;
  int connects = 0;
};

// Plays the supervisor's part: carries out each step, moves the virtual clock by what that step
// would have taken, and feeds the outcome back until the policy says stop. A script that is too
// short or an unexpected step fails the test and returns what was gathered so far.
Run simulate(const Scenario& sc) {
  sr::ReconnectPolicy policy;
  sr::ConnectionParams params;
  auto now = sv::Clock::time_point{} + seconds(1000);
  size_t next_end = 0, next_reissue = 0;
  Run run;
  sr::SupervisorStep step = policy.start();
  // Bounds a policy that never stops. The longest row needs 17 steps: six connects, five backoffs,
  // five reissues and the stop.
  for (int guard = 0; guard < 100; ++guard) {
    if (auto* c = std::get_if<sv::Connect>(&step)) {
      // Compared before the counter goes up, so the flag must be true on the first connect and
      // false on each later one.
      EXPECT_EQ(c->first_connection, run.connects == 0) << sc.name;
      ++run.connects;
      if (next_end >= sc.ends.size()) {
        ADD_FAILURE() << sc.name << ": more attempts than scripted";
        return run;
      }
      const auto& end = sc.ends[next_end++];
      // The clock moves before the policy is told, so now is the moment of the drop and the
      // backoff's end can be checked against it. Other kinds of end carry no length here and take
      // no time.
      if (auto* d = std::get_if<sr::session_end::Dropped>(&end)) now += seconds(d->lasted.seconds);
      step = policy.on_session_end(end, sc.saved_credential, now);
    } else if (auto* b = std::get_if<sv::Backoff>(&step)) {
      run.backoffs.emplace_back(b->attempt, int(b->wait.count()));
      EXPECT_EQ(b->until, now + b->wait) << sc.name;
      // Not yet at the end of the wait: it goes on.
      EXPECT_TRUE(std::holds_alternative<sv::KeepWaiting>(policy.on_time(b->until - seconds(1))));
      // Lands exactly on the end of the wait, which must already count as over: one second earlier
      // the policy still kept waiting.
      now = b->until;
      step = policy.on_time(now);
    } else if (std::holds_alternative<sv::Reissue>(step)) {
      // The conditional yields a copy, so moving r into the policy leaves the const scenario
      // intact.
      auto r = next_reissue < sc.reissues.size() ? sc.reissues[next_reissue++]
                                                 : Result<sr::ReissuedToken>(token());
      // A good answer should lead to the next connect. A failed one counts as a failed attempt and
      // gives the next backoff, or the stop once the attempts are used up.
      step = policy.on_reissue(std::move(r), params, sc.saved_credential, now);
    } else if (auto* s = std::get_if<sv::Stop>(&step)) {
      run.stop = *s;
      return run;
    } else {
      ADD_FAILURE() << sc.name << ": unexpected step";
      return run;
    }
  }
  ADD_FAILURE() << sc.name << ": no end";
  return run;
}

TEST(ReconnectPolicy, ScenarioTable) {
  const std::string exhausted = "reconexão esgotada; última queda: ";
  // The wait doubles from one second, so five attempts spend 31 seconds waiting in all.
  const std::vector<std::pair<uint32_t, int>> five = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}};
  // The window's title counts the attempts against this number: the last one must reach it.
  EXPECT_EQ(five.back().first, sr::RECONNECT_ATTEMPTS);
  // In the 90-second row, a and b give attempts 1 and 2, c lasted long enough to make its own drop
  // attempt 1 again, and e follows as attempt 2. In the refused row the drop gives attempt 1, r1
  // to r4 give 2 to 5, and the fifth refusal ends it, so the final text names that refusal and not
  // the drop. The row without a credential lasted 500 seconds to show that a long session does not
  // help there.
  const Scenario table[] = {
      {"five failures in a row, then the sixth ends it",
       {dropped("d0"), dropped("d1"), dropped("d2"), dropped("d3"), dropped("d4"), dropped("d5")},
       {},
       true,
       five,
       exhausted + "d5"},
      {"a 90-second session starts the count afresh",
       {dropped("a"), dropped("b"), dropped("c", 90), dropped("e"), sr::session_end::Closed{}},
       {},
       true,
       {{1, 1}, {2, 2}, {1, 1}, {2, 2}},
       "a pessoa pediu o fim",
       true},
      {"a 59-second reconnection does not",
       {dropped("a"), dropped("b", 59), sr::session_end::Closed{}},
       {},
       true,
       {{1, 1}, {2, 2}},
       "a pessoa pediu o fim",
       true},
      {"exactly 60 seconds does",
       {dropped("a"), dropped("b", 60), sr::session_end::Closed{}},
       {},
       true,
       {{1, 1}, {1, 1}},
       "a pessoa pediu o fim",
       true},
      {"refused reissues use up the attempts",
       {dropped("first")},
       {refused("r1"), refused("r2"), refused("r3"), refused("r4"), refused("401 refused")},
       true,
       five,
       exhausted + "reconexão: token novo não emitido: 401 refused"},
      {"a token without its credential is a failed reissue",
       {dropped("first")},
       {token("wss://gw", false), token("wss://gw", false), token("wss://gw", false),
        token("wss://gw", false), token("wss://gw", false)},
       true,
       five,
       exhausted + "reconexão: token novo não emitido: a api não entregou a credencial guardada"},
      {"a drop without a saved credential never reconnects",
       {dropped("gone", 500)},
       {},
       false,
       {},
       "queda sem credencial guardada: gone",
       false,
       true},
      {"the server's end is never retried",
       {dropped("x"),
        sr::session_end::Ended{"o servidor encerrou: user initiated disconnect", true}},
       {},
       true,
       {{1, 1}},
       "o servidor encerrou: user initiated disconnect",
       true},
      {"an end whose socket did not close is not clean",
       {sr::session_end::Ended{"fim", false}},
       {},
       true,
       {},
       "fim",
       false},
      {"an outcome already reported ends silently",
       {dropped("x"), sr::session_end::Reported{}},
       {},
       true,
       {{1, 1}},
       "",
       false,
       false,
       false},
  };
  for (const auto& sc : table) {
    auto run = simulate(sc);
    EXPECT_EQ(run.backoffs, sc.backoffs) << sc.name;
    EXPECT_EQ(run.stop.text, sc.text) << sc.name;
    EXPECT_EQ(run.stop.clean, sc.clean) << sc.name;
    EXPECT_EQ(run.stop.credential_required, sc.credential_required) << sc.name;
    EXPECT_EQ(run.stop.report, sc.report) << sc.name;
  }
}

TEST(ReconnectPolicy, CommandsDuringTheWait) {
  sr::ReconnectPolicy policy;
  auto t0 = sv::Clock::time_point{} + seconds(50);
  (void)policy.start();
  // Uses up attempts 1 to 4, with waits of 1, 2, 4 and 8 seconds. Each drop is reported at the
  // same t0, so the fifth wait must end at t0 plus 16 whatever times were passed in between.
  for (int i = 0; i < 4; ++i) {
    auto b = std::get<sv::Backoff>(policy.on_session_end(dropped("d"), true, t0));
    (void)policy.on_time(b.until);
  }
  // The fifth attempt waits 16 s; a resize at 5 s is dropped and the end stays where it was.
  auto b = std::get<sv::Backoff>(policy.on_session_end(dropped("d"), true, t0));
  ASSERT_EQ(b.wait, seconds(16));
  auto keep = policy.on_command(sr::command::Resize{800, 600, 100});
  ASSERT_TRUE(std::holds_alternative<sv::KeepWaiting>(keep));
  // The end is an absolute time, so a caller that starts its timer again after a dropped command
  // does not lengthen the wait.
  EXPECT_EQ(std::get<sv::KeepWaiting>(keep).until, t0 + seconds(16));
  EXPECT_TRUE(std::holds_alternative<sv::KeepWaiting>(policy.on_time(t0 + seconds(15))));
  // A close ends it at once, clean, with no reissue.
  auto stop = policy.on_command(sr::command::Close{});
  ASSERT_TRUE(std::holds_alternative<sv::Stop>(stop));
  EXPECT_EQ(std::get<sv::Stop>(stop).text, "a pessoa pediu o fim durante a reconexão");
  EXPECT_TRUE(std::get<sv::Stop>(stop).clean);
}

TEST(ReconnectPolicy, ReissuedTokenReplacesOnlyTheConnectionFields) {
  sr::ReconnectPolicy policy;
  sr::ConnectionParams params;
  params.proxy_address = "wss://old";
  params.token = SecretString("old-token");
  params.alternate_shell = "shell.exe";
  params.printing = true;
  (void)policy.start();
  (void)policy.on_session_end(dropped("d"), true, {});
  // The policy writes the new address, token and credential into params itself, so the connect
  // step that follows needs no data of its own beyond the flag.
  auto next = policy.on_reissue(token("wss://new"), params, true, {});
  ASSERT_TRUE(std::holds_alternative<sv::Connect>(next));
  EXPECT_FALSE(std::get<sv::Connect>(next).first_connection);
  EXPECT_EQ(params.proxy_address, "wss://new");
  EXPECT_EQ(params.token.view(), "fresh-token");
  EXPECT_EQ(params.credential.username, "ana");
  EXPECT_EQ(params.credential.password.view(), "pw2");
  // The reissued token sets neither of these two, so they must survive from the original start.
  EXPECT_EQ(params.alternate_shell, "shell.exe");
  EXPECT_TRUE(params.printing);
}

// The driver on a real runtime, in the cases that need no waiting.
struct Recorder : sr::EventProxy {
  // Guards events inside post(). The tests read the list without it, but only after io.run() has
  // returned.
  std::mutex lock;
  std::vector<sr::UserEvent> events;
  bool post(sr::UserEvent e) override {
    std::lock_guard g(lock);
    events.push_back(std::move(e));
    return true;
  }
};

TEST(SuperviseSession, CloseDuringTheWaitAndNoCredential) {
  for (bool credential : {true, false}) {
    asio::io_context io;
    auto [sender, receiver] = sr::CommandQueue::create();
    auto proxy = std::make_shared<Recorder>();
    sr::ConnectionParams params;
    int connects = 0, replies = 0, reissues = 0;
    sr::SupervisorDeps deps;
    // The commands are queued while this attempt runs and it leaves its receiver unread, so they
    // are already there when the wait begins. The resize goes first to show that it does not end
    // the wait, while the close behind it does.
    deps.connect = [&](bool, sr::CommandReceiver&) -> asio::awaitable<sr::SessionEnd> {
      ++connects;
      // The window closes while the supervisor waits for its first backoff.
      sender.send(sr::command::Resize{1, 2, 100});
      sender.send(sr::command::Close{});
      co_return dropped("link lost");
    };
    deps.has_saved_credential = [&] { return credential; };
    deps.reissue = [&]() -> Result<sr::ReissuedToken> {
      ++reissues;
      return token();
    };
    deps.reply_credential_required = [&] { ++replies; };
    // The detached completion discards an exception from the coroutine, so this flag is what shows
    // that the supervisor returned normally.
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await sr::supervise_session(params, proxy, std::move(receiver), deps);
          done = true;
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(done);
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(reissues, 0);
    // The receiver is gone with the supervisor: later sends fail.
    EXPECT_FALSE(sender.send(sr::command::Close{}));
    ASSERT_FALSE(proxy->events.empty());
    auto* ended = std::get_if<sr::event::SessionEnded>(&proxy->events.back());
    ASSERT_TRUE(ended);
    // With a credential the drop announces attempt 1 and the close then ends it cleanly. Without
    // one there is no attempt to announce: the credential reply is sent once and the end is not
    // clean.
    if (credential) {
      ASSERT_EQ(proxy->events.size(), 2u);
      EXPECT_EQ(std::get<sr::event::Reconnecting>(proxy->events[0]).attempt, 1u);
      EXPECT_TRUE(ended->clean);
      EXPECT_EQ(replies, 0);
    } else {
      EXPECT_EQ(proxy->events.size(), 1u);
      EXPECT_FALSE(ended->clean);
      EXPECT_EQ(replies, 1);
    }
  }
}

TEST(SuperviseSession, ReconnectsWithTheReissuedToken) {
  asio::io_context io;
  auto [sender, receiver] = sr::CommandQueue::create();
  auto proxy = std::make_shared<Recorder>();
  sr::ConnectionParams params;
  params.proxy_address = "wss://old";
  std::vector<std::string> addresses;
  sr::SupervisorDeps deps;
  deps.connect = [&](bool first, sr::CommandReceiver&) -> asio::awaitable<sr::SessionEnd> {
    // Reads params at the time of each call, so the second entry shows that the reissued address
    // reached the caller's own object before the new connect. That object must therefore outlive
    // the run.
    addresses.push_back(params.proxy_address + (first ? " first" : ""));
    if (addresses.size() == 1) co_return dropped("gateway dropped");
    co_return sr::session_end::Closed{};
  };
  deps.has_saved_credential = [] { return true; };
  deps.reissue = [] { return Result<sr::ReissuedToken>(token("wss://new")); };
  asio::co_spawn(io, sr::supervise_session(params, proxy, std::move(receiver), deps),
                 asio::detached);
  io.run();
  EXPECT_EQ(addresses, (std::vector<std::string>{"wss://old first", "wss://new"}));
  ASSERT_EQ(proxy->events.size(), 2u);
  EXPECT_TRUE(std::get<sr::event::SessionEnded>(proxy->events[1]).clean);
}

}  // namespace

namespace {

// The window closes while the token is being reissued: the supervisor stops at once, clean,
// without waiting for a reissue that hangs; the late result is dropped.
TEST(SuperviseSession, CloseDuringTheReissueDoesNotWaitForIt) {
  asio::io_context io;
  auto [sender, receiver] = sr::CommandQueue::create();
  auto proxy = std::make_shared<Recorder>();
  sr::ConnectionParams params;
  params.proxy_address = "wss://old";
  auto gate = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  int connects = 0;
  sr::SupervisorDeps deps;
  deps.connect = [&](bool, sr::CommandReceiver&) -> asio::awaitable<sr::SessionEnd> {
    ++connects;
    co_return dropped("link lost");
  };
  deps.has_saved_credential = [] { return true; };
  auto* window = &sender;
  // This call may still be blocked when the supervisor has stopped, so it shares ownership of both
  // promises. The close is sent from inside it, which places the command after the wait and before
  // the answer.
  deps.reissue = [window, gate, finished]() -> Result<sr::ReissuedToken> {
    window->send(sr::command::Close{});
    // The gate opens only after io.run() returns. The time limit keeps a supervisor that does wait
    // for the answer from hanging the test for good.
    gate->get_future().wait_for(std::chrono::seconds(30));
    finished->set_value();
    return token("wss://late");
  };
  asio::co_spawn(io, sr::supervise_session(params, proxy, std::move(receiver), deps),
                 asio::detached);
  io.run();
  gate->set_value();
  // Waits until the reissue is past its use of the test's objects, so that they are not destroyed
  // under it.
  EXPECT_EQ(finished->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(connects, 1);
  // The late token carries another address, so the old one here shows that its result was not
  // applied.
  EXPECT_EQ(params.proxy_address, "wss://old");
  ASSERT_EQ(proxy->events.size(), 2u);
  EXPECT_EQ(std::get<sr::event::Reconnecting>(proxy->events[0]).attempt, 1u);
  EXPECT_TRUE(std::get<sr::event::SessionEnded>(proxy->events[1]).clean);
}

}  // namespace
