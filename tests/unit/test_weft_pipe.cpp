// Child processes: forked functions with their own poll loop, programs on
// their channel, exit codes, start failures, argument vectors, inheritance.
#include "weft_fixture.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using Pipe = WeftTest;

// Starts real child processes and checks the events their parent receives: running, input lines,
// exit or failure. A test gives the child's handle a weft_rec as user data and weft_rec_handler as
// handler, then runs poll cycles until the record shows what it waits for. Handlers are attached
// after the start call, which works because events are delivered by later cycles. arm_exit
// requests exit codes that are not known yet, and exit_code_of waits for them. echo_child,
// raise_child and quiet_child run inside the forked process, where a returned value becomes the
// exit code.
bool has_event(const weft_rec &r, int event) { return r.count(event) > 0; }

// Runs until the channel ended; asks for the exit code when it came as -1.
// Returns the code, or -2 when none arrived.
// Asks for the exit code whenever the exit comes before it is known. Arm
// every child of a test before waiting on any of them: an exit that arrives
// while another child is awaited must not go unanswered.
void arm_exit(weft_rec &rec) {
  rec.hook = [](weft_t node, int event, int size, char *) {
    // Size -1 means that the channel ended before the status was known; the request leads to a
    // further exit event with the real code.
    if (event == WEFT_PIPE_EXIT && size == -1) weft_want_returncode(node);
  };
}

// Searches the whole record, not just the newest event, so a code that arrived while another child
// was awaited still counts. With exits of size -1 and then 7 recorded, the first is passed over
// and 7 is returned. This replaces any hook already set on the record.
int exit_code_of(weft_rec &rec) {
  arm_exit(rec);
  bool done = weft_test_run(
      [&] {
        for (const auto &e : rec.events)
          if ((e.event == WEFT_PIPE_EXIT && e.size != -1) || e.event == WEFT_PIPE_FAILED) return true;
        return false;
      },
      2000, 5000);
  if (!done) return -2;
  for (const auto &e : rec.events)
    if (e.event == WEFT_PIPE_EXIT && e.size != -1) return e.size;
  // Reached when the wait ended with WEFT_PIPE_FAILED, which carries no exit code.
  return -2;
}

// ---- a forked function with a poll loop of its own ----

bool echo_stop;
// Runs in the child. Input comes as one line per event without its newline, so the parent's
// "quit\n" compares equal to "quit".
int echo_handler(weft_t node, void *, int event, int, char *line) {
  if (event == WEFT_INPUT) {
    if (std::string(line) == "quit")
      echo_stop = true;
    else
      weft_printf(node, "echo:%s\n", line);
  } else if (event == WEFT_PIPE_EXIT || event == WEFT_PIPE_FAILED) {
    // Without this the loop in echo_child would go on polling after its channel had ended.
    echo_stop = true;
  }
  return 0;
}

int echo_child(weft_t node, void *user_data, void *arg) {
  // Returning 1 instead of 7 lets the parent's check of the exit code also prove that both
  // pointers came through the fork unchanged.
  if (user_data != reinterpret_cast<void *>(0x1234) || arg != reinterpret_cast<void *>(0x99)) return 1;
  weft_set_handler(node, echo_handler);
  // After the fork this global is the child's own copy, so setting it stops neither the parent nor
  // another child.
  echo_stop = false;
  while (!echo_stop) weft_poll(0, 1);
  return 7;
}

TEST_F(Pipe, ForkedFunctionRunsItsOwnLoopAndReportsItsResult) {
  weft_rec rec;
  weft_t h = weft_fork(echo_child, WEFT_FLAG_FULFILL, reinterpret_cast<void *>(0x1234), reinterpret_cast<void *>(0x99));
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  // Until this call the handle's user data is 0x1234, meant for the child and not a record, so no
  // poll cycle may run before it.
  weft_set_userdata(h, &rec);
  ASSERT_TRUE(weft_test_run([&] { return has_event(rec, WEFT_PIPE_RUNNING); }));
  EXPECT_EQ(rec.events.front().event, WEFT_PIPE_RUNNING);
  // One write holding two lines must come back as two separate echoes.
  weft_printf(h, "one\ntwo\n");
  ASSERT_TRUE(weft_test_run([&] { return rec.lines().size() == 2; }, 2000, 5000));
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"echo:one", "echo:two"}));
  weft_printf(h, "quit\n");
  EXPECT_EQ(exit_code_of(rec), 7);
}

// ---- programs on their channel ----

