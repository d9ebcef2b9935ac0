/*
 * Fixes which configurations are accepted, the exact message of each refusal tested and the order
 * in which the rules are tried. The tests start from a generated configuration that is valid as it
 * stands, edit it through JSON pointers with apply, and read the outcome from message_of, where an
 * empty string means valid. One test piles up broken rules to prove their order, and another tries
 * single values on both sides of a rule. The last covers reducing an HTTPS address to its origin.
 */
#include <gtest/gtest.h>

#include <optional>

#include "config/initial_config.hpp"
#include "config/url_origin.hpp"
#include "config/validate_config.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

// A change to a configuration: set the value at a JSON pointer, or remove the
// member there when value is empty.
struct Change {
  std::string pointer;
  // Json(nullptr) stores a null, while std::nullopt removes the member. The difference matters: a
  // null app is valid, an absent one is refused.
  std::optional<Json> value;
};

void apply(Json& config, const Change& change) {
  Json::json_pointer pointer(change.pointer);
  if (change.value) {
    // Indexing by pointer creates a missing member, which lets a change add optional parts such as
    // /pendingApp.
    config[pointer] = *change.value;
  } else {
    // A value cannot remove itself, so the last part of the pointer is erased from its parent
    // object.
    config[pointer.parent_pointer()].erase(pointer.back());
  }
}

