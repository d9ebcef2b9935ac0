/*
 * Turns a command's JSON result into what the operator sees, and writes it out.
 * command_result_output gives either the JSON itself or the text that render_by_name picks by
 * command name. Trailing white space is trimmed from that text and one newline added, so the
 * renderers may end with or without one. A name that has no text of its own falls back to a plain
 * tree of the values. A failed write to standard output throws, while one to standard error is
 * ignored.
 */
#include "output/command_text.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "output/config_view.hpp"
#include "output/doctor_text.hpp"
#include "output/models_text.hpp"
#include "output/review_settings_text.hpp"
#include "output/status_text.hpp"
#include "output/text_blocks.hpp"
#include "output/value_display.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

// Anything but an array counts as 0, so a result that lacks the list is reported as having no
// entries.
std::size_t array_length(const Json& value) { return value.is_array() ? value.size() : 0; }

std::string render_pair(const Json& result) {
  std::string out =
      "Worker pairing created.\n\nOn the worker computer, run tarv setup --role worker.\n"
      "Enter these values when prompted:\n\n";
  write_setting_row(out, "Service URL", display_value(json_member(result, "serviceUrl")));
  write_setting_row(out, "Worker ID", display_value(json_member(result, "id")));
  // The operator copies the pairing token to the worker, so it is shown whole.
  write_setting_row(out, "Pairing token", display_value(json_member(result, "token")));
  out += "\nKeep the pairing token private. It gives this worker access to Tarv.\n";
  return out;
}

std::string render_catch_up(const Json& result) {
  constexpr std::size_t kNameWidth = 52;
  std::string out = "Catch-up scan complete.\n\n";
  // Iteration by name needs an object; an empty one and any other type both get the hint to enroll
  // a repository.
  if (result.is_object() && !result.empty()) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& [name, counts] : result.items()) {
      rows.push_back({single_line_text(name), display_value(json_member(counts, "queued")),
                      display_value(json_member(counts, "held"))});
    }
    render_table(out, {"Repository", "Queued", "Held for approval"}, std::move(rows), {kNameWidth, 10, 18});
    for (const auto& [name, counts] : result.items()) {
      std::string text = single_line_text(name);
      // A name wider than its 52-column cell is repeated in full below the table. The length is
      // counted in Unicode scalars, not bytes, so a name of 52 characters gets no extra line even
      // when some of them take several bytes in UTF-8.
      if (scalar_count(text) > kNameWidth) out += fmt::format("\n  Full repository name: {}\n", text);
    }
  } else {
    out += "No repositories enrolled. Run tarv enroll OWNER/REPO first.\n";
  }
  if (result.is_object()) {
    for (const auto& [name, counts] : result.items()) {
      // One repository with held reviews is enough for the hint, and the break keeps it from
      // appearing again for the next one.
      if (is_positive_integer(json_member(counts, "held"))) {
        out += "\nLarge batches wait for your approval. Run tarv release to queue them.\n";
        break;
      }
    }
  }
  return out;
}

std::string render_repository_answer(const Json& result, std::string_view word, bool enroll) {
  const Json& name = json_member(result, "name");
  std::string out = fmt::format("{} {}.\n", word, display_value(name));
  write_setting_row(out, "Reviews for", reviews_for_text(result));
  write_setting_row(out, "Can request reviews", display_value(json_member(result, "requesters")));
  write_setting_row(out, "Worker", display_value(json_member(result, "worker")));
  const Json& settings = json_member(result, "settings");
  if (settings.is_object() && !settings.empty()) {
    out += "\nRepository settings\n";
    render_review_settings(out, settings);
  }
  std::size_t excluded = array_length(json_member(result, "excluded"));
  // policy and repo-config share this renderer but pass false, so the backlog note appears only
  // after an enrolment. With 3 entries in the list it reads "3 already-open pull requests are
  // excluded."
  if (enroll && excluded >= 1) {
    out += fmt::format(
        "\n{} already-open pull requests are excluded.\nTo include them: tarv catch-up {} --include-backlog\n",
        excluded, display_value(name));
  }
  return out;
}