TEST_F(Pipe, ProgramReadsAndWritesItsChannelAndExitsWithItsStatus) {
  weft_rec rec;
  weft_t h = weft_system("/bin/sh -c \"read x; echo got:$x; echo second; exit 3\"", 0, WEFT_FLAG_FULFILL, &rec);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  // Sent before any poll cycle has run; the text has to wait in the channel until the shell
  // reaches its read.
  weft_printf(h, "hello\n");
  int code = exit_code_of(rec);
  EXPECT_EQ(rec.events.front().event, WEFT_PIPE_RUNNING);
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"got:hello", "second"}));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(rec.count(WEFT_PIPE_FAILED), 0);
}

TEST_F(Pipe, StandardErrorJoinsTheChannelOnlyWhenAsked) {
  for (int with_stderr : {0, 1}) {
    weft_rec rec;
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                    const_cast<char *>("echo out; echo err >&2"), nullptr};
    weft_t h = weft_execve(nullptr, argv, nullptr, with_stderr, WEFT_FLAG_FULFILL, &rec);
    ASSERT_NE(h, nullptr);
    weft_set_handler(h, weft_rec_handler);
    int saved = dup(2), devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);  // keep the test's own stderr clean
    EXPECT_EQ(exit_code_of(rec), 0);
    dup2(saved, 2);
    close(saved);
    close(devnull);
    std::vector<std::string> want{"out"};
    // The shell writes both words in turn to the same channel, so "err" always follows "out".
    if (with_stderr) want.push_back("err");
    EXPECT_EQ(rec.lines(), want) << with_stderr;
  }
}

TEST_F(Pipe, EnvironmentIsTheOneGivenOrInherited) {
  setenv("WEFT_PIPE_TEST", "inherited", 1);
  char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                  const_cast<char *>("echo \"[$WEFT_PIPE_TEST][$Z_USER]\""), nullptr};
  // A given vector replaces the whole environment, so WEFT_PIPE_TEST expands to nothing and the
  // line is "[][alice]". A null vector passes on the parent's environment, which gives
  // "[inherited][]" as long as Z_USER is not set there.
  char *envp[] = {const_cast<char *>("Z_USER=alice"), nullptr};
  weft_rec given, inherited;
  arm_exit(given);
  arm_exit(inherited);
  weft_set_handler(weft_execve(nullptr, argv, envp, 0, 0, &given), weft_rec_handler);
  weft_set_handler(weft_execve(nullptr, argv, nullptr, 0, 0, &inherited), weft_rec_handler);
  EXPECT_EQ(exit_code_of(given), 0);
  EXPECT_EQ(exit_code_of(inherited), 0);
  EXPECT_EQ(given.lines(), (std::vector<std::string>{"[][alice]"}));
  EXPECT_EQ(inherited.lines(), (std::vector<std::string>{"[inherited][]"}));
  unsetenv("WEFT_PIPE_TEST");
}

// ---- exit codes ----

