// The system terminator on real processes: copies of sleep and sh with names of their own, each
// reaped by its own thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "engine/process/process_terminator.h"
#include "platform/linux/process_table.h"
#include "support/reaped_child.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {

// Shared with the terminator's other tests.
void PrintTo(const KillOutcome& outcome, std::ostream* os);

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReapedChild;
using testing::TempDir;

// Passes every call to the system signaller and records the signals that went out.
class ObservingSignaller final : public ProcessSignaller {
 public:
  std::mutex mutex;
  std::vector<std::pair<std::int32_t, int>> sent;

  std::expected<std::unique_ptr<ProcessHandle>, int> open(std::int32_t pid, const ProcessIdentity& expected) override {
    auto handle = inner_->open(pid, expected);
    if (!handle || *handle == nullptr) return handle;
    return std::make_unique<Handle>(*this, pid, std::move(*handle));
  }

 private:
  class Handle final : public ProcessHandle {
   public:
    Handle(ObservingSignaller& owner, std::int32_t pid, std::unique_ptr<ProcessHandle> inner)
        : owner_(owner), pid_(pid), inner_(std::move(inner)) {}
    bool alive() override { return inner_->alive(); }
    SignalResult signal_if(const ProcessIdentity& expected, int signal) override {
      const SignalResult result = inner_->signal_if(expected, signal);
      if (result.kind == SignalResult::Kind::Sent) {
        std::lock_guard lock(owner_.mutex);
        owner_.sent.emplace_back(pid_, signal);
      }
      return result;
    }

   private:
    ObservingSignaller& owner_;
    std::int32_t pid_;
    std::unique_ptr<ProcessHandle> inner_;
  };
  std::shared_ptr<ProcessSignaller> inner_ = new_system_process_signaller();
};

struct RealRig {
  TempDir dir;
  std::shared_ptr<ObservingSignaller> signaller = std::make_shared<ObservingSignaller>();
  std::set<std::string> whitelist;
  // Every wait of the terminator, which still really waits: the processes are real.
  std::vector<std::chrono::milliseconds> sleeps;

  SystemProcessTerminator terminator() {
    SystemProcessTerminator::Options options;
    options.is_whitelisted = [this](std::string_view name) { return whitelist.contains(std::string(name)); };
    options.signaller = signaller;
    options.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      std::this_thread::sleep_for(d);
    };
    return SystemProcessTerminator(std::move(options));
  }
  std::string sleeper() { return testing::make_sleeper(dir.path(), testing::unique_process_name("tslp")).string(); }
  std::string shell() { return testing::make_shell(dir.path() / "bin", testing::unique_process_name("tsh")).string(); }
};

// The target of a live process once it has started `exe` (a shell may still be starting it).
ProcessTarget live_target(pid_t pid, const std::string& exe) {
  if (!testing::wait_for_program(pid, exe)) throw std::runtime_error("process did not start " + exe);
  const std::optional<ProcessInfo> info = read_process_identity(static_cast<std::uint32_t>(pid));
  if (!info) throw std::runtime_error("process ended before it was read");
  return ProcessTarget{info->name, info->exe.value_or(""), info->start_time, pid, false, false, info->start_ticks};
}

TEST(SystemProcessTerminatorLive, ForceEndsASleeper) {
  RealRig rig;
  const std::string exe = rig.sleeper();
  ReapedChild child({exe, "60"});
  auto terminator = rig.terminator();
  EXPECT_EQ(terminator.terminate(live_target(child.pid(), exe), true), KillOutcome::terminated());
  EXPECT_TRUE(child.wait_reaped(1s));
  EXPECT_THAT(rig.signaller->sent,
              ElementsAre(std::make_pair(child.pid(), SIGSTOP), std::make_pair(child.pid(), SIGKILL)));
}

TEST(SystemProcessTerminatorLive, ASleeperThatIgnoresSigtermGetsSigkill) {
  RealRig rig;
  const std::string exe = rig.sleeper();
  // The ignored disposition survives exec, so the sleeper itself ignores SIGTERM.
  ReapedChild child({rig.shell(), "-c", "trap '' TERM; exec \"$0\" 60", exe});
  const ProcessTarget target = live_target(child.pid(), exe);
  auto terminator = rig.terminator();
  EXPECT_EQ(terminator.terminate(target, false), KillOutcome::terminated());
  EXPECT_THAT(rig.signaller->sent,
              ElementsAre(std::make_pair(child.pid(), SIGTERM), std::make_pair(child.pid(), SIGKILL)));
}

