#include "httpapi/credentials/credential_decoder.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qora::httpapi {
namespace {

using Status = CredentialDecoder::Status;

constexpr std::size_t kBodyCap = 16384;

struct Decoded {
  Status status;
  CredentialRequest request;
};

Decoded decodeWhole(std::string_view body) {
  CredentialDecoder decoder;
  decoder.feed(body);
  const Status status = decoder.finish();
  return {status, decoder.take()};
}

Decoded decodeInPieces(const std::vector<std::string_view>& pieces) {
  CredentialDecoder decoder;
  for (const std::string_view piece : pieces) {
    decoder.feed(piece);
  }
  const Status status = decoder.finish();
  return {status, decoder.take()};
}

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(CredentialDecoder, AcceptedBodiesGiveTheirFields) {
  struct Case {
    std::string body;
    std::string email;
    std::string password;
  };
  const std::vector<Case> cases = {
      {R"({"email":"a@b.c","password":"secret"})", "a@b.c", "secret"},
      {R"({"password":"p","email":"e"})", "e", "p"},
      {"null", "", ""},
      {"{}", "", ""},
      {" \t\r\n{\"email\":\"x\"}", "x", ""},
      {" null ", "", ""},
      // Letter case of the names does not matter; the last occurrence wins, null included.
      {R"({"EMAIL":"a","PASSWORD":"b"})", "a", "b"},
      {R"({"eMaIl":"a","PassWord":"b"})", "a", "b"},
      {R"({"EMAIL":"a","email":"b"})", "b", ""},
      {R"({"email":"a","Email":"b","eMAIL":"c"})", "c", ""},
      {R"({"email":"a","Email":null})", "", ""},
      {R"({"email":null,"EMAIL":"a"})", "a", ""},
      {R"({"email":"a","password":null})", "a", ""},
      {R"({"password":"x","password":"y"})", "", "y"},
      // Names are compared after decoding, under Unicode simple case folding: U+017F (long s)
      // folds to "s"; U+0130 (I with dot) has no single-letter folding, so it names nothing.
      {R"({"\u0045mail":"a","pass\u0057ord":"b"})", "a", "b"},
      {"{\"pa\u017F\u017Fword\":\"b\"}", "", "b"},
      {"{\"EMA\u0130L\":\"a\"}", "", ""},
      {R"({"emails":"a","e-mail":"b","email ":"c","mail":"d","":"e"})", "", ""},
      // Other members are skipped whatever they hold, a nested "email" of any type included.
      {R"({"a":1,"b":[1,{"c":null}],"d":{"email":5,"password":[]},"e":true,"f":"s","g":-1e9,)"
       R"("email":"x"})",
       "x", ""},
      // Only the first value is read.
      {R"({"email":"x"} trailing garbage {)", "x", ""},
      {R"({"email":"x"}{"email":"y"})", "x", ""},
      {R"({"email":"x"}])", "x", ""},
      {"null garbage", "", ""},
      // Strings as RFC 8259 has them.
      {R"({"email":"\u0041\n\"\\\/\b\f\r\t"})", "A\n\"\\/\b\f\r\t", ""},
      {R"({"password":"\ud83d\ude00\u00e9\u4f8b"})", "", "\U0001F600\u00e9\u4f8b"},
      {"{\"email\":\"\u00fc@\u4f8b\u3048.jp\",\"password\":\"\U0001F600\"}",
       "\u00fc@\u4f8b\u3048.jp", "\U0001F600"},
      {R"({"password":"a\u0000b"})", "", std::string("a\0b", 3)},
      {R"({"password":"  spaced  "})", "", "  spaced  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Decoded got = decodeWhole(c.body);
    EXPECT_EQ(got.status, Status::kDone);
    EXPECT_EQ(got.request.email, c.email);
    EXPECT_EQ(got.request.password, c.password);
  }
}

TEST(CredentialDecoder, RefusedBodiesAreInvalid) {
  const std::vector<std::string> bodies = {
      // Nothing, or not a whole value.
      "",
      " \t\r\n",
      "{",
      R"({"email")",
      R"({"email":)",
      R"({"email":"a)",
      R"({"email":"a")",
      R"({"email":"a",)",
      "nul",
      // A top-level value other than an object or null.
      "[]",
      R"([{"email":"a"}])",
      R"("a@b.c")",
      "1",
      "-1.5e3",
      "true",
      "false",
      // A wanted member that is not a string or null.
      R"({"email":1})",
      R"({"EMAIL":0.5})",
      R"({"password":true})",
      R"({"Password":false})",
      R"({"email":{}})",
      R"({"email":[]})",
      R"({"password":["secret"]})",
      R"({"email":"a","PASSWORD":{"x":"y"}})",
      R"({"email":1,"email":"a"})",
      // Malformed JSON.
      "x{}",
      R"({email:"a"})",
      R"({'email':'a'})",
      R"({"email":"a",})",
      R"({"email":"a" "password":"b"})",
      R"({"email":"a"/* note */})",
      R"({"email":"\x"})",
      R"({"email":"\u12"})",
      "{\"email\":\"a\nb\"}",
      "{\"email\":\"a\tb\"}",
      R"({"a":[1,]})",
      R"({"a":01})",
      R"({"a":nul})",
      // Malformed UTF-8 and unpaired surrogates, in wanted and skipped members alike.
      "{\"email\":\"a\xFF\"}",
      "{\"password\":\"\xC3\"}",
      "{\"other\":\"\xED\xA0\x80\"}",
      "{\"\xC0\xAF\":1}",
      R"({"email":"\ud800"})",
      R"({"password":"\udc00x"})",
      R"({"other":"\ud83dx"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(::testing::PrintToString(body));
    const Decoded got = decodeWhole(body);
    EXPECT_EQ(got.status, Status::kInvalid);
    EXPECT_EQ(got.request.email, "");
    EXPECT_EQ(got.request.password, "");
  }
}