int raise_child(weft_t, void *, void *arg) {
  // The signal number travels inside the pointer argument. Should the signal not end the process,
  // the 0 returned below would fail the test.
  raise(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  return 0;
}

TEST_F(Pipe, ChildEndedBySignalReportsAFailureCodeNeverZero) {
  weft_rec killed, terminated;
  arm_exit(killed);
  arm_exit(terminated);
  // $$ is the shell's own process id, so the shell kills itself.
  weft_t h = weft_system("/bin/sh -c \"kill -9 $$\"", 0, WEFT_FLAG_FULFILL, &killed);
  weft_set_handler(h, weft_rec_handler);
  weft_t f =
      weft_fork(raise_child, WEFT_FLAG_FULFILL, &terminated, reinterpret_cast<void *>(static_cast<intptr_t>(SIGTERM)));
  weft_set_handler(f, weft_rec_handler);
  // Uses the shell's convention of 128 plus the signal number: 137 for SIGKILL and 143 for
  // SIGTERM, neither of which can be taken for success.
  EXPECT_EQ(exit_code_of(killed), 128 + SIGKILL);
  EXPECT_EQ(exit_code_of(terminated), 128 + SIGTERM);
}

TEST_F(Pipe, ExitCodeTableOfPrograms) {
  struct row {
    const char *cmd;
    int code;
  } rows[] = {{"/bin/true", 0}, {"/bin/false", 1}, {"/bin/sh -c \"exit 255\"", 255}, {"/bin/sh -c \"exit 42\"", 42}};
  // Sized once and never grown, because the children's handles keep pointers to the elements.
  std::vector<weft_rec> recs(std::size(rows));
  for (auto &r : recs) arm_exit(r);
  for (size_t i = 0; i < std::size(rows); i++)
    weft_set_handler(weft_system(rows[i].cmd, 0, WEFT_FLAG_FULFILL, &recs[i]), weft_rec_handler);
  // All rows run at once, so later children may end while an earlier one is awaited; their codes
  // are then already in their own records.
  for (size_t i = 0; i < std::size(rows); i++) EXPECT_EQ(exit_code_of(recs[i]), rows[i].code) << rows[i].cmd;
}

// ---- start failures ----

class PipeFiles : public Pipe {
 protected:
  void SetUp() override {
    Pipe::SetUp();
    dir = tmp.path;
    ASSERT_FALSE(dir.empty());
  }
  std::string write_file(const std::string &name, const std::string &text, mode_t mode) {
    std::string p = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, before the file can be run;
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << text;
    // The mode is set explicitly since a file made by ofstream has no execute bits.
    chmod(p.c_str(), mode);
    return p;
  }
  weft_test_dir tmp{"weft-pipe"};
  std::string dir;
};

TEST_F(PipeFiles, ProgramThatCannotRunIsNullOrAFailureEvent) {
  std::string noexec = write_file("noexec", "#!/bin/sh\necho hi\n", 0644);
  struct row {
    std::string cmd;
    int err;
  } rows[] = {{dir + "/missing", ENOENT}, {dir, EISDIR}, {noexec, EACCES}, {"", ENOENT}};
  for (const auto &r : rows) {
    // Without WEFT_FLAG_FULFILL a program that cannot start gives a null handle; with it, the same
    // command gives a handle whose failure event comes in the next cycle.
    EXPECT_EQ(weft_system(r.cmd.c_str(), 0, 0, nullptr), nullptr) << r.cmd;
    weft_rec rec;
    weft_t h = weft_system(r.cmd.c_str(), 0, WEFT_FLAG_FULFILL, &rec);
    ASSERT_NE(h, nullptr) << r.cmd;
    weft_set_handler(h, weft_rec_handler);
    // Nothing may be reported from within the start call, as the handler was not attached yet.
    EXPECT_TRUE(rec.events.empty());
    weft_poll(0, 0);
    ASSERT_EQ(rec.events.size(), 1u) << r.cmd;
    EXPECT_EQ(rec.events[0].event, WEFT_PIPE_FAILED);
    EXPECT_EQ(rec.events[0].size, r.err) << r.cmd;
    EXPECT_EQ(rec.events[0].text, strerror(r.err));
  }
  // A null command has no handle to report on, even with the flag.
  EXPECT_EQ(weft_system(nullptr, 0, WEFT_FLAG_FULFILL, nullptr), nullptr);
}

// The exec itself fails (missing interpreter): the child's marker turns into
// WEFT_PIPE_FAILED with its errno and never arrives as input.
TEST_F(PipeFiles, ExecFailureMarkerBecomesAFailureAndIsNoData) {
  // The script exists and is executable, so the error shows up only when the child calls exec,
  // where ENOENT refers to the interpreter.
  std::string script = write_file("script", "#!/nonexistent/interpreter\n", 0755);
  // The marker travels on the same channel as data, so it has to be recognised in line mode and in
  // binary mode alike.
  for (int binary : {0, 1}) {
    weft_rec rec;
    weft_t h = weft_system(script.c_str(), 1, WEFT_FLAG_FULFILL, &rec);
    ASSERT_NE(h, nullptr);
    weft_set_handler(h, weft_rec_handler);
    if (binary) weft_setbinary(h);
    ASSERT_TRUE(weft_test_run([&] { return has_event(rec, WEFT_PIPE_FAILED); }, 2000, 5000));
    EXPECT_EQ(rec.count(WEFT_INPUT), 0);
    EXPECT_EQ(rec.count(WEFT_BINARY), 0);
    EXPECT_EQ(rec.count(WEFT_PIPE_EXIT), 0);
    EXPECT_EQ(rec.events.back().size, ENOENT);
    EXPECT_EQ(rec.events.back().text, strerror(ENOENT));
  }
}

// No descriptor left for the socket pair: the next cycle reports "fork failed".
TEST_F(Pipe, SocketPairFailureReportsForkFailed) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free number. If that is 5, then 0 to 4 are in use, and a limit of 5
  // permits no number above 4, so the next descriptor is refused.
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);  // every descriptor from here on is refused
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  weft_rec rec;
  weft_t h = weft_fork(echo_child, WEFT_FLAG_FULFILL, &rec, nullptr);
  // Restored before any assertion on the handle can leave the test. Only the soft limit was
  // lowered, so raising it again needs no privilege.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  weft_poll(0, 0);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].event, WEFT_PIPE_FAILED);
  EXPECT_EQ(rec.events[0].size, 0);
  EXPECT_EQ(rec.events[0].text, "fork failed");
}

