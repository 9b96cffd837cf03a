#include "support/connection_recorder.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "support/answer_record.hpp"
#include "support/beast_response.hpp"
#include "support/raw_http.hpp"

namespace qora::testing {

namespace {

namespace beasthttp = boost::beast::http;
using boost::system::error_code;

// Room for the hostile tests' headers just under the server's 1 MiB limit; past this the
// request counts as unreadable, which only refusals may answer.
constexpr std::uint64_t kHeaderLimit = 4 << 20;

// A request body only matters for where the next request starts: it is read and dropped.
struct DroppedBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(beasthttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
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
  std::optional<beasthttp::request_parser<DroppedBody>> request;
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
        const auto& head = request->get();
        unanswered.push_back(
            RecordedRequest{std::string(head.method_string()), std::string(head.target())});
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

}  // namespace qora::testing