TEST(SystemProcessTerminatorLive, GracefulEndsAShellAndItsChildDeepestFirst) {
  RealRig rig;
  const std::string shell = rig.shell();
  const std::string exe = rig.sleeper();
  ReapedChild parent({shell, "-c", "\"$0\" 100 & wait", exe});
  const ProcessTarget target = live_target(parent.pid(), shell);
  pid_t sleeper = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    const auto children = testing::children_of(parent.pid());
    if (children.size() != 1) return false;
    sleeper = children[0];
    return true;
  }));
  ASSERT_TRUE(testing::wait_for_program(sleeper, exe));
  auto terminator = rig.terminator();
  EXPECT_EQ(terminator.terminate(target, false), KillOutcome::terminated());
  // The shell may end by itself once its child is gone, before its own signal.
  ASSERT_FALSE(rig.signaller->sent.empty());
  EXPECT_EQ(rig.signaller->sent[0], std::make_pair(sleeper, SIGTERM));
  if (rig.signaller->sent.size() > 1) {
    EXPECT_THAT(rig.signaller->sent,
                ElementsAre(std::make_pair(sleeper, SIGTERM), std::make_pair(parent.pid(), SIGTERM)));
  }
  EXPECT_TRUE(parent.wait_reaped(1s));
  // The orphaned sleeper ends on its signal once it gets to run; whoever adopted it may not have
  // reaped it yet.
  EXPECT_TRUE(testing::wait_until([&] {
    const auto left = read_process_identity(static_cast<std::uint32_t>(sleeper));
    return !left || left->state == ProcessState::Zombie;
  }));
}

TEST(SystemProcessTerminatorLive, ASupervisorThatRestartsTheSleeperMakesItRespawned) {
  RealRig rig;
  const std::string exe = rig.sleeper();
  // Restarts after a short pause of its own, so the copy is young, and surely running when looked
  // for 1.7 s after the signal even on a loaded machine.
  ReapedChild supervisor({rig.shell(), "-c",
                          "trap 'kill $c; exit 0' TERM; while :; do \"$0\" 60 & c=$!; wait $c; sleep 0.2; done", exe});
  pid_t first = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    for (const pid_t child : testing::children_of(supervisor.pid())) {
      const auto info = read_process_identity(static_cast<std::uint32_t>(child));
      if (info && info->exe == exe) first = child;
    }
    return first != 0;
  }));
  auto terminator = rig.terminator();
  const ProcessTarget target = live_target(first, exe);
  const TerminationReport report = terminator.terminate_all(std::vector<ProcessTarget>{target}, false);
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_EQ(report.items[0].result.code.text(), "kill_respawned");
  EXPECT_EQ(report.items[0].result.param("name"), target.name);
  const std::string new_pid(report.items[0].result.param("new_pid"));
  EXPECT_NE(new_pid, std::to_string(first));
  EXPECT_THAT(testing::children_of(supervisor.pid()), ::testing::Contains(std::stoi(new_pid)));
  EXPECT_THAT(report.failed, ElementsAre(first));
  EXPECT_TRUE(report.succeeded.empty());

  supervisor.signal(SIGTERM);
  EXPECT_TRUE(supervisor.wait_reaped(10s));
}

TEST(SystemProcessTerminatorLive, ATargetThatTurnsZombieOnItsSignalIsTerminatedAtTheFirstCheck) {
  RealRig rig;
  const std::string exe = rig.sleeper();
  // No reaper on purpose: the killed child stays a zombie until the test reaps it.
  testing::SpawnedChild child({exe, "60"});
  auto terminator = rig.terminator();
  EXPECT_EQ(terminator.terminate(live_target(child.pid(), exe), true), KillOutcome::terminated());
  EXPECT_EQ(testing::process_state_of(child.pid()), 'Z');
  EXPECT_THAT(rig.sleeps, ElementsAre(250ms));
  child.kill_and_reap();
}

