/*
 * Starts a program with posix_spawn and follows it through its process id and the two files that
 * take its output. The constructor builds all that the spawn call points into and throws if the
 * spawn fails. After that waitExit is the one place that reaps the child; running and the
 * destructor go through it, so the exit status is collected once and kept in exit_.
 */
#include "support/child_process.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/secrets.hpp"

namespace qora::support {

namespace {

// A sanitizer build of the program runs with the options the tests run with, unless the test
// sets its own.
std::map<std::string, std::string> withSanitizerOptions(
    std::map<std::string, std::string> environment) {
  constexpr std::array names = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value != nullptr) {
      // try_emplace leaves a value the test has set as it is.
      environment.try_emplace(name, value);
    }
  }
  return environment;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program,
                           const std::map<std::string, std::string>& environment,
                           const std::vector<std::string>& arguments) {
  recordSecretsOf(environment);
  // Done before the spawn, so the port is in place before the program can answer on it.
  if (const std::optional<std::uint16_t> port = apiPortOf(program, environment)) {
    recordedApi_.emplace(*port);
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : withSanitizerOptions(environment)) {
    entries.push_back(name + "=" + value);
  }
  // envp holds bare pointers into entries, so every string is built first: a later push_back could
  // move them and leave the pointers dangling.
  std::vector<char*> envp;
  for (std::string& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  // argv takes writable pointers, hence the copies; path serves as argv[0] too.
  std::string path = program;
  std::vector<std::string> words = arguments;
  std::vector<char*> argv{path.data()};
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdout_.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_.fd(), STDERR_FILENO);
  // The child starts with default signal handling whatever the test runner set up.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The signal set and the mask count only with these flags. The empty mask matters because a
  // child otherwise inherits the signals its parent has blocked.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // A constructor that throws gets no destructor call, so nothing is signalled when no child was
  // started.
  if (rc != 0) {
    throw std::runtime_error("cannot start " + program);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Reaps the child and lets its last output reach the files before they are searched.
    waitExit(std::chrono::seconds(5));
  }
  for (const std::string& leaked : secretsIn(output() + errors())) {
    ADD_FAILURE() << "the process wrote a secret: " << masked(leaked);
  }
}

void ChildProcess::signal(int signalNumber) const {
  ::kill(pid_, signalNumber);
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit code of 3 stays 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after waitpid, so a zero timeout, as running uses, still polls once.
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_;
}

bool ChildProcess::running() {
  return !waitExit(std::chrono::milliseconds(0));
}

std::string ChildProcess::output() const {
  return stdout_.contents();
}
std::string ChildProcess::errors() const {
  return stderr_.contents();
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches the whole output each round, so text that arrives in two writes is found too.
  while (output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in address is still 0, which lets the kernel choose a free one; getsockname reads it
  // back. Closing the socket gives the port up again.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ADD_FAILURE() << "no free loopback port";
  }
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace qora::support
