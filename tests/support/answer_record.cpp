/*
 * Turns answers received from the API server into JSON lines and appends them to a file named
 * after the process id. Two pieces of process-wide state carry this: a mutex-guarded multiset of
 * marked ports, and the file, which opens on the first recorded answer. RecordedApiPort objects
 * add and remove ports, with apiPortOf telling which port a program and its environment stand for.
 * recordAnswer does not look at the folder or the ports itself, so recordsAnswersFrom has to be
 * asked first.
 */
#include "support/answer_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/json_writer.hpp"
#include "http/headers.hpp"
#include "http/target.hpp"

namespace qora::support {

namespace {

// A function-local static is built on first use, even when several threads arrive at once, so this
// does not depend on the initialization order of other files.
std::mutex& portsMutex() {
  static std::mutex mutex;
  return mutex;
}

// A multiset: a second binary started on a port in use fails, and its end must not unmark the
// first one's port.
std::multiset<std::uint16_t>& apiPorts() {
  static std::multiset<std::uint16_t> ports;
  return ports;
}

// The environment is read once, and later changes to the variable have no effect. Unset and empty
// both give "", which turns recording off in recordsAnswersFrom.
const std::string& recordFolder() {
  static const std::string folder = [] {
    const char* value = std::getenv("QORA_CONTRACT_RECORD");
    return std::string(value == nullptr ? "" : value);
  }();
  return folder;
}

// This process's file, opened on the first answer and kept open until the process ends.
class AnswerFile {
 public:
  AnswerFile() {
    // The error_code overload keeps a failure here from throwing; a folder that cannot be used
    // shows up when the open below fails.
    std::error_code ignored;
    std::filesystem::create_directories(recordFolder(), ignored);
    const std::string path = recordFolder() + "/" + std::to_string(::getpid()) + ".jsonl";
    // O_APPEND extends a file left under the same process id, and O_CLOEXEC keeps the descriptor
    // out of programs the tests execute. If the open fails, fd_ stays negative and append() skips
    // its write, so the failure is reported once and not for each answer.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot record answers in " << path << ": " << std::strerror(errno);
    }
  }
  AnswerFile(const AnswerFile&) = delete;
  AnswerFile& operator=(const AnswerFile&) = delete;
  ~AnswerFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  // One whole line per write, so that lines of several threads never mix.
  void append(const std::string& line) {
    const std::lock_guard lock(mutex_);
    // A short write counts as a failure too; the rest of the line is not retried.
    if (fd_ >= 0 && ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "an answer was not recorded: " << std::strerror(errno);
    }
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

bool isTokenCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Session tokens are secrets and stay out of the files. A token of the documented form (43
// characters of URL-safe base64) becomes another of that form, anything else a text that
// matches no token, so that the check judges the form as it would the real value.
std::string withoutSessionToken(const std::string& setCookie) {
  constexpr std::string_view kName = "qora_session=";
  if (!setCookie.starts_with(kName)) {
    return setCookie;
  }
  // Without attributes find() gives npos, which min() clamps to the size, so the final substr(end)
  // is empty. For "qora_session=abc; Path=/" the name takes 13 characters, end is 16 and the token
  // is "abc", giving "qora_session=(not a token); Path=/".
  const std::size_t end = std::min(setCookie.find(';'), setCookie.size());
  const std::string_view token =
      std::string_view(setCookie).substr(kName.size(), end - kName.size());
  // An empty value holds no token to hide, so the header is kept as received.
  if (token.empty()) {
    return setCookie;
  }
  const bool tokenForm =
      token.size() == 43 && std::all_of(token.begin(), token.end(), isTokenCharacter);
  return std::string(kName) + (tokenForm ? std::string(43, 'T') : "(not a token)") +
         setCookie.substr(end);
}

// Gives nullopt when the request is unknown, its target yields no path, or routingPath rejects
// that path. The routed path is a view that may lie in scratch, so it is copied into a string
// before scratch is destroyed.
std::optional<std::string> routedPath(const std::optional<RecordedRequest>& request) {
  if (!request) {
    return std::nullopt;
  }
  const std::optional<std::string_view> raw = http::targetPath(request->method, request->target);
  std::string scratch;
  if (!raw) {
    return std::nullopt;
  }
  const std::optional<std::string_view> routed = http::routingPath(*raw, scratch);
  return routed ? std::optional<std::string>(*routed) : std::nullopt;
}

void optionalString(JsonWriter& json, const std::optional<std::string>& value) {
  if (value) {
    json.string(*value);
  } else {
    json.null();
  }
}

// Headers become an array of [name, value] pairs, not an object, so repeated names such as
// Set-Cookie and their order survive. An unknown request leaves method, target and path null.
std::string answerLine(const std::optional<RecordedRequest>& request,
                       const ParsedResponse& answer) {
  // This is null when no test is running, for example in environment setup; the test name is then
  // empty.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string line;
  JsonWriter json(line, JsonEscaping::kPlain);
  json.beginObject().key("test").string(
      test == nullptr ? "" : std::string(test->test_suite_name()) + "." + test->name());
  json.key("method");
  optionalString(json, request ? std::optional(request->method) : std::nullopt);
  json.key("target");
  optionalString(json, request ? std::optional(request->target) : std::nullopt);
  json.key("path");
  optionalString(json, routedPath(request));
  json.key("status").number(answer.status).key("headers").beginArray();
  for (const auto& [name, value] : answer.headers) {
    json.beginArray().string(name);
    json.string(http::Headers::equalsIgnoringCase(name, "Set-Cookie") ? withoutSessionToken(value)
                                                                      : value);
    json.endArray();
  }
  json.endArray().key("body").string(answer.body).endObject();
  line.push_back('\n');
  return line;
}

}  // namespace

RecordedApiPort::RecordedApiPort(std::uint16_t port) : port_(port) {
  const std::lock_guard lock(portsMutex());
  apiPorts().insert(port_);
}

RecordedApiPort::~RecordedApiPort() {
  const std::lock_guard lock(portsMutex());
  // Erasing through an iterator removes one entry; erasing by value would drop every entry for the
  // port, including another holder's.
  apiPorts().erase(apiPorts().find(port_));
}

std::optional<std::uint16_t> apiPortOf(const std::string& program,
                                       const std::map<std::string, std::string>& environment) {
  const auto address = environment.find("QORA_HTTP_ADDR");
  if (std::filesystem::path(program).filename() != "qora-api" || address == environment.end()) {
    return std::nullopt;
  }
  const std::string& text = address->second;
  // The last colon separates the port, so an IPv6 host's own colons do no harm: "[::1]:8080" gives
  // 8080.
  const std::size_t colon = text.rfind(':');
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  // Trailing text such as "80x" stops the parse before the end. An empty port or one too large,
  // such as 70000, leaves port at 0, so the last test rejects those along with a literal 0.
  if (colon == std::string::npos ||
      std::from_chars(text.data() + colon + 1, end, port).ptr != end || port == 0) {
    return std::nullopt;
  }
  return port;
}

bool recordsAnswersFrom(std::uint16_t port) {
  // With recording off, this returns before taking the lock.
  if (recordFolder().empty()) {
    return false;
  }
  const std::lock_guard lock(portsMutex());
  return apiPorts().contains(port);
}

void recordAnswer(const std::optional<RecordedRequest>& request, const ParsedResponse& answer) {
  static AnswerFile file;
  file.append(answerLine(request, answer));
}

}  // namespace qora::support