TEST(SystemProcessTerminatorLive, AZombieTargetIsAlreadyGoneWithoutASignalOrAWait) {
  RealRig rig;
  // A shell of its own name that ends at once; its parent (this test) does not reap it yet.
  const std::string shell = rig.shell();
  testing::SpawnedChild child({shell, "-c", "exit 0"});
  ASSERT_TRUE(child.wait_for_zombie());
  // The zombie as a scan sees it: its name, no executable, its start.
  const std::optional<ProcessInfo> info = read_process_identity(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->state, ProcessState::Zombie);
  const ProcessTarget target{info->name, info->exe.value_or(""), info->start_time, child.pid(), false, false,
                             info->start_ticks};
  auto terminator = rig.terminator();
  for (const bool force : {true, false}) {
    EXPECT_EQ(terminator.terminate(target, force), KillOutcome::already_gone()) << force;
  }
  EXPECT_TRUE(rig.signaller->sent.empty());
  EXPECT_TRUE(rig.sleeps.empty());
  child.kill_and_reap();
}

// Holds a process by a descriptor and kills it, and only it, when the test ends.
class HeldProcess {
 public:
  explicit HeldProcess(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~HeldProcess() {
    if (fd_ < 0) return;
    ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    ::close(fd_);
  }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  bool alive() const {
    const char state = testing::process_state_of(pid_);
    return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) == 0 && state != 'Z' && state != 0;
  }

 private:
  pid_t pid_;
  int fd_;
};

TEST(SystemProcessTerminatorLive, AForcedEndOfTheTargetSparesAWhitelistedOrProtectedChildAndItsChild) {
  for (const bool protected_name : {false, true}) {
    SCOPED_TRACE(protected_name ? "protected child" : "whitelisted child");
    RealRig rig;
    const std::string target_shell = rig.shell();
    // The child: a shell under a name the whitelist holds, or under a protected name.
    const std::string child_name = protected_name ? "Finder" : testing::unique_process_name("tkeep");
    const std::string child_shell =
        testing::make_shell(rig.dir.path() / (protected_name ? "protected" : "kept"), child_name).string();
    if (!protected_name) rig.whitelist = {child_name};
    const std::string sleeper = rig.sleeper();
    // target → child → grandchild (the sleeper).
    ReapedChild target({target_shell, "-c", R"("$0" -c '"$0" 600 & wait' "$1" & wait)", child_shell, sleeper});
    pid_t child = 0;
    pid_t grandchild = 0;
    ASSERT_TRUE(testing::wait_until([&] {
      const auto children = testing::children_of(target.pid());
      if (children.size() != 1) return false;
      child = children[0];
      const auto below = testing::children_of(child);
      if (below.size() != 1) return false;
      grandchild = below[0];
      return true;
    }));
    ASSERT_TRUE(testing::wait_for_program(child, child_shell));
    ASSERT_TRUE(testing::wait_for_program(grandchild, sleeper));
    HeldProcess held_child(child);
    HeldProcess held_grandchild(grandchild);

    auto terminator = rig.terminator();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(terminator.terminate(live_target(target.pid(), target_shell), true), KillOutcome::terminated());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(target.wait_reaped(1s));
    EXPECT_THAT(rig.signaller->sent,
                ElementsAre(std::make_pair(target.pid(), SIGSTOP), std::make_pair(target.pid(), SIGKILL)));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr(fmt::format("PID {}", child)));
    // Both live on, a moment later too.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(held_child.alive());
    EXPECT_TRUE(held_grandchild.alive());
  }
}

// The processes that run one of `exes` and have not ended: what is left of a tree made of copies
// of our own, wherever its members went. Only the executables are read, so that it can be
// asked often.
std::vector<ProcessInfo> running_copies_of(const std::set<std::string>& exes) {
  std::vector<ProcessInfo> left;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (error || !exes.contains(exe.string())) continue;
    const auto info = read_process_identity(static_cast<std::uint32_t>(std::stoul(name)));
    if (info && !has_ended(info->state)) left.push_back(*info);
  }
  return left;
}

// Kills each of them, only while it is still that process.
void end_each(const std::vector<ProcessInfo>& processes) {
  const auto signaller = new_system_process_signaller();
  for (const auto& p : processes) {
    const ProcessIdentity identity = ProcessIdentity::of(p);
    auto handle = signaller->open(static_cast<std::int32_t>(p.pid), identity);
    if (handle && *handle != nullptr) (*handle)->signal_if(identity, SIGKILL);
  }
}