// Only Error is caught. A JSON type exception escapes and fails the test, so validate_config has
// to check a value's type before reading it.
std::string message_of(const Json& config) {
  try {
    validate_config(config);
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

Json valid_config() { return initial_config("/home/op/.local/share/tarv"); }

std::string range(const char* name, const char* min, const char* max) {
  return std::string(name) + " must be an integer between " + min + " and " + max;
}

// The other tests build on this result: a fault in the generated configuration would blur the
// messages they expect.
TEST(ValidateConfig, InitialConfigIsValid) { EXPECT_EQ(message_of(valid_config()), ""); }

// One broken rule per step, in the order the rules are checked. Case i is
// checked with the changes i..n applied together (later ones first), so each
// message must win over every rule listed after it.
TEST(ValidateConfig, RulesReportInOrder) {
  const std::string pub = "https://review.example";
  const Json app = {{"id", 1}, {"pem", "k"}, {"webhookSecret", "s"}, {"slug", "tarv"}};
  struct Case {
    Change change;
    // Expected while the changes of all later rows are in place too, not for this change alone.
    std::string message;
  };
  // Where two rows share a message, the later one shows that its own half of the rule is enough:
  // the version row has a bad role as well, the role row has a good version. An empty publicUrl is
  // refused at its own place in the order, but a null passes there and is refused only once a
  // pending connection needs the address. The pending webhook address must match exactly, so one
  // trailing slash counts as a change.
  const std::vector<Case> cases = {
      {{"/worker", Json(5)}, "Invalid worker configuration"},
      {{"/worker/subagents", std::nullopt}, "Invalid subagent settings"},
      {{"/worker/retry", Json("fixed")}, "Invalid retry settings"},
      {{"/catchUp", std::nullopt}, "Invalid catch-up settings"},
      {{"/version", Json(2)}, "Unsupported configuration version or role"},
      {{"/role", Json("Both")}, "Unsupported configuration version or role"},
      {{"/adminToken", Json(std::string(31, 'a'))}, "Tarv administrative and pairing tokens need at least 32 characters"},
      {{"/worker/token", Json(nullptr)}, "Tarv administrative and pairing tokens need at least 32 characters"},
      {{"/worker/id", Json("bad id")}, "Invalid worker identifier"},
      {{"/serviceUrl", Json("")}, "Invalid serviceUrl"},
      {{"/serviceUrl", Json("http://10.0.0.1:8787")}, "Worker connections need HTTPS, or HTTP on localhost"},
      {{"/worker/model", Json("   ")}, "Model and reasoning selections must be nonempty strings"},
      {{"/worker/effort", std::nullopt}, "Model and reasoning selections must be nonempty strings"},
      {{"/catchUp/enabled", Json("yes")}, "catchUp.enabled must be a boolean"},
      {{"/port", Json(0)}, range("port", "1", "65535")},
      {{"/worker/concurrency", Json(101)}, range("worker.concurrency", "1", "100")},
      {{"/worker/subagents/max", Json(-1)}, range("subagents.max", "0", "100")},
      {{"/worker/subagents/mode", Json("always")}, "Subagent mode must be inherit or configured"},
      {{"/worker/subagents/mode", Json("configured")}, "Configured subagents need model and effort"},
      {{"/worker/retry/mode", Json("linear")}, "Unknown retry mode"},
      {{"/worker/retry/count", Json(2.5)}, range("retry.count", "0", "100")},
      {{"/worker/retry/delayMs", Json(0)}, range("retry.delayMs", "1", "86400000")},
      {{"/worker/timeoutMs", Json(604800001)}, range("timeoutMs", "0", "604800000")},
      {{"/catchUp/threshold", Json("10")}, range("catchUp.threshold", "1", "10000")},
      {{"/retentionDays", std::nullopt}, range("retentionDays", "1", "36500")},
      {{"/auditIntervalMs", Json(59999)}, range("auditIntervalMs", "60000", "604800000")},
      {{"/bind", Json("")}, "Invalid bind"},
      {{"/worker/codex", Json(nullptr)}, "Invalid worker.codex"},
      {{"/worker/codexHome", Json("")}, "Invalid worker.codexHome"},
      {{"/operator", std::nullopt}, "Invalid operator"},
      {{"/publicUrl", Json("")}, "Invalid publicUrl"},
      {{"/publicUrl", Json("http://review.example")}, "Expected an HTTPS origin without a path or credentials"},
      {{"/ingress", Json::array()}, "Invalid ingress"},
      {{"/ingress/type", Json("ngrok")}, "Invalid ingress type"},
      {{"/app", std::nullopt}, "Invalid GitHub App"},
      {{"/app", Json("x")}, "Invalid GitHub App"},
      {{"/pendingApp", Json(5)}, "Invalid pending App connection"},
      {{"/app", app}, "Cannot connect an App while another App is configured"},
      {{"/pendingApp", Json{{"webhookUrl", pub + "/webhooks/github"}}}, "Missing pending App credentials"},
      {{"/pendingApp", Json{{"app", {{"id", true}}}}}, "Invalid GitHub App ID"},
      {{"/pendingApp", Json{{"app", app}, {"webhookUrl", ""}}}, "Invalid pending App webhook URL"},
      {{"/publicUrl", Json(nullptr)}, "Invalid publicUrl"},
      {{"/pendingApp", Json{{"app", app}, {"webhookUrl", pub + "/webhooks/github/"}}},
       "The public HTTPS address changed during App connection. Restore the saved address before rerunning setup."},
      {{"/worker/detached", Json("yes")}, "Invalid worker.detached"},
      {{"/worker/subagents/model", Json("")}, "Invalid subagents.model"},
      {{"/worker/subagents/effort", Json(1)}, "Invalid subagents.effort"},
      {{"/ingress/port", Json(70000)}, range("ingress.port", "1", "65535")},
      {{"/ingress/target", Json("")}, "Invalid ingress.target"},
      {{"/ingress/file", Json(nullptr)}, "Invalid ingress.file"},
      {{"/ingress/tunnel", Json("")}, "Invalid ingress.tunnel"},
      {{"/ingress/pending", Json("no")}, "Invalid ingress.pending"},
      {{"/appRegistration", Json(nullptr)}, "Invalid App registration"},
      {{"/appRegistration", Json{{"ownerType", "team"}}}, "Invalid App owner type"},
      {{"/appRegistration", Json{{"ownerType", "personal"}, {"visibility", "secret"}}}, "Invalid App visibility"},
      {{"/appRegistration/organization", Json("")}, "Invalid App organization"},
  };
  // The last changes need the others' context: a public address for the
  // pending connection, and a registration that is otherwise valid.
  Json base = valid_config();
  base["publicUrl"] = pub;
  base["appRegistration"] = {{"ownerType", "organization"}, {"visibility", "private"}};
  // Stops here if the shared base is refused, since no case could then be judged.
  ASSERT_EQ(message_of(base), "");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json config = base;
    // j runs from the last index down to i: with three cases and i = 1 the body sees 2, then 1.
    // Going backwards lets a row overwrite later rows at the same pointer, such as the three for
    // /serviceUrl. It also lets a parent be replaced after its children were edited; forwards,
    // /worker would already be the number 5 when /worker/subagents is reached.
    for (std::size_t j = cases.size(); j-- > i;) apply(config, cases[j].change);
    EXPECT_EQ(message_of(config), cases[i].message) << "case " << i << " " << cases[i].change.pointer;
  }
  // This rule precedes the table and cannot be a row in it, because the changes need an object at
  // the root.
  EXPECT_EQ(message_of(Json::array()), "Invalid configuration");
}

TEST(ValidateConfig, ValuesThatPassAndFail) {
  struct Case {
    std::vector<Change> changes;
    std::string message;  // empty: valid
  };
  // Sixteen sequences of four bytes make 64 bytes but only 16 code points. A count by code points
  // would fall short of the 32 required, so the accepted token shows that such a character counts
  // as two.
  const std::string astral16 = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }();
  const std::string web = "Worker connections need HTTPS, or HTTP on localhost";
  const std::string model = "Model and reasoning selections must be nonempty strings";
  // The id is a string of digits here and a number in the test above; both forms are accepted. A
  // null botId passes, but the text "7" does not.
  const Json app = {{"id", "12345"}, {"pem", "k"}, {"webhookSecret", "s"}, {"slug", "tarv"}, {"botId", nullptr}};
  // Whole numbers written as 1.0 or 8787.0 pass as integers. A serviceUrl may end in a slash, but
  // a path, a fragment or even an empty query is refused with the same message as plain HTTP to
  // another machine. Text that does not parse as a URL brings the parser's own message instead.
  const std::vector<Case> cases = {
      {{{"/version", Json(1.0)}, {"/port", Json(8787.0)}}, ""},
      {{{"/adminToken", Json(std::string(32, 'a'))}}, ""},
      {{{"/adminToken", Json(astral16)}}, ""},  // 16 astral characters are 32 UTF-16 units
      {{{"/serviceUrl", Json("http://127.0.0.1:9000")}}, ""},
      {{{"/serviceUrl", Json("http://LOCALHOST:1/")}}, ""},
      {{{"/serviceUrl", Json("http://[::1]:2")}}, ""},
      {{{"/serviceUrl", Json("https://service.example:8443/")}}, ""},
      {{{"/serviceUrl", Json("https://service.example/api")}}, web},
      {{{"/serviceUrl", Json("https://service.example/?")}}, web},
      {{{"/serviceUrl", Json("https://service.example/#f")}}, web},
      {{{"/serviceUrl", Json("https://user:pw@service.example")}}, web},
      {{{"/serviceUrl", Json("http://192.168.1.2:8787")}}, web},
      {{{"/serviceUrl", Json("127.0.0.1:8787/x")}}, "relative URL without a base"},
      {{{"/serviceUrl", Json("http://127.0.0.1:99999")}}, "invalid port number"},
      {{{"/publicUrl", Json("https://review.example/")}}, ""},
      {{{"/publicUrl", Json("https://review.example/hooks")}}, "Expected an HTTPS origin without a path or credentials"},
      {{{"/worker/model", Json("gpt")}, {"/worker/effort", Json("high")}}, ""},
      {{{"/worker/model", std::nullopt}}, model},
      {{{"/worker/subagents/mode", Json("configured")}, {"/worker/subagents/model", Json("m")}},
       "Configured subagents need model and effort"},
      {{{"/worker/subagents/mode", Json("configured")}, {"/worker/subagents/model", Json("m")},
        {"/worker/subagents/effort", Json("low")}}, ""},
      {{{"/worker/timeoutMs", Json(0)}, {"/auditIntervalMs", Json(60000)}}, ""},
      {{{"/app", app}}, ""},
      {{{"/app", app}, {"/app/botId", Json("7")}}, "Invalid GitHub bot ID"},
      {{{"/app", app}, {"/app/slug", Json("")}}, "Invalid app.slug"},
      {{{"/worker/detached", Json(true)}, {"/unknownKey", Json(1)}}, ""},
  };
  for (const auto& c : cases) {
    Json config = valid_config();
    // Changes run in listed order here, so /app is in place before /app/botId is edited; the other
    // way round, the whole app would overwrite the edit.
    for (const auto& change : c.changes) apply(config, change);
    EXPECT_EQ(message_of(config), c.message) << config.dump();
  }
}

