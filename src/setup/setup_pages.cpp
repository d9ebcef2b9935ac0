/*
 * Answers the setup server's HTTP requests and registers a GitHub App through GitHub's manifest
 * flow. handle_setup_page serves a form that posts the manifest to GitHub; the browser comes back
 * to `/setup/callback` with a code, which callback checks and convert_code exchanges for the App's
 * credentials. SetupServerState links these steps: it holds the expected token, the flag that
 * admits a single callback, the configuration to save, and the outcome on which a waiter is
 * notified. The HTML pages share one template, whose body is inserted as ready markup, so values
 * placed in it must be escaped first.
 */
#include "setup/setup_pages.hpp"

#include <cctype>

#include "config/config_file.hpp"
#include "http/status_text.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace tarv {
namespace {

// render_setup_page fills the three markers. `__TITLE__` stands both in the title element and in
// the heading, so each marker has to be replaced throughout. Styles are inline, and the page loads
// nothing else.
constexpr std::string_view kTemplate = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>__TITLE__ · Tarv setup</title>
<style>
:root{color-scheme:light dark;font-family:system-ui,sans-serif;line-height:1.6}
body{margin:0;background:light-dark(#f6f7f9,#15181d);color:light-dark(#20252c,#edf0f4)}
main{max-width:36rem;margin:10vh auto;padding:2rem;background:light-dark(#fff,#20252c);border:1px solid light-dark(#dce1e7,#414953);border-radius:.75rem}
.brand{font-weight:700;letter-spacing:.04em}
.step,.note{color:light-dark(#556170,#b5bfcd)}
.step{margin-top:2rem;font-size:.9rem}
h1{margin-top:.25rem;font-size:1.8rem;line-height:1.25}
button,.button{display:inline-block;box-sizing:border-box;margin:.75rem 0;border:0;border-radius:.4rem;padding:.8rem 1.1rem;background:light-dark(#2459bf,#9bbcff);color:light-dark(#fff,#122346);font:inherit;font-weight:600;text-decoration:none;cursor:pointer}
:focus-visible{outline:3px solid light-dark(#162f61,#fff);outline-offset:4px}
code{font-size:1em}
@media (max-width:42rem){main{margin:1rem;padding:1.4rem}}
</style>
</head>
<body>
<main>
<div class="brand">Tarv setup</div>
<p class="step">__STEP__</p>
<h1>__TITLE__</h1>
__BODY__
</main>
</body>
</html>
)";

void replace_all_in_place(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement containing `from` is not
  // expanded again: "a" to "aa" in "ba" gives "baa" and continues at index 3. `from` must not be
  // empty, or the loop would never end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

HttpResponse page(unsigned status, std::string_view title, std::string_view step, std::string_view body) {
  return setup_page_response(status, render_setup_page(title, step, body), "text/html");
}

// A missing code, a wrong state and a link already used all get this same answer, so the browser
// is not told which check failed.
HttpResponse invalid_link_page() {
  return page(400, "This setup link is no longer valid", "Return to your terminal",
              "<p>The link may have already been used, or it may belong to another setup session.</p>"
              "<p>Check your Tarv setup terminal for the next step. If setup has stopped, run <code>tarv "
              "setup</code> to continue.</p>");
}

// Carries no exception text; the error itself travels through `state.outcome` instead.
HttpResponse failed_page() {
  return page(500, "Could not finish connecting to GitHub", "Return to your terminal",
              "<p>Tarv could not complete the GitHub App registration.</p>"
              "<p>Your Tarv setup terminal has the error details. Resolve the issue there, then run <code>tarv "
              "setup</code> to continue.</p>");
}

// Gives 0 to 15, or -1 for anything that is not a hex digit, which form_decode uses to recognise a
// broken escape. For example, 'F' is 70 - 65 + 10 = 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; a broken escape stays as written.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // The length test comes first so that both digits exist before they are read; a "%2" at the
      // end of the text is therefore copied as it stands.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%2F" becomes 2 * 16 + 15 = 47, a slash. Both digits are then skipped and the result is
      // not decoded again, so "%252F" yields "%2F".
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first value of the form field `name` in the query, "" when missing.
std::string form_field(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    // Splitting happens before decoding, so an escaped "&" or "=" inside a value cannot end it
    // early.
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // Without "=", the whole pair counts as the name and its value is empty. With `code=a&code=b`
    // the first match wins and gives "a".
    if (form_decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return "";
}

// One path segment: everything but letters, digits, "-", "_" and "~" is
// escaped, "." too, so no value can become a dot segment.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be negative, which std::isalnum does not accept and which would give a
    // wrong table index below. A slash, 47, gives 47 >> 4 = 2 and 47 & 15 = 15, hence "%2F".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string with_segments(const std::string& base, std::initializer_list<std::string_view> segments,
                          const char* failure) {
  std::string url = base;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw Error(failure);
  // With a query or fragment in the base, the appended segments would land there instead of in the
  // path.
  if (url.find('?') != std::string::npos || url.find('#') != std::string::npos) throw Error(failure);
  while (!url.empty() && url.back() == '/' && url.size() > scheme_end + 3) url.pop_back();
  for (const std::string_view segment : segments) url += "/" + path_segment(segment);
  return url;
}

bool valid_app_id(const Json& id) {
  // The unsigned case must come first, because is_number_integer is also true for unsigned values,
  // and one above the signed 64-bit range would not survive the second conversion. Zero, negative
  // and fractional numbers are refused.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() > 0;
  if (id.is_number_integer()) return id.get<std::int64_t>() > 0;
  return id.is_string() && !id.get_ref<const std::string&>().empty();
}

bool non_empty_text(const Json& answer, std::string_view key) {
  const Json& value = json_member(answer, key);
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Exchanges the one-time code for the App's credentials, saves them and returns the page for the
// next step. Any failure is thrown; callback turns it into a page and an outcome.
boost::asio::awaitable<HttpResponse> convert_code(SetupServerState& state, const std::string& code) {
  const std::string url = with_segments(state.conversion_base, {code, "conversions"}, "Invalid GitHub API URL");
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "Tarv"}};
  const http::Response response = co_await state.client->send(std::move(request));
  // Other statuses go on to the body checks below, which reject an answer without complete
  // credentials.
  if (response.status >= 400 && response.status <= 599) {
    throw Error("GitHub App manifest conversion failed: " + http::status_text(response.status));
  }
  // Parsing without exceptions yields a discarded value on bad input, so the error is the fixed
  // text below and not a parser message that could quote the answer.
  const Json answer = Json::parse(response.body, nullptr, false);
  if (answer.is_discarded()) throw Error("GitHub App manifest conversion answered with invalid JSON");
  // Everything is checked before `state.config` changes, so a partial set of credentials is never
  // recorded.
  if (!answer.is_object() || !valid_app_id(json_member(answer, "id")) || !non_empty_text(answer, "pem") ||
      !non_empty_text(answer, "webhook_secret") || !non_empty_text(answer, "slug")) {
    throw Error("GitHub returned incomplete App credentials.");
  }
  const std::string slug = answer["slug"].get<std::string>();
  state.config["app"] = Json{{"id", answer["id"]},
                             {"pem", answer["pem"]},
                             {"webhookSecret", answer["webhook_secret"]},
                             {"slug", slug},
                             {"botId", nullptr}};
  // Saved before the page is built: the code cannot be exchanged twice, and a failure after this
  // line still leaves the credentials on disk.
  save_config(state.home, state.config);
  const std::string install =
      with_segments(state.web_origin, {"apps", slug, "installations", "new"}, "Invalid GitHub URL");
  co_return page(200, "Your GitHub App is ready", "Step 2 of 2 · Choose repositories",
                 "<p>Install your app on GitHub and choose the repositories it can access.</p>"
                 "<a class=\"button\" href=\"" +
                     escape_html(install) +
                     "\">Choose repositories on GitHub</a>"
                     "<p>Then return to your terminal and press Enter to continue setup.</p>"
                     "<p class=\"note\">You will choose which repositories Tarv should review in the terminal.</p>");
}

boost::asio::awaitable<HttpResponse> callback(SetupServerState& state, std::string_view query) {
  const std::string state_value = form_field(query, "state");
  const std::string code = form_field(query, "code");
  const bool state_ok = constant_time_equal(state_value, state.state_token);
  bool expected = false;
  // The exchange on `used` comes last, so a request with a missing code or wrong state does not
  // consume the single admission. Of two valid callbacks, the first turns false into true and the
  // second gets the invalid link page. A failed conversion does not reset the flag here.
  if (code.empty() || !state_ok || !state.used.compare_exchange_strong(expected, true)) {
    co_return invalid_link_page();
  }
  std::exception_ptr failure;
  HttpResponse answer;
  try {
    answer = co_await convert_code(state, code);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) answer = failed_page();
  // A null `failure` stands for success. The outcome is set before the notification so that the
  // woken side finds it, and one already present is kept.
  if (!state.outcome) {
    state.outcome = failure;
    state.reported.notify_one();
  }
  co_return answer;
}

}  // namespace

// Works through the input once, so the "&" of an inserted entity is not escaped again. Both quote
// characters are covered, which makes the result usable inside attribute values.
std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_setup_page(std::string_view title, std::string_view step, std::string_view body) {
  std::string text(kTemplate);
  replace_all_in_place(text, "__TITLE__", escape_html(title));
  replace_all_in_place(text, "__STEP__", escape_html(step));
  // The body goes in last, so marker-like text inside it, such as `__STEP__` in a manifest, stays
  // as written.
  replace_all_in_place(text, "__BODY__", body);
  return text;
}

HttpResponse setup_page_response(unsigned status, std::string body, std::string content_type) {
  HttpResponse response;
  response.status = status;
  // Callback addresses carry a code and a state token, so responses are not cached and no referrer
  // is sent with the requests that follow from them.
  response.headers = {{"content-type", std::move(content_type)},
                      {"cache-control", "no-store"},
                      {"referrer-policy", "no-referrer"},
                      {"x-content-type-options", "nosniff"}};
  response.body = std::move(body);
  return response;
}

boost::asio::awaitable<HttpResponse> handle_setup_page(SetupServerState& state, const HttpRequestHead& request) {
  const auto not_found = [] { return setup_page_response(404, "Not found", "text/plain"); };
  if (request.method != "GET") co_return not_found();
  if (request.path == "/health") co_return setup_page_response(200, R"({"ok":true,"setup":true})", "application/json");
  // The page path is compared in constant time like the state token, and a wrong path gets the
  // same 404 as any unknown one.
  if (constant_time_equal(request.path, state.page_path)) {
    // The browser posts this form straight to the registration URL. The compact JSON is full of
    // quotes, so it is escaped for the attribute, and the `replace` handler substitutes invalid
    // UTF-8 where dump would otherwise throw.
    co_return page(200, "Connect Tarv to GitHub", "Step 1 of 2 · Create your app",
                   "<p>Create a GitHub App so Tarv can read pull requests and post reviews on your behalf.</p>"
                   "<p>GitHub will show the requested permissions and ask you to confirm. You will then choose which "
                   "repositories Tarv can access.</p>"
                   "<form action=\"" +
                       escape_html(state.registration_url) +
                       "\" method=\"post\"><input type=\"hidden\" name=\"manifest\" value=\"" +
                       escape_html(state.manifest.dump(-1, ' ', false, Json::error_handler_t::replace)) +
                       "\"><button>Create GitHub App</button></form>"
                       "<p class=\"note\">Keep your Tarv setup terminal open while you complete these steps.</p>");
  }
  if (request.path == "/setup/callback") {
    // Without a "?" the query is empty, so callback finds no code and answers with the invalid
    // link page.
    const auto mark = request.target.find('?');
    co_return co_await callback(state, mark == std::string::npos ? std::string_view()
                                                                 : std::string_view(request.target).substr(mark + 1));
  }
  co_return not_found();
}

}  // namespace tarv
