/*
 * Exercises SingleInstance::start, which either makes the caller the instance or hands its
 * arguments and working directory to the one already running. The hand-over travels over a Unix
 * socket next to a lock file in a private folder. FakeHolder stands in for a running instance by
 * taking the flock and listening on instance.sock itself, so tests can make it silent, hang up or
 * vanish. Hand-overs reach the fixture's recorder on the Runtime's worker threads and are
 * collected under a mutex, and wait_for blocks until enough have arrived. Raw senders probe the
 * size limit from outside; the last tests cover the folder's path and the encode and decode pair.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace zentrova::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the part of another instance: holds the lock and, if asked, listens.
class FakeHolder {
 public:
  // The lock is taken exclusive and non-blocking, so any start in the same folder finds it held;
  // the folder is made owner-only first, like the ones start leaves behind.
  explicit FakeHolder(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    lock_.reset(::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
  }
  // Binds at the path start connects to and queues up to 4 callers without ever accepting one
  // unless asked.
  void listen() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder_ / "instance.sock").c_str());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_.get(), 4), 0);
  }
  UniqueFd accept() { return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  // A zero timeout makes poll report only a connection already queued, without waiting.
  bool has_caller() {
    pollfd p{listener_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Closing the listener drops any queued callers, and removing the path stops new ones from
  // connecting.
  void stop_listening() {
    listener_.reset();
    ::unlink((folder_ / "instance.sock").c_str());
  }
  // Closing the descriptor releases the flock, as the end of a process would.
  void release_lock() { lock_.reset(); }

 private:
  fs::path folder_;
  UniqueFd lock_, listener_;
};

// A later launch's hand-over, made on its own thread.
std::future<Result<std::unique_ptr<SingleInstance>>> launch_async(const fs::path& folder, Runtime& runtime,
                                                                   std::chrono::milliseconds patience) {
  // folder and runtime are captured by reference, so both must outlive the future; a future from
  // std::async also blocks in its destructor until the launch returns.
  return std::async(std::launch::async, [&folder, &runtime, patience] {
    // The launch's own handler ignores hand-overs; patience bounds how long it waits for the
    // running instance to answer.
    return SingleInstance::start(folder, {{"x"}, "/"}, runtime, [](Handover) {}, patience);
  });
}

// Sends raw bytes as a hand-over and waits for the instance to end the
// connection; false when nothing listens.
bool send_raw(const fs::path& folder, std::string_view bytes) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (folder / "instance.sock").c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    auto n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // the instance hung up
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_WR);
  char c;
  while (::recv(fd.get(), &c, 1, 0) > 0) {
  }
  return true;
}

// A minimal valid hand-over, used to show that something listens and still takes hand-overs.
bool poke(const fs::path& folder) { return send_raw(folder, encode_handover({{"poke"}, "/"})); }

// CPU time of the whole process across all its threads, so a worker spinning in the accept loop
// shows up.
std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zentrova-instance-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    folder_ = root_ / "app";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The handler checks that it runs on a worker, then stores the hand-over and wakes wait_for; the
  // lock keeps received_ consistent with the test thread that reads it.
  HandoverHandler recorder() {
    return [this](Handover h) {
      EXPECT_TRUE(runtime_.on_worker_thread()) << "hand-overs arrive on the run time's workers";
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(h));
      cv_.notify_all();
    };
  }
  // Waits at most 5 s; false means fewer than count hand-overs arrived.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return received_.size() >= count; });
  }

  fs::path root_, folder_;
  Runtime runtime_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Handover> received_;
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsOverItsArgumentsAndWorkingDirectory) {
  // The result is engaged whenever start succeeds, but it holds a non-null instance only for the
  // launch that becomes the instance.
  auto first = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);

  // Two later launches, each expected to hand over and come back with a null instance; the
  // recorder must see both.
  for (int i = 0; i < 2; ++i) {
    auto second = SingleInstance::start(folder_, {{"zentrova-desktop://app/x", "ünï"}, "/home/u"}, runtime_,
                                        [](Handover) { ADD_FAILURE() << "the second launch got a hand-over"; });
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(*second) << "a second launch must not become an instance";
  }
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(received_[0].args, (std::vector<std::string>{"zentrova-desktop://app/x", "ünï"}));
  EXPECT_EQ(received_[0].cwd, "/home/u");
  // Only the owner's read, write and execute bits may remain on the folder start created.
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SingleInstanceTest, FilesLeftByACrashDoNotBlockTheNextStart) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::owner_all);
  // Regular files at the lock and socket names, as a crash could leave them; start must get past
  // both and become the instance.
  std::ofstream(folder_ / "instance.lock") << "stale";
  std::ofstream(folder_ / "instance.sock") << "stale";
  auto first = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
}

TEST_F(SingleInstanceTest, TheLockIsFreeAgainOnceTheInstanceEnds) {
  {
    auto first = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
    ASSERT_TRUE(first && *first);
  }
  auto next = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(*next);
}

TEST_F(SingleInstanceTest, AFolderThatIsALinkIsRefused) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", folder_);
  auto r = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  // A folder that is a link gives an error, not a start through the link.
  EXPECT_FALSE(r);
}

TEST_F(SingleInstanceTest, AnOpenFolderIsMadePrivate) {
  fs::create_directories(folder_);
  // A folder open to everyone is narrowed to owner-only rather than refused.
  fs::permissions(folder_, fs::perms::all);
  auto r = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Used to wait for ever on an instance that accepts no connection (stopped,
// busy, out of file descriptors).
TEST_F(SingleInstanceTest, AHandOverThatIsNotAnsweredEndsWithAClearError) {
  FakeHolder holder(folder_);
  holder.listen();  // queues connections but never takes one
  auto launch = launch_async(folder_, runtime_, 300ms);
  // 30 s is far beyond the 300 ms patience, so a ready future here shows the time-out worked.
  bool ended = launch.wait_for(30s) == std::future_status::ready;
  holder.stop_listening();  // lets a hanging launch go
  ASSERT_TRUE(ended) << "the hand-over waited past its time-out";
  auto r = launch.get();
  ASSERT_FALSE(r);
  // The message gives the patience in seconds, so 300 ms appears as 0.3 s.
  EXPECT_NE(r.error().message.find("the running instance did not answer within 0.3 s"), std::string::npos)
      << r.error().message;
}

// A hand-over whose wire form is `bytes` long.
Handover handover_of_size(std::size_t bytes) {
  // The encoded size of a hand-over with one empty argument is subtracted, and that argument is
  // filled with 'l' so the wire form comes out exactly bytes long. Each 'l' is taken to add one
  // byte, which the callers assert. bytes must be at least the empty encoding's size.
  Handover h{{""}, "/"};
  h.args[0].assign(bytes - encode_handover(h).size(), 'l');
  return h;
}

// Used to wait the whole patience and then blame a stopped or busy instance,
// which drops a hand-over over the limit unread.
TEST_F(SingleInstanceTest, AHandOverOverTheLimitIsRefusedAtOnceByTheLaunch) {
  FakeHolder holder(folder_);
  holder.listen();  // never answers: waiting on it shows as the wrong error
  // One byte over max_handover_bytes.
  auto too_long = handover_of_size(max_handover_bytes + 1);
  ASSERT_EQ(encode_handover(too_long).size(), max_handover_bytes + 1);
  auto r = SingleInstance::start(folder_, too_long, runtime_, [](Handover) {}, 300ms);
  // No queued connection means the launch refused before connecting, rather than waiting out its
  // patience.
  EXPECT_FALSE(holder.has_caller()) << "the launch tried the instance";
  holder.stop_listening();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the links are too long to hand over");
}

// Anything of the user's can reach the socket, not only a launch that keeps
// the limit itself.
TEST_F(SingleInstanceTest, AHandOverOverTheLimitIsDroppedByTheRunningInstance) {
  auto first = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(first && *first);
  auto too_long = encode_handover(handover_of_size(max_handover_bytes + 1));
  ASSERT_EQ(too_long.size(), max_handover_bytes + 1);
  // send_raw only needs the connection to end; the proof that the oversized hand-over was dropped
  // is that the poke after it is the first one recorded.
  ASSERT_TRUE(send_raw(folder_, too_long));
  ASSERT_TRUE(poke(folder_));
  ASSERT_TRUE(wait_for(1)) << "the instance stopped taking hand-overs";
  EXPECT_EQ(received_[0].args, std::vector<std::string>{"poke"}) << "the hand-over over the limit was taken";
}

TEST_F(SingleInstanceTest, AHandOverAtTheLimitArrivesWhole) {
  auto first = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(first && *first);
  auto at_limit = handover_of_size(max_handover_bytes);
  // A hand-over of exactly max_handover_bytes must still pass, and arrive with every byte.
  auto second = SingleInstance::start(folder_, at_limit, runtime_, [](Handover) {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(*second);
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(received_[0].args, at_limit.args);
}

TEST_F(SingleInstanceTest, TheFirstLaunchMayHaveLinksOfAnyLength) {
  // A launch that becomes the instance hands nothing over, so the limit does not apply to it.
  auto first = SingleInstance::start(folder_, handover_of_size(2 * max_handover_bytes), runtime_, recorder());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
}

// Used to report the hand-over as done (or give up with "cannot reach the
// running instance") while the lock holder was ending, so nothing opened.
TEST_F(SingleInstanceTest, AnInstanceThatEndsDuringTheHandOverLeavesTheLaunchToBecomeIt) {
  FakeHolder holder(folder_);
  holder.listen();
  auto launch = launch_async(folder_, runtime_, 20s);
  {
    // The holder accepts once and closes the connection unread, then stops listening and frees the
    // lock; the launch must then take the lock itself.
    auto conn = holder.accept();  // the launch is trying; the holder ends unread
    ASSERT_TRUE(conn);
  }
  holder.stop_listening();
  holder.release_lock();
  ASSERT_EQ(launch.wait_for(30s), std::future_status::ready);
  auto r = launch.get();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r) << "the launch handed over to an instance that was gone";
  // A poke that connects shows the new instance listens at the same path.
  EXPECT_TRUE(poke(folder_)) << "the new instance listens";
}

// Used to spin at full speed on accept while out of file descriptors.
TEST_F(SingleInstanceTest, OutOfFileDescriptorsTheListenerBacksOffAndRecovers) {
  auto first = SingleInstance::start(folder_, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(first && *first);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (folder_ / "instance.sock").c_str());
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto bytes = encode_handover({{"late"}, "/"});

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The soft limit is set 64 above the client's descriptor, so only a few fillers are needed to
  // use up every free number.
  low.rlim_cur = static_cast<rlim_t>(client.get()) + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> fillers;
  // dup is repeated until it fails, taking every descriptor left under the limit; connect and send
  // on the existing client need none, but the instance's accept has none to get.
  for (UniqueFd fd(::dup(0)); fd; fd = UniqueFd(::dup(0))) fillers.push_back(std::move(fd));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::shutdown(client.get(), SHUT_WR);

  auto cpu_before = process_cpu_time();
  auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);  // the listener meets EMFILE meanwhile
  auto cpu = process_cpu_time() - cpu_before;
  auto wall = std::chrono::steady_clock::now() - wall_before;
  fillers.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // Over the 1 s sleep the process should use less than a fifth of the wall time in CPU; retrying
  // accept at full speed would keep a core close to fully busy.
  EXPECT_LT(cpu, wall / 5) << "the accept loop spins";
  // Once the fillers are closed and the limit restored, the queued hand-over must still be
  // accepted and delivered.
  ASSERT_TRUE(wait_for(1)) << "the queued hand-over was lost";
  EXPECT_EQ(received_[0].args, std::vector<std::string>{"late"});
}

// Used to crash in the accept loop (and race under ThreadSanitizer): the
// acceptor was closed from another thread than the one accepting on it.
TEST_F(SingleInstanceTest, DestroyingTheInstanceWhileHandOversArriveIsSafe) {
  // Twenty rounds make a race between destruction and arriving hand-overs likely to show up.
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> destroyed = false, stop = false;
    std::atomic<int> calls = 0;
    // The handler fails if it runs after destroyed is set, and that flag is set only once
    // destruction has returned.
    auto instance = SingleInstance::start(folder_, {{}, "/"}, runtime_, [&](Handover) {
      EXPECT_FALSE(destroyed) << "a hand-over arrived after the instance was destroyed";
      ++calls;
    });
    ASSERT_TRUE(instance && *instance);
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i)
      senders.emplace_back([&] {
        while (!stop) poke(folder_);
      });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GT(calls, 0);
    // reset destroys the instance while three senders keep connecting; the handler must not run
    // again after this call returns.
    instance->reset();
    destroyed = true;
    stop = true;
    for (auto& t : senders) t.join();
  }
}

// With XDG_RUNTIME_DIR unset, the folder goes under XDG_CACHE_HOME, or under HOME/.cache when that
// variable is unset or relative, as identifier/instance. With XDG_RUNTIME_DIR set, the folder is
// the identifier directly under it.
TEST(InstanceFolder, WithoutARuntimeFolderItIsPrivateUnderTheUsersCache) {
  struct Case {
    const char* cache;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/c/cache", "/h", "/c/cache/com.x/instance"},
      {nullptr, "/h", "/h/.cache/com.x/instance"},
      {"relative", "/h", "/h/.cache/com.x/instance"},
  };
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
  };
  // The three variables are process-wide, so they are saved first and restored after the cases.
  auto runtime = saved("XDG_RUNTIME_DIR"), cache = saved("XDG_CACHE_HOME"), home = saved("HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
  for (const auto& c : cases) {
    c.cache ? ::setenv("XDG_CACHE_HOME", c.cache, 1) : ::unsetenv("XDG_CACHE_HOME");
    ::setenv("HOME", c.home, 1);
    // Used to be /tmp/com.x-<uid>, which another user could create first.
    EXPECT_EQ(instance_folder("com.x"), fs::path(c.expected));
  }
  restore("XDG_RUNTIME_DIR", runtime);
  restore("XDG_CACHE_HOME", cache);
  restore("HOME", home);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(instance_folder("com.x"), fs::path("/run/user/7/com.x"));
  restore("XDG_RUNTIME_DIR", runtime);
}

TEST_F(SingleInstanceTest, MissingParentsOfTheFolderAreCreatedPrivate) {
  auto folder = root_ / "cache" / "com.x" / "instance";
  auto r = SingleInstance::start(folder, {{}, "/"}, runtime_, recorder());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  // Every level start created, not only the last one, must be owner-only.
  for (const auto& f : {root_ / "cache", root_ / "cache" / "com.x", folder})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_all) << f;
}

TEST(Handover, RoundTripsAndRejectsAnythingElse) {
  // An empty argument and a working directory containing a space must survive the round trip
  // unchanged.
  Handover h{{"a", "", "zentrova-desktop://open?to=/app"}, "/w d"};
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, h.cwd);
  // Each junk text must fail to decode: empty, cut-off JSON, an array, args that is not an array,
  // a non-string argument, and either member missing.
  for (const char* junk : {"", "{", "[]", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                           R"({"args":[]})", R"({"cwd":"/"})"})
    EXPECT_FALSE(decode_handover(junk)) << junk;
}

}  // namespace
}  // namespace zentrova::platform