TEST(HttpsOrigin, Table) {
  struct Case { const char* text; const char* origin; };  // origin null: refused
  // Accepted addresses come back in one form: lower case, without the default port 443, and with
  // the IPv6 address shortened. An encoded host is decoded first, so %41b becomes Ab and then ab,
  // while %22, %7B and %60 stand for a quote, a brace and a backtick and are refused.
  for (auto c : {Case{"https://Review.Example", "https://review.example"},
                 Case{"https://review.example:443/", "https://review.example"},
                 Case{"https://review.example:8443", "https://review.example:8443"},
                 Case{"HTTPS://[0:0::1]:9/", "https://[::1]:9"},
                 Case{"http://review.example", nullptr}, Case{"https://review.example/p", nullptr},
                 Case{"https://u@review.example", nullptr}, Case{"https://review.example?", nullptr},
                 Case{"https://review.example#x", nullptr}, Case{"https://", nullptr},
                 Case{"review.example", nullptr}, Case{"https://a b", nullptr},
                 // The host is decoded; one that could not be written back unencoded is refused.
                 Case{"https://%41b.example", "https://ab.example"}, Case{"https://%2220216-", nullptr},
                 Case{"https://x%7B%7D", nullptr}, Case{"https://%60x", nullptr}}) {
    try {
      // A refusal that fails to happen is compared with "<refused>", which no origin equals, so it
      // shows up as a mismatch.
      EXPECT_EQ(parse_https_origin(c.text), c.origin ? c.origin : "<refused>") << c.text;
      // Parsing an origin again must give the same origin, so a stored result can be passed
      // through once more without changing.
      EXPECT_EQ(parse_https_origin(parse_https_origin(c.text)), parse_https_origin(c.text)) << c.text;
    } catch (const Error& e) {
      // Reached by any throw above, so a row that names an origin fails here.
      EXPECT_EQ(c.origin, nullptr) << c.text;
      EXPECT_EQ(e.message(), "Expected an HTTPS origin without a path or credentials");
    }
  }
  // A text that does not parse keeps the parser's message as the cause.
  try {
    parse_https_origin("review.example");
    // Without this, a call that returned normally would skip the checks in the handler and pass.
    FAIL();
  } catch (const Error& e) {
    auto chain = error_chain(e);
    // The size is asserted first because the next line indexes the second entry. The outer error
    // comes first in the chain and its cause follows.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1], "relative URL without a base");
  }
}

}  // namespace
}  // namespace tarv