TEST(SystemProcessTerminatorLive, AForkingTreeEndsWholeEveryTime) {
  RealRig rig;
  const std::string shell = rig.shell();
  const std::string sleeper = rig.sleeper();
  const std::set<std::string> copies = {shell, sleeper};
  // A child every few milliseconds, each a shell that starts a sleeper of its own before it
  // sleeps: a tree that grows at the root and below it while it is being ended.
  const std::string loop = R"(while :; do { "$0" 60 & "$0" 60; } & "$0" 0.002; done)";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round + 1));
    ReapedChild root({shell, "-c", loop, sleeper});
    const ProcessTarget target = live_target(root.pid(), shell);
    ASSERT_TRUE(testing::wait_until([&] { return running_copies_of(copies).size() >= 12; }));
    auto terminator = rig.terminator();
    EXPECT_EQ(terminator.terminate(target, true), KillOutcome::terminated());
    EXPECT_TRUE(root.wait_reaped(1s));
    const std::vector<ProcessInfo> left = running_copies_of(copies);
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first PID " << left.front().pid;
    end_each(left);
    if (!left.empty()) {
      ASSERT_TRUE(testing::wait_until([&] { return running_copies_of(copies).empty(); }));
    }
  }
}

// A forking job that ignores hangups, started the way a shell with job control starts
// `nohup cmd &`: a process group of its own, whose leader's parent is outside it in the same
// session. When the leader dies while members of its group are stopped, the kernel sends the
// group SIGHUP and SIGCONT; a member that has no SIGKILL pending by then runs on, and whatever
// it forks next is not part of the tree that was read.
TEST(SystemProcessTerminatorLive, AForkingJobThatIgnoresHangupsEndsWholeEveryTime) {
  RealRig rig;
  const std::string shell = rig.shell();
  const std::string sleeper = rig.sleeper();
  const std::set<std::string> copies = {shell, sleeper};
  // A hundred sleepers, then a shell below the leader that forks a sleeper every few
  // milliseconds, while the leader keeps forking too.
  const std::string job = R"(trap '' HUP
i=0; while [ $i -lt 100 ]; do "$0" 60 & i=$((i+1)); done
"$1" -c 'while :; do "$0" 60 & "$0" 0.002; done' "$0" &
while :; do "$0" 60 & "$0" 0.002; done)";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round + 1));
    ReapedChild root({shell, "-c", job, sleeper, shell}, true);
    ASSERT_EQ(::getpgid(root.pid()), root.pid());
    const ProcessTarget target = live_target(root.pid(), shell);
    ASSERT_TRUE(testing::wait_until([&] { return running_copies_of(copies).size() >= 120; }));
    auto terminator = rig.terminator();
    EXPECT_EQ(terminator.terminate(target, true), KillOutcome::terminated());
    EXPECT_TRUE(root.wait_reaped(1s));
    // An escaped member forks on after the reply; a moment later shows what it left.
    std::this_thread::sleep_for(100ms);
    const std::vector<ProcessInfo> left = running_copies_of(copies);
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first PID " << left.front().pid;
    ASSERT_TRUE(testing::wait_until([&] {
      const std::vector<ProcessInfo> now = running_copies_of(copies);
      end_each(now);
      return now.empty();
    }));
  }
}

TEST(SystemProcessTerminatorLive, APidHeldByAnotherProcessIsNotSignalled) {
  RealRig rig;
  const std::string exe = rig.sleeper();
  ReapedChild child({exe, "60"});
  // As if the planned process had ended and its pid had gone to this one after the re-check:
  // seconds earlier, or the same program in the same second (only the ticks differ).
  for (const auto& change : std::vector<std::function<void(ProcessTarget&)>>{
           [](ProcessTarget& t) { t.start_time -= 30; }, [](ProcessTarget& t) { t.start_ticks -= 1; }}) {
    ProcessTarget planned = live_target(child.pid(), exe);
    change(planned);
    auto terminator = rig.terminator();
    EXPECT_EQ(terminator.terminate(planned, true), KillOutcome::already_gone());
    EXPECT_TRUE(rig.signaller->sent.empty());
    EXPECT_FALSE(child.wait_reaped(300ms));
  }
}

}  // namespace
}  // namespace tidora