std::string render_pull_request_answer(const Json& result, std::string_view name) {
  const Json& skipped = json_member(result, "skipped");
  if (skipped.is_string()) {
    // The sentence below adds its own full stop, so those at the end of the reason come off first:
    // "Already reviewed." gives "Review not queued: Already reviewed." with a single stop.
    std::string text = single_line_text(skipped.get_ref<const std::string&>());
    while (!text.empty() && text.back() == '.') text.pop_back();
    return fmt::format("Review not queued: {}.", text);
  }
  // Stays empty when the result names no repository, so the sentences below close up around it:
  // "Pause requested." in place of "Pause requested for" and a label.
  std::string subject = json_member(result, "repo").is_string() ? " for " + pull_request_label(result) : "";
  // Returns before the job state is read, because a pause is answered as a request made and not as
  // a state reached.
  if (name == "pause") {
    return fmt::format("Pause requested{}.\nUse tarv resume OWNER/REPO NUMBER to continue saved work.", subject);
  }
  std::string out = fmt::format("Review{}: {}.\n", subject, job_state_label(json_member(result, "state")));
  const Json& reason = json_member(result, "reason");
  if (reason.is_string()) out += fmt::format("\n{}\n", single_line_text(reason.get_ref<const std::string&>()));
  render_review_settings(out, json_member(result, "settings"));
  const Json& url = json_member(result, "reviewUrl");
  if (url.is_string()) {
    out += fmt::format("\nView review: {}\n", single_line_text(url.get_ref<const std::string&>()));
  } else {
    out += "\nRun tarv status to follow its progress.\n";
  }
  return out;
}

std::string render_fallback(const Json& result) {
  std::string out;
  render_value_tree(out, result, 0);
  // A result that renders to nothing would otherwise print as a blank line.
  return out.empty() ? "Done." : out;
}

}  // namespace

// The foreground form tells the operator to use tarv run instead of tarv start. render_by_name
// asks for the start form, so a caller that needs the other one calls this directly.
std::string restored_text(const Json& result, bool foreground) {
  return fmt::format(
      "Backup restored.\n\n  Folder    {}\n  Restored  {}\n\nOn review workers, run tarv login to reconnect your "
      "account.\nRun tarv {} when you are ready.\nSaved provider sessions are not included in backups.",
      display_value(json_member(result, "root")), count_noun(array_length(json_member(result, "files")), "file"),
      foreground ? "run" : "start");
}

