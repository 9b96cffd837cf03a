/*
 * Runs API processes and a real HAProxy in front of them on local ports. The load balancer is
 * built from the shipped haproxy.cfg: its text is read, addresses, certificate path and optional
 * rules are swapped for local ones, and the result goes to a temporary file that HAProxy is
 * started on. Construction ends once /readyz gives the expected status through the plain port, or
 * with a recorded test failure. Instances have their own life cycle, so a test can stop and start
 * one while HAProxy keeps running and then count the state changes it reported.
 */
#include "scale/load_balancer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "support/served_api.hpp"

namespace qora::support {

using namespace std::chrono_literals;

namespace {

// The search resumes behind the inserted text, so a replacement that contains the search text is
// not replaced again. The search text must not be empty, or the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

int count(const std::string& text, const std::string& needle) {
  int found = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++found;
  }
  return found;
}

constexpr char kLoginLimit[] = "{ sc_http_req_rate(0) gt 60 }";
constexpr char kRedirectToHttps[] =
    "    http-request redirect scheme https code 301 unless { ssl_fc }\n";

// A self-signed certificate for localhost and its key, in the one file HAProxy reads; "" or
// what openssl said.
std::string makeCertificate(const std::string& folder, const std::string& pem) {
  const std::string command =
      "cd '" + folder +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
      "-keyout key.pem -out cert.pem >openssl.log 2>&1 && cat cert.pem key.pem > '" +
      pem + "'";
  // The trailing space keeps a failure distinguishable from success even when openssl left an
  // empty log.
  if (std::system(command.c_str()) == 0) {
    return "";
  }
  std::ifstream log(folder + "/openssl.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str() + " ";
}

}  // namespace

Instance::Instance(std::string name, std::uint16_t port, std::chrono::seconds drain,
                   Environment overrides)
    : name_(std::move(name)), port_(port), drain_(drain), overrides_(std::move(overrides)) {
  // emplace leaves an existing entry alone, so a QORA_DRAIN_SECONDS among the overrides wins over
  // the drain argument.
  overrides_.emplace("QORA_DRAIN_SECONDS", std::to_string(drain_.count()));
}

void Instance::start() {
  process_ = std::make_unique<ChildProcess>(apiBinary(), servedEnvironment(port_, overrides_));
  waitUntilServing(*process_, port_);
}

// Needs an earlier start(). The process object stays in place afterwards, until the next start()
// replaces it.
std::optional<int> Instance::stop(std::chrono::milliseconds timeout) {
  process_->signal(SIGTERM);
  return process_->waitExit(timeout);
}

LoadBalancer::LoadBalancer(const std::array<std::uint16_t, kInstances>& instancePorts,
                           PlainHttp plain, LoginLimit limit)
    : port_(static_cast<std::uint16_t>(freePort())),
      tlsPort_(static_cast<std::uint16_t>(freePort())),
      certificates_(std::make_unique<TempDirectory>("qora-haproxy-cert")) {
  const std::string pem = (certificates_->path() / "qora-api.pem").string();
  const std::string made = makeCertificate(certificates_->path().string(), pem);
  EXPECT_EQ(made, "") << "openssl could not make a certificate";

  std::ifstream shipped(std::string(QORA_DEPLOY_DIR) + "/haproxy.cfg");
  std::stringstream text;
  text << shipped.rdbuf();
  std::string config = text.str();
  // Replacing text that is absent changes nothing and reports nothing, so the counts make the test
  // fail if the shipped file's wording has moved on.
  EXPECT_EQ(count(config, "bind :443 ssl crt /etc/haproxy/certs/qora-api.pem"), 1);
  EXPECT_EQ(count(config, kRedirectToHttps), 1);
  replaceAll(config, "bind :443 ssl crt /etc/haproxy/certs/qora-api.pem",
             "bind 127.0.0.1:" + std::to_string(tlsPort_) + " ssl crt " + pem);
  replaceAll(config, "bind :80\n", "bind 127.0.0.1:" + std::to_string(port_) + "\n");
  if (plain == PlainHttp::kServed) {
    replaceAll(config, kRedirectToHttps, "");
  }
  EXPECT_EQ(count(config, kLoginLimit), 1);
  if (limit == LoginLimit::kLifted) {
    replaceAll(config, kLoginLimit, "{ sc_http_req_rate(0) gt 1000000 }");
  }
  for (std::size_t i = 0; i < kInstances; ++i) {
    EXPECT_EQ(count(config, "10.0.0.1" + std::to_string(i + 1) + ":8080"), 1);
    replaceAll(config, "10.0.0.1" + std::to_string(i + 1) + ":8080",
               "127.0.0.1:" + std::to_string(instancePorts[i]));
  }
  // mkstemp writes the final name into this array, so it must be writable and is copied only after
  // the call.
  char path[] = "/tmp/qora-haproxy-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  configPath_ = path;
  EXPECT_EQ(::write(fd, config.data(), config.size()), static_cast<ssize_t>(config.size()));
  ::close(fd);
  // With -db HAProxy stays in the foreground, so signals and captured output belong to this very
  // child.
  process_ = std::make_unique<ChildProcess>(QORA_HAPROXY, std::map<std::string, std::string>{},
                                            std::vector<std::string>{"-f", configPath_, "-db"});
  for (int attempt = 0; attempt < 200; ++attempt) {
    try {
      RawClient client(port_);
      const auto ready = client.roundTrip(get("/readyz"));
      // The 301 is HAProxy's own redirect, so in that mode the wait says nothing about the
      // instances.
      if (ready && ready->status == (plain == PlainHttp::kServed ? 200 : 301)) {
        return;
      }
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(25ms);
  }
  ADD_FAILURE() << "HAProxy never answered: " << log();
}

LoadBalancer::~LoadBalancer() {
  process_->signal(SIGTERM);
  process_->waitExit(5s);
  ::unlink(configPath_.c_str());
}

// A running total since HAProxy started. Adding standard output would count a change twice.
int LoadBalancer::transitions(const std::string& instance, const std::string& state) const {
  // HAProxy says it on standard error, and in its log on standard output.
  return count(process_->errors(), "qora_api/" + instance + " is " + state);
}

std::string LoadBalancer::log() const {
  return process_->output() + process_->errors();
}

}  // namespace qora::support