// ---- argument vectors ----

TEST_F(Pipe, ArgumentsWithBlanksAndQuotesStayOneArgumentEach) {
  const char *odd[] = {"two words", "it's", "say \"hi\"", " lead", "tab\there", "", "*"};
  // The final "sh" becomes $0, so the odd arguments start at $1 and "$@" yields exactly those. The
  // empty one must print as "[]", and the star must stay a star.
  std::vector<char *> argv = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                              const_cast<char *>("for a in \"$@\"; do echo \"[$a]\"; done"), const_cast<char *>("sh")};
  for (const char *a : odd) argv.push_back(const_cast<char *>(a));
  // exec needs the null at the end, and data() is taken only after this last push_back because
  // growing may move the storage.
  argv.push_back(nullptr);
  weft_rec rec;
  weft_set_handler(weft_execve(nullptr, argv.data(), nullptr, 0, WEFT_FLAG_FULFILL, &rec), weft_rec_handler);
  EXPECT_EQ(exit_code_of(rec), 0);
  std::vector<std::string> want;
  for (const char *a : odd) want.push_back(std::string("[") + a + "]");
  EXPECT_EQ(rec.lines(), want);
}

TEST_F(Pipe, CommandLineSplitsAtBlanksAndKeepsDoubleQuotedWordsWhole) {
  weft_rec rec;
  // No shell is involved: printf itself turns the backslash and n into a newline and repeats the
  // format for each argument. Tabs and runs of blanks separate words, and a single quote is an
  // ordinary character.
  weft_t h = weft_system("/usr/bin/printf [%s]\\n plain\t\"with blanks\"  \"it's\" last", 0, WEFT_FLAG_FULFILL, &rec);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  EXPECT_EQ(exit_code_of(rec), 0);
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"[plain]", "[with blanks]", "[it's]", "[last]"}));
}

// ---- what a child inherits ----

std::set<std::string> open_descriptors(const std::vector<std::string> &lines) {
  std::set<std::string> out;
  for (const auto &l : lines) out.insert(l);
  return out;
}

TEST_F(Pipe, StartedProgramInheritsOnlyItsChannel) {
  int plain = open("/dev/null", O_RDONLY);  // a descriptor opened without close-on-exec
  ASSERT_GE(plain, 0);
  int port = 0;
  weft_t listener = weft_listen(&port, 0x7f000001, 0, nullptr);
  ASSERT_NE(listener, nullptr);
  EXPECT_TRUE(fcntl(weft_fileno(listener), F_GETFD) & FD_CLOEXEC);
  weft_rec other_rec;
  // Gives the parent a second channel, which the program started below must not inherit either.
  weft_t other = weft_fork(echo_child, 0, reinterpret_cast<void *>(0x1234), reinterpret_cast<void *>(0x99));
  weft_set_userdata(other, &other_rec);
  arm_exit(other_rec);
  weft_set_handler(other, weft_rec_handler);
  EXPECT_TRUE(fcntl(weft_fileno(other), F_GETFD) & FD_CLOEXEC);

  weft_rec rec;
  // The shell looks up its own entries under /proc for the numbers 0 to 255 and prints those that
  // exist.
  char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                  const_cast<char *>("n=0; while [ $n -lt 256 ]; do [ -e /proc/$$/fd/$n ] && echo $n;"
                                     " n=$((n+1)); done; true"),
                  nullptr};
  weft_set_handler(weft_execve(nullptr, argv, nullptr, 1, WEFT_FLAG_FULFILL, &rec), weft_rec_handler);
  EXPECT_EQ(exit_code_of(rec), 0);
  EXPECT_EQ(open_descriptors(rec.lines()), (std::set<std::string>{"0", "1", "2"}));
  close(plain);
  // The other child must still answer on its channel after the program has come and gone.
  weft_printf(other, "quit\n");
  EXPECT_EQ(exit_code_of(other_rec), 7);
}

// A child that ends leaves the parent's connections as they were: nothing is
// written on them from the child, and they go on working.
int quiet_child(weft_t, void *, void *) { return 0; }

