#include "support/connection_recorder.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "support/answer_record.hpp"
#include "support/beast_response.hpp"
#include "support/raw_http.hpp"

namespace qora::support {

namespace {

namespace beasthttp = boost::beast::http;
using boost::beast::string_view;
using boost::system::error_code;

// Room for the hostile tests' headers just under the server's 1 MiB limit; past this the
// request counts as unreadable, which only refusals may answer.
constexpr std::uint64_t kHeaderLimit = 4 << 20;

// Finds where each request starts and what it asks for; fields and bodies are dropped. Beast's
// own request parser would keep the fields, and refuses the hostile tests' long ones.
class RequestSplitter : public beasthttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;

 private:
  void on_request_impl(beasthttp::verb, string_view methodText, string_view targetText, int,
                       error_code&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(beasthttp::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

template <class Parser>
void openEnded(Parser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(true);
}

}  // namespace

struct ConnectionRecorder::Streams {
  // One thread may send while another reads.
  std::mutex mutex;
  // Requests whose head went out whole, oldest first, not answered yet; nullopt for bytes
  // that were no readable request.
  std::deque<std::optional<RecordedRequest>> unanswered;
  std::optional<RequestSplitter> request;
  bool requestQueued = false;
  std::string unparsedSent;
  bool sentUnreadable = false;  // nothing after that can be told apart

  std::optional<beasthttp::response_parser<beasthttp::string_body>> answer;
  std::string unparsedReceived;
  bool receivedUnreadable = false;

  std::optional<RecordedRequest> answeredRequest() {
    if (unanswered.empty()) {
      return std::nullopt;
    }
    std::optional<RecordedRequest> request = std::move(unanswered.front());
    unanswered.pop_front();
    return request;
  }

  void sent(std::string_view bytes) {
    if (sentUnreadable) {
      return;
    }
    unparsedSent.append(bytes);
    while (!unparsedSent.empty()) {
      if (!request) {
        openEnded(request.emplace());
        requestQueued = false;
      }
      error_code ec;
      const std::size_t used = request->put(boost::asio::buffer(unparsedSent), ec);
      unparsedSent.erase(0, used);
      if (request->is_header_done() && !requestQueued) {
        unanswered.push_back(RecordedRequest{request->method, request->target});
        requestQueued = true;
      }
      if (ec && ec != beasthttp::error::need_more) {
        if (!requestQueued) {
          unanswered.push_back(std::nullopt);
        }
        sentUnreadable = true;
        return;
      }
      if (request->is_done()) {
        request.reset();
      } else if (used == 0 || ec) {
        return;
      }
    }
  }

  void received(std::string_view bytes) {
    if (receivedUnreadable) {
      return;
    }
    unparsedReceived.append(bytes);
    while (!unparsedReceived.empty()) {
      if (!answer) {
        openEnded(answer.emplace());
        // An answer to HEAD announces a body that it does not carry.
        const bool head =
            !unanswered.empty() && unanswered.front() && unanswered.front()->method == "HEAD";
        answer->skip(head);
      }
      error_code ec;
      const std::size_t used = answer->put(boost::asio::buffer(unparsedReceived), ec);
      unparsedReceived.erase(0, used);
      if (ec && ec != beasthttp::error::need_more) {
        receivedUnreadable = true;
        return;
      }
      if (answer->is_done()) {
        answered(parsedFrom(answer->get()));
        answer.reset();
      } else if (used == 0 || ec) {
        return;
      }
    }
  }

  void answered(const ParsedResponse& response) {
    if (response.status >= 200) {
      recordAnswer(answeredRequest(), response);
    }
  }
};

ConnectionRecorder::ConnectionRecorder(std::uint16_t port)
    : streams_(recordsAnswersFrom(port) ? std::make_unique<Streams>() : nullptr) {}

ConnectionRecorder::ConnectionRecorder(ConnectionRecorder&&) noexcept = default;

ConnectionRecorder::~ConnectionRecorder() = default;

void ConnectionRecorder::sent(std::string_view bytes) {
  if (streams_) {
    const std::lock_guard lock(streams_->mutex);
    streams_->sent(bytes);
  }
}

void ConnectionRecorder::received(std::string_view bytes) {
  if (streams_) {
    const std::lock_guard lock(streams_->mutex);
    streams_->received(bytes);
  }
}

void ConnectionRecorder::answered(const ParsedResponse& answer) {
  if (streams_) {
    const std::lock_guard lock(streams_->mutex);
    streams_->answered(answer);
  }
}

}  // namespace qora::support
