#include "src/telemetry/redaction.hpp"

#include <gtest/gtest.h>

namespace orvek::telemetry {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(RedactLine, Table) {
  const Case cases[] = {
      // Lines and whitespace.
      {"", ""},
      {" \t\u00a0\u3000 ", " \t\u00a0\u3000 "},
      {"plain words stay", "plain words stay"},
      {"a  token=x\t\tb\u00a0password:y\u3000c", "a  token=<redacted>\t\tb\u00a0password:<redacted>\u3000c"},
      {"token=abc\u200bdef", "token=<redacted>"},  // zero width space does not cut
      {",", ","},
      {"[]", "[]"},
      // Secret-looking keys, anywhere inside the key, any case; the key keeps its letters.
      {"monkey=banana", "monkey=<redacted>"},
      {"author:Jane", "author:<redacted>"},
      {"accessibility=on", "accessibility=<redacted>"},
      {"TOKEN=1 Token:2", "TOKEN=<redacted> Token:<redacted>"},
      {"api_key=x:y=z", "api_key=<redacted>"},
      // Only the first separator counts.
      {"user:token=abc", "user:token=abc"},
      {"user=password:hunter2", "user=password:hunter2"},
      // A key with no value is judged whole by the value rules; the credential after it by value rules alone.
      {"Authorization: Bearer abc", "Authorization: Bearer <redacted>"},
      {"Authorization: Bearer sk-ant-api03-abc", "Authorization: Bearer <redacted>"},
      {":sk-abc", ":sk-abc"},  // judged whole: no token form at its start
      {"=user@example.com", "<email>"},
      // Quoted pairs and one-piece JSON.
      {"\"token\":\"abc\",", "\"token\":<redacted>\","},
      {"{\"refresh\":\"abc\",\"x\":1}", "{\"refresh\":<redacted>"},
      {"{\"a\":1,\"password\":\"hunter2\"}", "{\"a\":1,\"password\":\"<redacted>\"}"},
      {"at 10:15:02 ok", "at 10:15:02 ok"},
      // E-mail addresses.
      {"mail (jane@example.com), [bob@x.io] \"eve@y.org\"", "mail (<email>), [<email>] \"<email>\""},
      {"write to jane@example.com.", "write to <email>."},
      {"jane@localhost @example.com user@.com", "jane@localhost @example.com user@.com"},
      {"a@b@c.d", "<email>"},
      {"jane@example.com:8080", "jane@example.com:8080"},
      {"https://user@host.example.com/path", "https:<email>"},
      // Secrets in URL queries: every name=value part is judged by its key; code and state only in a query.
      {"connect wss://api.example.com/ws?token=abc123def456 failed", "connect wss://api.example.com/ws?token=<redacted> failed"},
      {"GET /callback?code=4/0AbC&state=xyz&scope=email", "GET /callback?code=<redacted>&state=<redacted>&scope=email"},
      {"http://127.0.0.1:5/cb?x=1;access_token=abc&y=2", "http://127.0.0.1:5/cb?x=1;access_token=<redacted>&y=2"},
      {"\"/ws?token=abc\",", "\"/ws?token=<redacted>\","},
      {"user=bob&password=hunter2", "user=bob&password=<redacted>"},
      {"password=a;b&c", "password=<redacted>"},  // outside a query a secret runs to the end of the piece
      {"session error code=4001 reason=busy", "session error code=4001 reason=busy"},
      {"state=listening code=1000", "state=listening code=1000"},
      // A Bearer value is secret whatever its length; white space may stand around a separator.
      {"bearer x", "bearer <redacted>"},
      {"Authorization:  Bearer  abc", "Authorization:  Bearer  <redacted>"},
      {"password: hunter2 was wrong", "password: <redacted> was wrong"},
      {"token = abc123 and token =abc123 and token= abc123", "token = <redacted> and token =<redacted> and token= <redacted>"},
      {"{\"refresh_token\": \"r-abc-123\", \"x\": 1}", "{\"refresh_token\": \"<redacted>\", \"x\": 1}"},
      {"\"access\" : \"a1\"", "\"access\" : \"<redacted>\""},
      {"Content-Type: text/plain", "Content-Type: text/plain"},
      {"token", "token"},
      {"password:", "password:"},
      // An address at the end of a sentence loses its punctuation before it is judged.
      {"mail jane@example.com! or bob@example.org... or eve@example.net:", "mail <email>! or <email>... or <email>:"},
      // Token forms, in any case, whatever their length.
      {"sk-1 SK_2 gsk_3 phc_4 GHP_5 AIzaSy eyJhbGci", "<redacted> <redacted> <redacted> <redacted> <redacted> <redacted> <redacted>"},
      {"skip sketch", "skip sketch"},
      {"sk-etch", "<redacted>"},
      // Long values.
      {"abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz01234"},          // 31
      {"abcdefghijklmnopqrstuvwxyz012345", "<redacted>"},                              // 32
      {"abcdefghijklmnopqrstuvwxyzabcdefgh", "abcdefghijklmnopqrstuvwxyzabcdefgh"},  // letters only
      {"123456789012345678901234567890123", "123456789012345678901234567890123"},    // digits only
      {"abcdefghijklmnop%rstuvwxyz0123456", "abcdefghijklmnop%rstuvwxyz0123456"},
      {"abcdefghijklmnop\u00e9rstuvwxyz0123456", "abcdefghijklmnop\u00e9rstuvwxyz0123456"},
      {"d41d8cd98f00b204e9800998ecf8427e", "<redacted>"},
      {"123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"},
      {"123E4567-E89B-12D3-A456-426614174000", "123E4567-E89B-12D3-A456-426614174000"},
      {"anon-123e4567-e89b-12d3-a456-426614174000", "anon-123e4567-e89b-12d3-a456-426614174000"},
      {"id=anon-123e4567-e89b-12d3-a456-426614174000", "id=anon-123e4567-e89b-12d3-a456-426614174000"},
      {"ANON-123e4567-e89b-12d3-a456-426614174000", "<redacted>"},
      {"123e4567-e89b-12d3-a456-426614174000-1", "<redacted>"},
      {"123e4567e89b12d3a456426614174000", "<redacted>"},
      {"/var/lib/orvek/models/ggml-base-q5_1.bin", "<redacted>"},
      {"C:/Users/dev/AppData/orvek/models/v2.bin", "C:<redacted>"},
      {"C:\\Users\\dev\\AppData\\orvek\\models\\v2.bin", "C:\\Users\\dev\\AppData\\orvek\\models\\v2.bin"},
      // A quoted value with spaces, as the log writes key="value": everything up to its closing quote is the
      // value, replaced whole. An escaped quote does not close it.
      {"sent Authorization=\"Bearer abc123\" status=401", "sent Authorization=\"Bearer <redacted>\" status=401"},
      {"password=\"correct horse battery\" ok=1", "password=\"<redacted>\" ok=1"},
      {"secret=\"a \\\"b c\\\" d\" x=1", "secret=\"<redacted>\" x=1"},
      {"token: \"two words\" x=1", "token: \"<redacted> <redacted>\" x=1"},
      {"token =\"two words\" x=1", "token =<redacted> <redacted>\" x=1"},
      {"password=\"never closed", "password=<redacted> <redacted>"},
      // The credential after an authorization scheme, however the header is written.
      {"Authorization:Bearer x", "Authorization:Bearer <redacted>"},
      {"{\"Authorization\":\"Bearer x\"}", "{\"Authorization\":\"Bearer <redacted>\"}"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic <redacted>"},
      {"Proxy-Authorization: basic dXNlcjpwYXNz", "Proxy-Authorization: basic <redacted>"},
      {"basic setup done", "basic setup done"},
      // A secret member of compact JSON after the first one.
      {"{\"user\":\"x\",\"access_token\":\"tok123\"}", "{\"user\":\"x\",\"access_token\":\"<redacted>\"}"},
      {"{\"user\":\"x\",\"password\":\"hunter2\"}", "{\"user\":\"x\",\"password\":\"<redacted>\"}"},
      {"{\"id\":7,\"secret\":42,\"ok\":true,\"apiKey\":\"k\\\"1\"}",
       "{\"id\":7,\"secret\":<redacted>,\"ok\":true,\"apiKey\":\"<redacted>\"}"},
      {"{\"user\":\"x\",\"password\":\"two words\"} done", "{\"user\":\"x\",\"password\":\"<redacted> <redacted>\"} done"},
      {"{\"user\":\"x\",\"n\":2}", "{\"user\":\"x\",\"n\":2}"},
      // Cookie headers: the whole rest of the line is cookies.
      {"Cookie: sid=abc123; theme=dark", "Cookie: <redacted> <redacted>"},
      {"set-cookie: sid=abc123; Path=/; HttpOnly", "set-cookie: <redacted> <redacted> <redacted>"},
      {"Cookie:sid=abc123; theme=dark", "Cookie:<redacted> <redacted>"},
      {"cookie=abc123 status=200", "cookie=<redacted> status=200"},
      // A URL fragment carries parameters like a query.
      {"open https://app.example.com/cb#access_token=abc123&expires_in=3600&state=xyz",
       "open https://app.example.com/cb#access_token=<redacted>&expires_in=3600&state=<redacted>"},
      // The password of a URL's user information.
      {"postgres://bob:hunter2@localhost:5432/app?sslmode=require",
       "postgres://bob:<redacted>@localhost:5432/app?sslmode=require"},
      {"redis://:s3cret@cache:6379/0", "redis://:<redacted>@cache:6379/0"},
      {"https://bob:hunter2@db.example.com/x", "https:<email>"},
      {"ssh://git@host:22/repo", "ssh://git@host:22/repo"},
      // Percent-encoded values are judged as what they encode.
      {"/login?next=%2Fcb%3Faccess_token%3Dabc123&x=1", "/login?next=<redacted>&x=1"},
      {"sig=AbCdEfGhIjKlMnOp%2BQrStUvWxYz012345%3D", "sig=<redacted>"},
      {"to=jane%40example.com", "to=<email>"},
      {"token%3Dabc123", "<redacted>"},
      {"done 50%25 of a%20b", "done 50%25 of a%20b"},
      {"%25252541 %2525252541", "%25252541 <redacted>"},  // encoded inside itself four times, then five
      // Further key words.
      {"passphrase=open-sesame PWD:hunter2 db_pwd=x", "passphrase=<redacted> PWD:<redacted> db_pwd=<redacted>"},
      // A field of the log writer is unescaped, redacted as text of its own and escaped again; a field without
      // secrets stays byte for byte, and a path before a colon is no key.
      {R"(failed body="{\"user\":\"x\",\"access_token\":\"tok\"}" n=2)",
       R"(failed body="{\"user\":\"x\",\"access_token\":\"<redacted>\"}" n=2)"},
      {R"(m="a\\b \"c\"\ntoken: t1" x="\"\\q")", R"(m="a\\b \"c\"\ntoken: <redacted>" x="\"\\q")"},
      {"error=\"POST /auth/refresh: 401\"", "error=\"POST /auth/refresh: 401\""},
      {"POST /auth/refresh: http 400", "POST /auth/refresh: http 400"},
      // Every authorization scheme: a known one stays, an unknown one goes with its credential.
      {"Authorization: Token abc def", "Authorization: Token <redacted> <redacted>"},
      {"Authorization: Custom abc", "Authorization: <redacted> <redacted>"},
      {"Authorization : Digest a=\"b\", c=1", "Authorization : Digest <redacted> <redacted>"},
      // Other separators, single quotes, signed addresses.
      {"secret => hunter2 and secret =>x", "secret => <redacted> and secret =><redacted>"},
      {"api_key='abc 123' done", "api_key=<redacted> <redacted>' done"},
      {"?X-Amz-Signature=ab&SIG=cd&design=ok", "?X-Amz-Signature=<redacted>&SIG=<redacted>&design=ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_line(c.in), c.out) << "input: " << c.in;
}

TEST(RedactParts, TokenKeepsItsWhitespaceAndValueGivesMarkerOrNothing) {
  EXPECT_EQ(redact_token("token=a\t"), "token=<redacted>\t");
  EXPECT_EQ(redact_token("word\u3000"), "word\u3000");
  EXPECT_EQ(redact_secrets(""), "");
  EXPECT_EQ(redact_value("jane@example.com"), "<email>");
  EXPECT_EQ(redact_value("hello"), std::nullopt);
}

TEST(ReplaceHomeDir, Table) {
  struct HomeCase {
    const char* text;
    const char* home;
    const char* out;
  };
  const HomeCase cases[] = {
      {"/home/dev/a and /home/dev/b", "/home/dev", "~/a and ~/b"},
      {"/home/dev/a", "/home/dev/", "~/a"},
      {"/home/dev/a", "/home/dev///", "~/a"},
      {"/home/devops/x", "/home/dev", "~ops/x"},
      {"/HOME/DEV/x", "/home/dev", "/HOME/DEV/x"},
      {"\\home\\dev\\x", "/home/dev", "\\home\\dev\\x"},
      {"/home/dev/x", "", "/home/dev/x"},
      {"/home/dev/x", "/", "/home/dev/x"},
      {"/home/dev/x", "///", "/home/dev/x"},
      {"aaaa", "aa", "~~"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_home_dir(c.text, c.home), c.out) << c.text << " / " << c.home;
}

}  // namespace
}  // namespace orvek::telemetry
