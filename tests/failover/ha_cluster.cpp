/*
 * Every call becomes one shell line that passes the folder in QORA_FAILOVER_DIR and bounds the
 * script with timeout. That folder, made by the constructor, is the only state kept between calls.
 * run judges a command by its exit status, while env captures the output and searches it for one
 * variable.
 */
#include "failover/ha_cluster.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/shell_command.hpp"

namespace qora::support {

namespace {

// Bound on one command of the script: a cluster start builds a standby from a base backup.
constexpr const char* kCommandLimit = "timeout -k 10 240 ";

// Inside single quotes the shell expands nothing; a quote in the text closes them, is escaped, and
// reopens them, so a'b becomes 'a'\''b'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

}  // namespace

HaCluster::HaCluster() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qora-failover.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "no folder for the cluster";
    return;
  }
  dir_ = pattern;
}

HaCluster::~HaCluster() {
  if (!dir_.empty()) {
    run("destroy");
  }
}

std::string HaCluster::shellCommand(const std::string& command) const {
  return "QORA_FAILOVER_DIR=" + quoted(dir_) + " " + kCommandLimit + quoted(QORA_FAILOVER_CLUSTER) +
         " " + command;
}

bool HaCluster::run(const std::string& command) const {
  const int status = std::system(shellCommand(command).c_str());
  EXPECT_EQ(status, 0) << "cluster.sh " << command;
  return status == 0;
}

std::string HaCluster::env(const std::string& name) const {
  const CommandResult printed = runCommand(shellCommand("env"));
  if (printed.status != 0) {
    ADD_FAILURE() << "cluster.sh env failed: " << printed.output;
    return {};
  }
  const std::string& text = printed.output;
  const std::string prefix = name + "=";
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) {
      return line.substr(prefix.size());
    }
    // A last line without a newline leaves end at npos, and npos + 1 would wrap to 0 and restart
    // the scan for ever.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return {};
}

}  // namespace qora::support
