/*
 * Asks the app-server for its models page by page over one connection and keeps the last good
 * answer in a cache file. read_model_catalog drives this: list_models gathers the entries, a
 * success replaces the cache, and a failure goes to cached_catalog, which rethrows it or answers
 * from the file. Entries are validated both on arrival and when read back, so either route returns
 * a non-empty list of the same shape. The check and label functions work on JSON already fetched.
 */
#include "provider/model_catalog.hpp"

#include <set>

#include <fmt/format.h>

#include "provider/codex_environment.hpp"
#include "provider/metadata_connection.hpp"
#include "provider/provider_error.hpp"
#include "util/ids.hpp"
#include "util/json_file.hpp"
#include "util/time.hpp"

namespace asio = boost::asio;

namespace tarv {
namespace {

constexpr int kPageSize = 100;
// Bounds the paging loop: the first page needs no cursor and 101 distinct cursors may follow it,
// so at most 102 pages are requested and a 102nd cursor is an error.
constexpr std::size_t kMaxCursors = 101;
// The cache holds what one connection's answers carried, laid out pretty.
constexpr std::size_t kCatalogCacheLimit = 2 * kMetadataResponseLimit;

std::string string_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Malformed entries are dropped silently, so one bad model does not cost the caller the rest of
// the page.
void append_valid_entries(const Json& data, Json& entries) {
  for (const Json& entry : data) {
    if (is_valid_catalog_entry(entry)) entries.push_back(entry);
  }
}

asio::awaitable<Json> list_models(const Json& settings, const std::filesystem::path& home, bool proxy,
                                  const CancellationToken& cancel) {
  // Leaving this coroutine, by return or by exception, destroys the connection and so kills the
  // child. Its one deadline covers the account check and all pages together.
  MetadataConnection connection = co_await open_metadata_connection(settings, home, nullptr, std::nullopt, cancel);
  Json account = Json{{"type", "proxy"}};
  // A proxy skips the login check and keeps the placeholder account. Otherwise any account type
  // but "chatgpt" ends here with kind auth, which cached_catalog passes on instead of covering it
  // with an old list.
  if (!proxy) {
    Json params{{"refreshToken", false}};
    Json result = co_await metadata_request(connection, "account/read", std::move(params), cancel);
    account = json_member(result, "account");
    if (json_str_field(account, "type") != "chatgpt") {
      throw provider_error(ProviderErrorKind::kAuth,
                           "A ChatGPT subscription login is required for model discovery. Run tarv login.");
    }
  }
  Json entries = Json::array();
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  for (;;) {
    Json params{{"limit", kPageSize}, {"includeHidden", false}};
    if (cursor) params["cursor"] = *cursor;
    Json page = co_await metadata_request(connection, "model/list", std::move(params), cancel);
    const Json& data = json_member(page, "data");
    if (!data.is_array()) throw Error("Provider returned an invalid model catalog");
    append_valid_entries(data, entries);
    const Json& next = json_member(page, "nextCursor");
    if (!next.is_string() || next.get<std::string>().empty()) break;
    // With cursors A, B, A the second insertion of A fails, which stops an endless cycle; the size
    // check stops a server that keeps sending new ones.
    if (!cursors.insert(next.get<std::string>()).second || cursors.size() > kMaxCursors) {
      throw Error("Provider returned repeated model pages");
    }
    cursor = next.get<std::string>();
  }
  // Counting an empty list as a failure keeps it from overwriting a useful cache file.
  if (entries.empty()) throw Error("Provider returned no available models");
  Json catalog{{"models", std::move(entries)}, {"account", std::move(account)}, {"retrievedAt", now_rfc3339()}};
  co_return catalog;
}

Json cached_catalog(const std::exception_ptr& failure, const std::filesystem::path& cache_path) {
  ProviderError classified = classify_provider_failure(failure);
  // Rethrowing the original exception keeps its concrete type, such as CodexNotFound, for callers
  // that look for it.
  if (classified.kind() == ProviderErrorKind::kConfig || classified.kind() == ProviderErrorKind::kAuth) {
    std::rethrow_exception(failure);
  }
  std::optional<Json> cache = read_json_file(cache_path, kCatalogCacheLimit);
  if (cache && cache->is_object() && json_member(*cache, "models").is_array()) {
    Json models = Json::array();
    append_valid_entries((*cache)["models"], models);
    if (!models.empty()) {
      Json catalog = std::move(*cache);
      catalog["models"] = std::move(models);
      json_set(catalog, "cached", true);
      json_set(catalog, "warning",
               fmt::format("Current model list could not be retrieved. Showing cached list from {}: {}",
                           compact_json(json_member(catalog, "retrievedAt")), classified.message()));
      return catalog;
    }
  }
  throw ProviderError(classified.kind(),
                      "Current model list could not be retrieved; no cached list is available. Retry after resolving: " +
                          classified.message());
}

}  // namespace

bool is_valid_catalog_entry(const Json& entry) {
  if (!entry.is_object() || !json_member(entry, "model").is_string() ||
      !json_member(entry, "defaultReasoningEffort").is_string()) {
    return false;
  }
  const Json& levels = json_member(entry, "supportedReasoningEfforts");
  if (!levels.is_array()) return false;
  // An empty array passes: such a model is listed, but check_model_effort finds no effort for it.
  for (const Json& level : levels) {
    if (!json_member(level, "reasoningEffort").is_string()) return false;
  }
  return true;
}

asio::awaitable<Json> read_model_catalog(const Json& settings, const std::filesystem::path& home,
                                         CancellationToken cancel) {
  CodexEnvironment environment = codex_environment(settings, home);
  const Json& proxy = json_member(environment.settings, "codexProxy");
  // A proxy's cache file is named by the hash of its settings, so changing the proxy or returning
  // to direct access does not show another source's list.
  std::filesystem::path cache_path =
      home / (proxy.is_object() ? "model-catalog-proxy-" + sha256_hex_of_json(proxy) + ".json"
                                : std::string("model-catalog.json"));
  Json catalog;
  std::exception_ptr failure;
  try {
    catalog = co_await list_models(environment.settings, home, proxy.is_object(), cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Tested before the fallback, so a cancelled call ends with its failure and not with a cached
    // catalog.
    if (cancel.is_cancelled()) std::rethrow_exception(failure);
    co_return cached_catalog(failure, cache_path);
  }
  // Written before "cached" and "warning" are added, since those describe this answer and not the
  // stored data; cached_catalog sets its own values.
  write_json_file(cache_path, catalog);
  catalog["cached"] = false;
  catalog["warning"] = nullptr;
  co_return catalog;
}

asio::awaitable<Json> load_model_catalog(const Json& settings, const std::filesystem::path& home) {
  co_return co_await read_model_catalog(settings, home, CancellationToken());
}

void check_model_effort(const Json& catalog, const Json& model, const Json& effort) {
  const Json& models = json_member(catalog, "models");
  if (models.is_array()) {
    for (const Json& entry : models) {
      if (!json_equal(json_member(entry, "model"), model)) continue;
      const Json& levels = json_member(entry, "supportedReasoningEfforts");
      // A matching model does not end the search: a later entry with the same model may still
      // offer the effort.
      if (!levels.is_array()) continue;
      for (const Json& level : levels) {
        if (json_equal(json_member(level, "reasoningEffort"), effort)) return;
      }
    }
  }
  throw provider_error_owned(
      ProviderErrorKind::kConfig,
      fmt::format("Configured model/reasoning combination is unavailable: {} / {}. Choose a supported provider setting.",
                  compact_json(model), compact_json(effort)));
}

std::vector<std::pair<std::string, std::string>> model_choice_labels(const Json& entries) {
  std::vector<std::pair<std::string, std::string>> choices;
  if (!entries.is_array()) return choices;
  // Each entry gives one pair, even without usable names, so positions match those in entries;
  // effort_choice_labels skips unusable levels instead.
  for (const Json& entry : entries) {
    const Json& model = json_member(entry, "model");
    std::string value = model.is_string() ? model.get<std::string>() : string_or_empty(json_member(entry, "id"));
    const Json& display = json_member(entry, "displayName");
    std::string label = display.is_string() ? display.get<std::string>() : string_or_empty(model);
    choices.emplace_back(std::move(value), std::move(label));
  }
  return choices;
}

std::vector<std::pair<std::string, std::string>> effort_choice_labels(const Json& levels) {
  std::vector<std::pair<std::string, std::string>> choices;
  if (!levels.is_array()) return choices;
  for (const Json& level : levels) {
    const Json& effort = json_member(level, "reasoningEffort");
    if (!effort.is_string()) continue;
    choices.emplace_back(effort.get<std::string>(), string_or_empty(json_member(level, "description")));
  }
  return choices;
}

}  // namespace tarv