TEST_F(Pipe, ForkedChildLeavesTheParentsHandlesAlone) {
  weft_rec conn;
  int peer;
  weft_t h = weft_test_pair(&conn, &peer);
  keep(peer);
  weft_rec rec;
  weft_set_handler(weft_fork(quiet_child, WEFT_FLAG_FULFILL, &rec, nullptr), weft_rec_handler);
  EXPECT_EQ(exit_code_of(rec), 0);
  // Had the child flushed or shut down the parent's connection on its way out, it would show here
  // or in the count of closed events.
  EXPECT_EQ(weft_test_drain(peer), "");
  EXPECT_EQ(conn.count(WEFT_CONNECTION_CLOSED), 0);
  weft_printf(h, "still here\n");
  EXPECT_EQ(weft_test_drain(peer), "still here\n");
  weft_test_write(peer, "ping\n");
  ASSERT_TRUE(weft_test_run([&] { return conn.lines().size() == 1; }));
  EXPECT_EQ(conn.lines()[0], "ping");
}

// Releasing the parent's record of a running child kills the child.
TEST_F(Pipe, ReleasingTheHandleOfARunningChildKillsIt) {
  weft_rec rec;
  weft_t h = weft_system("/bin/sleep 30", 0, WEFT_FLAG_FULFILL, &rec);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  ASSERT_TRUE(weft_test_run([&] { return has_event(rec, WEFT_PIPE_RUNNING); }));
  // Copied now, since the record it is read from is released below.
  pid_t pid = h->pid;
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_EQ(kill(pid, 0), 0);
  weft_disconnect(h);
  // The exit event comes from within weft_disconnect, with no poll cycle in between, and its size
  // of 0 is not the status of the killed child.
  EXPECT_EQ(rec.events.back().event, WEFT_PIPE_EXIT);
  EXPECT_EQ(rec.events.back().size, 0);
  weft_poll(0, 0);  // the purge releases the record
  // A zombie still accepts signal 0, so this succeeds only once the child has been reaped as well
  // as killed.
  EXPECT_TRUE(weft_test_run([&] { return kill(pid, 0) < 0; }, 500, 2000));
}

// ---- programs run as a user ----

bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold blanks or parentheses, so the last
  // ") " marks its end. In "812 (sleep) S 1" the letter two places on is S, a sleeping process. A
  // vanished process leaves the text empty and counts as gone.
  size_t paren = text.rfind(") ");
  return !stat.good() || paren == std::string::npos || text[paren + 2] == 'Z';
}

TEST_F(Pipe, ProgramAsAUserGetsItsEnvironmentAndNoStandardError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take the user's ids";
  char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                  const_cast<char *>("echo \"[$Z_USER][$HOME]\"; echo err >&2; /usr/bin/readlink /proc/$$/fd/2;"
                                     " /usr/bin/id -u"),
                  nullptr};
  char *envp[] = {const_cast<char *>("Z_USER=alice"), nullptr};
  weft_rec rec;
  // The environment holds Z_USER alone, so $HOME prints empty instead of root's value. The
  // readlink output shows where the shell's standard error leads, and id confirms the user id.
  weft_t h = weft_execve_env_as(argv, envp, 0, 65534, 65534, WEFT_FLAG_FULFILL, &rec);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  EXPECT_EQ(exit_code_of(rec), 0);
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"[alice][]", "/dev/null", "65534"}));
}

TEST_F(Pipe, KillingTheGroupEndsWhatTheProgramStarted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take the user's ids";
  char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                  const_cast<char *>("/bin/sleep 30 & echo $!; wait"), nullptr};
  weft_rec rec;
  weft_t h = weft_execve_env_as(argv, nullptr, 0, 65534, 65534, WEFT_FLAG_FULFILL, &rec);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  // Armed before the first wait because the shell's exit may arrive while the sleeper is being
  // watched.
  arm_exit(rec);
  ASSERT_TRUE(weft_test_run([&] { return rec.lines().size() == 1; }));
  pid_t sleeper = static_cast<pid_t>(std::stoi(rec.lines()[0]));
  // Shows that the sleeper was running beforehand, so that its end can be put down to
  // weft_killgroup.
  EXPECT_FALSE(gone_or_zombie(sleeper));
  // Signalling the shell alone would leave its background sleep running for the rest of the 30
  // seconds.
  weft_killgroup(h);
  EXPECT_TRUE(weft_test_run([&] { return gone_or_zombie(sleeper); }, 500, 3000));
  EXPECT_NE(exit_code_of(rec), 0);
}

}  // namespace