namespace {

// The names are compared in order and the first match returns. A command without a branch here
// still prints its result, through render_fallback at the end.
std::string render_by_name(std::string_view name, const Json& result) {
  if (name == "start") return "Tarv started. Run tarv status to see repositories and reviews.";
  if (name == "stop") return "Tarv stopped. Run tarv start when you are ready.";
  if (name == "service-restart") return "Tarv restarted with the saved configuration.";
  if (name == "drain") return "New reviews are on hold. Active reviews will finish.\nRun tarv undrain to accept new reviews again.";
  if (name == "undrain") return "Tarv is accepting new reviews again.";
  if (name == "release") {
    const Json& released = json_member(result, "released");
    // Guards the unsigned read below: a value that fails the test, a missing one included, is
    // reported as nothing released.
    if (!is_positive_integer(released)) return "No held reviews to release.";
    return fmt::format("Released {} into the review queue.", count_noun(released.get<std::uint64_t>(), "review"));
  }
  if (name == "update") {
    // A build from source has no version of its own: its digest tells it apart.
    const Json& build = json_member(result, "build");
    std::string installed = display_value(json_member(result, "version"));
    // Version 1.4.0 with build ab12 reads "1.4.0 (build ab12)"; a published release keeps the bare
    // version.
    if (build.is_string()) installed += fmt::format(" (build {})", display_value(build));
    if (!is_true(json_member(result, "updated"))) {
      // An update check that finds nothing newer answers without a version, so only a build can be
      // named here.
      return build.is_string() ? fmt::format("Tarv {} is already installed.", installed) : "Tarv is up to date.";
    }
    // Compared with false itself, because the member is present only when the command could not
    // restart Tarv; a missing one must lead to the "and restarted" text.
    if (json_member(result, "restarted") == Json(false)) {
      return fmt::format("Tarv updated to {}. Start tarv run again.", installed);
    }
    return fmt::format("Tarv updated to {} and restarted.", installed);
  }
  if (name == "config-set") {
    const Json& key = json_member(result, "key");
    // An empty key is treated like a missing one, since either would leave a gap in "Saved {}.".
    if (!key.is_string() || key.get_ref<const std::string&>().empty()) {
      return "Configuration saved.\nRun tarv service-restart to apply it.";
    }
    return fmt::format("Saved {}.\nRun tarv service-restart to apply it.",
                       single_line_text(key.get_ref<const std::string&>()));
  }
  if (name == "backup") {
    return fmt::format("Encrypted backup saved.\n\n  File   {}\n  Saved  {}", display_value(json_member(result, "file")),
                       count_noun(array_length(json_member(result, "files")), "file"));
  }
  if (name == "restore") return restored_text(result, false);
  if (name == "pair") return render_pair(result);
  if (name == "catch-up") return render_catch_up(result);
  if (name == "cleanup") return render_cleanup_result(result);
  if (name == "config") return render_config_view(result);
  if (name == "models") return render_models_table(result);
  if (name == "doctor") return render_doctor_text(result);
  if (name == "enroll") return render_repository_answer(result, "Enrolled", true);
  if (name == "policy" || name == "repo-config") return render_repository_answer(result, "Updated", false);
  if (name == "review" || name == "resume" || name == "restart" || name == "pause") {
    return render_pull_request_answer(result, name);
  }
  if (name == "status") return render_status_text(result);
  return render_fallback(result);
}

}  // namespace

// Calls itself for the "service" and "worker" members, so a combined result and a plain one from
// either side share the same code. Each level adds only the lines its own members call for, with
// its warnings last, and the nested parts come before the lines of the level that holds them.
std::string render_cleanup_result(const Json& result) {
  std::string out;
  if (result.is_object()) {
    if (const Json* service = json_find(result, "service")) out += render_cleanup_result(*service);
    if (const Json* worker = json_find(result, "worker")) out += render_cleanup_result(*worker);
  }
  if (is_true(json_member(result, "cleaned"))) out += "Service history cleanup complete.\n";
  const Json& removed = json_member(result, "removed");
  if (removed.is_array()) {
    // An empty array means the cleanup looked and found nothing, which is worth a line; without an
    // array no line is printed.
    out += removed.empty() ? "No expired worker files to remove.\n"
                           : fmt::format("Removed expired files for {}.\n", count_noun(removed.size(), "review"));
  }
  append_warnings(out, result);
  return out;
}

std::string render_command_text(std::string_view name, const Json& result) {
  return std::string(trim_trailing_white_space(render_by_name(name, result)));
}

std::string command_result_output(bool json, std::string_view name, const Json& result) {
  return (json ? pretty_json(result) : render_command_text(name, result)) + "\n";
}

void write_stdout(std::string_view bytes) {
  // fwrite may only fill the buffer, so an error such as a full disk can first show at the flush.
  // Both results are checked, and a short write skips the flush.
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
    throw Error("Could not write to standard output",
                std::make_exception_ptr(std::system_error(errno, std::generic_category())));
  }
}

void write_stderr_line(std::string_view text) {
  // The newline is added after the text has gone through printable_text, so it is the one
  // character that does not pass through it.
  std::string line = printable_text(text);
  line += '\n';
  // The results are dropped on purpose of the flow: a notice that cannot be written does not fail
  // the command that gives it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void print_command_result(bool json, std::string_view name, const Json& result) {
  // The output is built whole before the first byte is written, so an error while rendering leaves
  // standard output untouched.
  write_stdout(command_result_output(json, name, result));
}

}  // namespace tarv
