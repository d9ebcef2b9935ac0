/*
 * Checks how a home directory's reviews folder becomes an index from review name to session id.
 * The tests lay out a temporary home with add_review, run index_review_sessions on it and compare
 * the whole result, so an extra entry fails just like a missing one. Unusable entries are dropped
 * without an error, while a reviews path that cannot be examined throws. The shape of an id is
 * tested apart, through is_lower_session_id.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"
#include "util/os_error.hpp"
#include "worker/session_index.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

constexpr const char* kSession = "0123abcd-4567-89ef-0123-456789abcdef";

// The id is pasted in without escaping, so it must hold no quote or backslash, or the file stops
// being valid JSON.
std::string session_file(const std::string& id) { return "{\"id\": \"" + id + "\"}"; }

void add_review(const fs::path& home, const std::string& name, const std::string& session_json) {
  fs::create_directories(home / "reviews" / name);
  write_file(home / "reviews" / name / "session.json", session_json);
}

TEST(SessionIndex, MissingOrNonDirectoryReviewsGiveAnEmptyIndex) {
  TempDir home;
  EXPECT_TRUE(index_review_sessions(home.path()).empty());
  // Now the name exists but is a regular file; this too must give an empty index rather than an
  // exception.
  write_file(home / "reviews", "not a directory");
  EXPECT_TRUE(index_review_sessions(home.path()).empty());
}

TEST(SessionIndex, TakesOnlyValidReviewDirectoriesWithLowerCaseSessions) {
  TempDir home;
  const std::string upper = "0123ABCD-4567-89ef-0123-456789abcdef";
  add_review(home.path(), "job-b", session_file(kSession));
  add_review(home.path(), "Job_A1", session_file("11111111-2222-3333-4444-555555555555"));
  add_review(home.path(), std::string(100, 'x'), session_file(kSession));
  // Each of these is left out.
  add_review(home.path(), std::string(101, 'y'), session_file(kSession));
  add_review(home.path(), "has blank", session_file(kSession));
  add_review(home.path(), "dotted.name", session_file(kSession));
  add_review(home.path(), "upper", session_file(upper));
  add_review(home.path(), "no-dashes", session_file("0123abcd456789ef0123456789abcdef"));
  add_review(home.path(), "not-json", "{");
  add_review(home.path(), "not-text", "{\"id\": 7}");
  add_review(home.path(), "no-id", "{}");
  // Blanks after the object are still valid JSON, so only the size can exclude this one: the
  // padding alone is one byte over 1,048,576.
  add_review(home.path(), "too-large", session_file(kSession) + std::string(1'048'577, ' '));
  fs::create_directories(home / "reviews" / "no-file");
  fs::create_directories(home / "reviews" / "dir-file" / "session.json");
  write_file(home / "reviews" / "plain-file", session_file(kSession));
  // The target is itself a valid review, so "linked" would turn up in the index if directory links
  // were followed.
  fs::create_directory_symlink(home / "reviews" / "job-b", home / "reviews" / "linked");

  const SessionIndex expected = {
      {"Job_A1", "11111111-2222-3333-4444-555555555555"},
      {"job-b", kSession},
      {std::string(100, 'x'), kSession},
  };
  EXPECT_EQ(index_review_sessions(home.path()), expected);
}

TEST(SessionIndex, SessionFileMayBeALinkAndExactlyOneMebibyte) {
  TempDir home;
  std::string body = session_file(kSession);
  // The JSON text is 46 bytes, so 1,048,530 blanks bring the file to exactly the limit, which is
  // still accepted.
  body += std::string(1'048'576 - body.size(), ' ');
  write_file(home / "elsewhere.json", body);
  fs::create_directories(home / "reviews" / "linked-file");
  fs::create_symlink(home / "elsewhere.json", home / "reviews" / "linked-file" / "session.json");
  EXPECT_EQ(index_review_sessions(home.path()), (SessionIndex{{"linked-file", kSession}}));
}

TEST(SessionIndex, ReviewsThatCannotBeExaminedFail) {
  TempDir home;
  fs::create_symlink("reviews", home / "reviews");  // a loop: examining it fails with ELOOP
  EXPECT_THROW(index_review_sessions(home.path()), OsError);
}

TEST(SessionIndex, LowerSessionIdShape) {
  EXPECT_TRUE(is_lower_session_id(kSession));
  // Besides the empty text, the bad ids have 35 and 37 characters, a wrong separator, a digit
  // beyond f, one capital, and a dash where a digit belongs.
  for (const char* bad : {"", "0123abcd-4567-89ef-0123-456789abcde", "0123abcd-4567-89ef-0123-456789abcdef0",
                          "0123abcd_4567-89ef-0123-456789abcdef", "0123abcg-4567-89ef-0123-456789abcdef",
                          "0123abcd-4567-89eF-0123-456789abcdef", "-0123abc-4567-89ef-0123-456789abcdef"}) {
    EXPECT_FALSE(is_lower_session_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarv
