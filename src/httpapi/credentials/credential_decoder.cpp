#include "httpapi/credentials/credential_decoder.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "httpapi/credentials/member_name.hpp"

namespace qora::httpapi {
namespace {

namespace json = boost::json;

// A complete value within the 16384-byte body cap nests at most 8192 levels (two bytes a level),
// so this refuses no body the cap lets through. The parser recurses once per level, about 100
// bytes of stack each in an optimised build and several times that under AddressSanitizer, so
// the limit is also what keeps a deeply nested body from exhausting the thread's stack.
constexpr std::size_t kMaxDepth = 8192;

// Collects the two fields from the parser's events. Only the top-level value and the members of
// the top-level object are looked at; everything nested deeper is skipped.
class FieldCollector {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  CredentialRequest take() { return std::move(request_); }
  // Objects and arrays open around the parser's position.
  std::size_t depth() const { return depth_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return open(Container::kObject, ec); }
  bool on_array_begin(json::error_code& ec) { return open(Container::kArray, ec); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == kMemberDepth) {
      key_.append(part.data(), part.size());
    }
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == kMemberDepth) {
      key_.append(part.data(), part.size());
      target_ = fieldNamed(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    switch (role()) {
      case Role::kTopLevel:
        return fail(ec, json::error::not_object);
      case Role::kField:
        text_.append(part.data(), part.size());
        return true;
      case Role::kSkipped:
        return true;
    }
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    switch (role()) {
      case Role::kTopLevel:
        return fail(ec, json::error::not_object);
      case Role::kField:
        text_.append(part.data(), part.size());
        field(target_) = std::exchange(text_, {});
        return true;
      case Role::kSkipped:
        return true;
    }
    return true;
  }

  bool on_null(json::error_code&) {
    if (role() == Role::kField) {
      field(target_).clear();
    }
    return true;
  }

  bool on_number_part(json::string_view, json::error_code& ec) { return notText(ec); }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return notText(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return notText(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return notText(ec); }
  bool on_bool(bool, json::error_code& ec) { return notText(ec); }

  // Comments are not enabled in the parse options, so these never run.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Container { kObject, kArray };
  enum class Field { kNone, kEmail, kPassword };
  // What the value that starts now is: the whole body, a wanted member, or something skipped.
  enum class Role { kTopLevel, kField, kSkipped };

  static constexpr std::size_t kMemberDepth = 1;

  static Field fieldNamed(std::string_view name) {
    if (memberNameMatches(name, "email")) {
      return Field::kEmail;
    }
    if (memberNameMatches(name, "password")) {
      return Field::kPassword;
    }
    return Field::kNone;
  }

  std::string& field(Field f) { return f == Field::kEmail ? request_.email : request_.password; }

  Role role() const {
    if (depth_ == 0) {
      return Role::kTopLevel;
    }
    return depth_ == kMemberDepth && target_ != Field::kNone ? Role::kField : Role::kSkipped;
  }

  static bool fail(json::error_code& ec, json::error e) {
    ec = e;
    return false;
  }

  // A number or boolean: never the whole body, never a wanted member.
  bool notText(json::error_code& ec) const {
    switch (role()) {
      case Role::kTopLevel:
        return fail(ec, json::error::not_object);
      case Role::kField:
        return fail(ec, json::error::not_string);
      case Role::kSkipped:
        return true;
    }
    return true;
  }

  bool open(Container container, json::error_code& ec) {
    const Role r = role();
    if (r == Role::kTopLevel && container == Container::kArray) {
      return fail(ec, json::error::not_object);
    }
    if (r == Role::kField) {
      return fail(ec, json::error::not_string);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;  // objects and arrays open around the next event
  Field target_ = Field::kNone;
  std::string key_;   // a top-level member name, as its parts arrive
  std::string text_;  // a wanted string value, as its parts arrive
  CredentialRequest request_;
};

json::parse_options parseOptions() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

}  // namespace

class CredentialDecoder::Parser : public json::basic_parser<FieldCollector> {
 public:
  Parser() : json::basic_parser<FieldCollector>(parseOptions()) {}
};

CredentialDecoder::CredentialDecoder() : parser_(std::make_unique<Parser>()) {}
CredentialDecoder::~CredentialDecoder() = default;
CredentialDecoder::CredentialDecoder(CredentialDecoder&&) noexcept = default;
CredentialDecoder& CredentialDecoder::operator=(CredentialDecoder&&) noexcept = default;

CredentialDecoder::Status CredentialDecoder::feed(std::string_view piece) {
  if (status_ != Status::kNeedMore) {
    return status_;
  }
  // Resuming the parser costs a step for every open object and array, so a deeply nested body
  // arriving a few bytes at a time would cost its depth times its size. Closing what is open
  // takes at least one byte per level: holding back fewer bytes than the depth can never hide
  // the end of the value, and the cost per byte stays constant.
  const std::size_t depth = parser_->handler().depth();
  if (held_.empty() && piece.size() >= depth) {
    return write(piece);
  }
  held_.append(piece);
  if (held_.size() < depth) {
    return status_;
  }
  return write(std::exchange(held_, {}));
}

CredentialDecoder::Status CredentialDecoder::write(std::string_view input) {
  json::error_code ec;
  // With more input announced, the parser stops right after the first value and reports done.
  parser_->write_some(true, input.data(), input.size(), ec);
  if (ec) {
    status_ = Status::kInvalid;
  } else if (parser_->done()) {
    status_ = Status::kDone;
  }
  return status_;
}

CredentialDecoder::Status CredentialDecoder::finish() {
  if (!held_.empty() && status_ == Status::kNeedMore) {
    write(std::exchange(held_, {}));
  }
  if (status_ != Status::kNeedMore) {
    return status_;
  }
  json::error_code ec;
  static constexpr char kNothing[] = "";
  parser_->write_some(false, kNothing, 0, ec);
  status_ = ec ? Status::kInvalid : Status::kDone;
  return status_;
}

CredentialRequest CredentialDecoder::take() {
  if (status_ != Status::kDone) {
    return {};
  }
  return parser_->handler().take();
}

}  // namespace qora::httpapi