TEST(CredentialDecoder, AnySplitIntoPiecesDecodesAlike) {
  const std::string body =
      " {\"Email\":\"\u00c4b\\u00e9\\ud83d\\ude00@x.y\",\"skip\":[1.5e2,{\"k\":null},true],"
      "\"PASSWORD\":\"p\\\"w\\\\d\u4f8b\",\"n\":-12} tail";
  const std::string email = "\u00c4b\u00e9\U0001F600@x.y";
  const std::string password = "p\"w\\d\u4f8b";

  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string_view whole = body;
    const Decoded got = decodeInPieces({whole.substr(0, cut), whole.substr(cut)});
    EXPECT_EQ(got.status, Status::kDone);
    EXPECT_EQ(got.request.email, email);
    EXPECT_EQ(got.request.password, password);
  }

  // Byte by byte: more is needed until the closing brace, done from there on.
  CredentialDecoder decoder;
  const std::size_t closingBrace = body.rfind('}');
  for (std::size_t i = 0; i < body.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoder.feed(std::string_view(body).substr(i, 1)),
              i < closingBrace ? Status::kNeedMore : Status::kDone);
  }
  EXPECT_EQ(decoder.finish(), Status::kDone);
  const CredentialRequest request = decoder.take();
  EXPECT_EQ(request.email, email);
  EXPECT_EQ(request.password, password);
}

TEST(CredentialDecoder, StopsAtTheEndOfTheFirstValue) {
  CredentialDecoder decoder;
  EXPECT_EQ(decoder.feed(R"({"email":"a"} {"email":)"), Status::kDone);
  EXPECT_EQ(decoder.feed("\xFF not json"), Status::kDone);
  EXPECT_EQ(decoder.finish(), Status::kDone);
  EXPECT_EQ(decoder.take().email, "a");
}

TEST(CredentialDecoder, StaysInvalidOnceInvalid) {
  CredentialDecoder decoder;
  EXPECT_EQ(decoder.feed(R"({"password":"0123456789","email":1)"), Status::kInvalid);
  EXPECT_EQ(decoder.feed(R"(,"email":"a"})"), Status::kInvalid);
  EXPECT_EQ(decoder.finish(), Status::kInvalid);
  const CredentialRequest request = decoder.take();
  EXPECT_EQ(request.email, "");
  EXPECT_EQ(request.password, "");
}

TEST(CredentialDecoder, GivesNoFieldsBeforeTheValueIsComplete) {
  CredentialDecoder decoder;
  EXPECT_EQ(decoder.feed(R"({"email":"a","password":"0123456789")"), Status::kNeedMore);
  const CredentialRequest request = decoder.take();
  EXPECT_EQ(request.email, "");
  EXPECT_EQ(request.password, "");
}

TEST(CredentialDecoder, DeepestNestingThatFitsTheCapDecodes) {
  // The object and 8189 arrays: every byte of the cap spent on nesting.
  const std::string body = "{\"\":" + nested(8189) + "}";
  ASSERT_LE(body.size(), kBodyCap);
  ASSERT_GT(body.size() + 2, kBodyCap);
  EXPECT_EQ(decodeWhole(body).status, Status::kDone);

  const Decoded withField = decodeWhole(R"({"x":)" + nested(8000) + R"(,"EMAIL":"a"})");
  EXPECT_EQ(withField.status, Status::kDone);
  EXPECT_EQ(withField.request.email, "a");
}

TEST(CredentialDecoder, DeepNestingArrivingByteByByteEndsAtItsClosingBrace) {
  // The decoder holds short pieces back while the nesting is deep (so that the parser does not
  // step through every open level at every byte); the value must still end where it ends.
  const std::string body = R"({"x":)" + nested(8150) + R"(,"email":"a"} tail)";
  const std::size_t closingBrace = body.rfind('}');
  CredentialDecoder decoder;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const Status status = decoder.feed(std::string_view(body).substr(i, 1));
    // Holding input back never hides the end of the value.
    ASSERT_EQ(status, i < closingBrace ? Status::kNeedMore : Status::kDone) << i;
  }
  EXPECT_EQ(decoder.take().email, "a");

  // A fault deep inside still makes the body invalid, at the latest when it ends.
  CredentialDecoder broken;
  const std::string faulty = R"({"x":)" + std::string(5000, '[') + "}";
  for (const char c : faulty) {
    broken.feed(std::string_view(&c, 1));
  }
  EXPECT_EQ(broken.finish(), Status::kInvalid);
}

TEST(CredentialDecoder, FarDeeperNestingIsRefusedWithoutExhaustingTheStack) {
  // Unbounded, the parser's recursion would need far more than a thread's stack here.
  for (const std::size_t levels : {std::size_t{16'000}, std::size_t{1'000'000}}) {
    SCOPED_TRACE(levels);
    CredentialDecoder decoder;
    EXPECT_EQ(decoder.feed(R"({"ignored":)" + std::string(levels, '[')), Status::kInvalid);
    EXPECT_EQ(decoder.feed(std::string(levels, ']') + "}"), Status::kInvalid);
  }
}

}  // namespace
}  // namespace qora::httpapi
