/*
 * Runs upsert_pr_job against a real store and checks which of three things a request does to a
 * pull request's job: store a new one, return the existing one unchanged, or put the existing one
 * back in place. The fixture seeds a job "old" directly, upsert() makes the call under the store
 * lock, and the results are compared with both the returned job and the stored rows. The seeded
 * job, the default pull request and kKey have to describe the same comparison, since the cases
 * vary one thing from that starting point. Time comes from now_, which the tests set and advance
 * themselves.
 */
#include "store/job_upsert.hpp"
#include "store_fixture.hpp"

namespace tarv::test {
namespace {

const Json kRepo = {{"name", "octo/widgets"}, {"worker", "w1"}};
// Must stay equal to the name in kRepo, "#", and the number in pull_request(); otherwise the
// seeded job would belong to another pull request and no case would meet it.
const char* const kKey = "octo/widgets#42";

// The defaults match the head and target that put_old stores, so a call without arguments asks for
// the same comparison, and changing either argument asks for a different one.
Json pull_request(const std::string& head = "h1", const std::string& target = "main") {
  return {{"number", 42}, {"head", {{"sha", head}}}, {"base", {{"sha", "b1"}, {"ref", target}}}};
}

class JobUpsertTest : public StoreTest {
 protected:
  void SetUp() override { now_ = 1000; }
  // The request comes first here because it varies most between calls; upsert_pr_job itself takes
  // it last.
  Json upsert(const Json& request, const Json& pr = pull_request(), const Json& repo = kRepo) {
    return locked([&](Connection& c) { return upsert_pr_job(c, repo, pr, request); });
  }
  // The existing job "old" of the pull request, for head h1 on main, with the
  // given members laid over it ("-name" removes a member).
  void put_old(const char* members) {
    // Member order matters: the expected texts in Transitions list these six first, then the
    // laid-over members in the order given.
    Json job = {{"id", "old"}, {"key", kKey}, {"repo", "octo/widgets"}, {"number", 42}, {"head", "h1"}, {"target", "main"}};
    Json over = Json::parse(members);
    for (auto it = over.begin(); it != over.end(); ++it) {
      // The value beside a "-name" key is ignored, so {"-head":0} simply drops head. Keys must not
      // be empty, as front() needs a character.
      if (it.key().front() == '-') {
        json_remove_member(job, it.key().substr(1));
      } else {
        job[it.key()] = it.value();
      }
    }
    put_job(job);
  }
};

TEST_F(JobUpsertTest, Transitions) {
  enum Outcome { kNew, kKept, kRequeued };
  struct Case {
    const char* name;
    const char* old;  // members of the existing job (see put_old), or nullptr for none
    Json pr;
    const char* request;
    Outcome outcome;
    const char* expected;  // kNew: state/priority/manual/restart of the new job and the old job's
                           // state afterwards; kRequeued: the stored job
  };
  // Priority is 0 when held, 2 when manual and 1 otherwise; a held manual request still records
  // manual as true. Re-queuing raises a numeric resumeEpoch by one (3 becomes 4), starts a missing
  // or non-numeric one at 1, resets retries and nextAt, and leaves updatedAt as it was (7 stays
  // 7). A paused job that has started returns to the queue only if a session or report is there to
  // resume from; with both null it stays paused and gets a reason.
  const std::vector<Case> cases = {
      {"first request", nullptr, pull_request(), "{}", kNew, "queued/1/false/false"},
      {"first manual request", nullptr, pull_request(), R"({"manual":true})", kNew, "queued/2/true/false"},
      {"held beats manual", nullptr, pull_request(), R"({"held":true,"manual":true})", kNew, "held/0/true/false"},
      {"flags count only as true", nullptr, pull_request(), R"({"held":"yes","manual":1,"restart":"true"})", kNew,
       "queued/1/false/false"},
      {"same comparison, automatic", R"({"state":"queued"})", pull_request(), "{}", kKept, ""},
      {"same comparison, manual, queued", R"({"state":"queued"})", pull_request(), R"({"manual":true})", kKept, ""},
      {"manual while reviewing", R"({"state":"reviewing"})", pull_request(), R"({"manual":true})", kKept, ""},
      {"manual while retrying", R"({"state":"retrying"})", pull_request(), R"({"manual":true})", kKept, ""},
      {"held stays held without manual", R"({"state":"held"})", pull_request(), "{}", kKept, ""},
      {"paused stays paused without manual", R"({"state":"paused","startedAt":5})", pull_request(), "{}", kKept, ""},
      {"manual re-queues a held job", R"({"state":"held","resumeEpoch":0,"retries":2,"nextAt":5,"updatedAt":7})",
       pull_request(), R"({"manual":true})", kRequeued,
       R"({"id":"old","key":"octo/widgets#42","repo":"octo/widgets","number":42,"head":"h1","target":"main","state":"queued","resumeEpoch":1,)"
       R"("retries":0,"nextAt":0,"updatedAt":7,"reason":null})"},
      {"paused, started, nothing to resume: stays paused",
       R"({"state":"paused","startedAt":5,"session":null,"report":null,"resumeEpoch":3,"reason":"x"})",
       pull_request(), R"({"manual":true})", kRequeued,
       R"({"id":"old","key":"octo/widgets#42","repo":"octo/widgets","number":42,"head":"h1","target":"main","state":"paused","startedAt":5,)"
       R"("session":null,"report":null,"resumeEpoch":4,"reason":"Restart required: no saved provider session",)"
       R"("retries":0,"nextAt":0})"},
      {"paused with a saved session", R"({"state":"paused","startedAt":5,"session":"s","resumeEpoch":"x"})",
       pull_request(), R"({"manual":true})", kRequeued,
       R"({"id":"old","key":"octo/widgets#42","repo":"octo/widgets","number":42,"head":"h1","target":"main","state":"queued","startedAt":5,)"
       R"("session":"s","resumeEpoch":1,"reason":null,"retries":0,"nextAt":0})"},
      {"paused with a report", R"({"state":"paused","startedAt":5,"report":{"summary":""}})", pull_request(),
       R"({"manual":true})", kRequeued,
       R"({"id":"old","key":"octo/widgets#42","repo":"octo/widgets","number":42,"head":"h1","target":"main","state":"queued","startedAt":5,)"
       R"("report":{"summary":""},"resumeEpoch":1,"reason":null,"retries":0,"nextAt":0})"},
      {"paused, never started", R"({"state":"paused","startedAt":0})", pull_request(), R"({"manual":true})",
       kRequeued,
       R"({"id":"old","key":"octo/widgets#42","repo":"octo/widgets","number":42,"head":"h1","target":"main","state":"queued","startedAt":0,)"
       R"("resumeEpoch":1,"reason":null,"retries":0,"nextAt":0})"},
      {"new head", R"({"state":"queued"})", pull_request("h2"), "{}", kNew, "queued/1/false/false superseded"},
      {"new target", R"({"state":"held"})", pull_request("h1", "dev"), R"({"manual":true})", kNew,
       "queued/2/true/false superseded"},
      {"missing head never matches", R"({"state":"queued","-head":0})", pull_request(), "{}", kNew,
       "queued/1/false/false superseded"},
      {"restart while reviewing", R"({"state":"reviewing"})", pull_request(), R"({"restart":true,"manual":true})",
       kNew, "queued/2/true/true superseded"},
      {"finished job is left alone", R"({"state":"completed"})", pull_request(), "{}", kNew,
       "queued/1/false/false completed"},
      {"cancelled job is left alone", R"({"state":"cancelled"})", pull_request(), "{}", kNew,
       "queued/1/false/false cancelled"},
  };
  for (const auto& c : cases) {
    // All cases use the same key, so a row left by one case would be taken for the existing job of
    // the next.
    sql("DELETE FROM records");
    if (c.old) put_old(c.old);
    const std::string before = dump();
    const std::optional<Json> old_before = get_record(store(), "jobs", "old");
    // Moves the clock between seeding and the call, so a fresh stamp can be told from the seeded
    // data.
    now_ += 1000;
    Json result = upsert(Json::parse(c.request), c.pr);
    switch (c.outcome) {
      case kKept:
        EXPECT_EQ(result, old_before.value()) << c.name;
        // Comparing the whole store also catches an extra row, which the returned job alone would
        // not show.
        EXPECT_EQ(dump(), before) << c.name;
        break;
      case kRequeued:
        // Compared as text, so the order of the members is checked along with their values.
        EXPECT_EQ(compact_json(result), c.expected) << c.name;
        EXPECT_EQ(job("old"), result) << c.name;
        break;
      case kNew: {
        EXPECT_NE(result["id"], "old") << c.name;
        EXPECT_EQ(job(result["id"].get<std::string>()), result) << c.name;
        // dump() writes JSON text, so a flag stored as the string "true" would appear in quotes
        // and fail the match.
        std::string summary = fmt::format("{}/{}/{}/{}", result["state"].get<std::string>(),
                                          result["priority"].dump(), result["manual"].dump(), result["restart"].dump());
        if (old_before) {
          Json old = job("old");
          summary += " " + old["state"].get<std::string>();
          // A superseded job is stamped; a finished one is not touched.
          Json expected_old = *old_before;
          // A changed state allows just two differences from the snapshot: in "new head", the
          // sixteenth case, state becomes superseded and updatedAt 17000. With the state
          // unchanged, the snapshot itself is expected. Which state is right is settled by the
          // summary below.
          if (json_str_field(*old_before, "state") != json_str_field(old, "state")) {
            json_set(expected_old, "state", "superseded");
            json_set(expected_old, "updatedAt", now_);
          }
          EXPECT_EQ(compact_json(old), compact_json(expected_old)) << c.name;
        }
        EXPECT_EQ(summary, c.expected) << c.name;
        // The old job is still stored under the same key, so this checks that the lookup prefers
        // the new one.
        EXPECT_EQ(find_job_by_key(store(), kKey).value(), result) << c.name;
        break;
      }
    }
  }
}

TEST_F(JobUpsertTest, NewJobHasTheFixedMembersInOrder) {
  // The event, the requester and the title are given to show that they are not copied into the
  // job. The base has no sha here, and the job is made all the same.
  Json job = upsert(Json::parse(R"({"manual":true,"event":"x","requester":"y","trigger":"Review requested"})"),
                    Json::parse(R"({"number":42,"title":"t","head":{"sha":"h1"},"base":{"ref":"main"}})"));
  const std::string id = job["id"].get<std::string>();
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(compact_json(job),
            R"({"id":")" + id +
                R"(","key":"octo/widgets#42","repo":"octo/widgets","number":42,"head":"h1","target":"main",)"
                R"("worker":"w1","state":"queued","manual":true,"restart":false,"priority":2,"resumeEpoch":0,)"
                R"("createdAt":1000,"updatedAt":1000,"retries":0,"nextAt":0,"session":null,"report":null,)"
                R"("trigger":"Review requested"})");
}

// A trigger is copied, into a new job or a re-queued one, only when it is
// truthy.
TEST_F(JobUpsertTest, TriggerAndWorkerCopies) {
  // A repository without a worker gives a job whose worker is present but null, unlike the
  // trigger, which is left out altogether.
  Json plain = upsert(Json::object(), pull_request("h1"), {{"name", "octo/widgets"}});
  EXPECT_EQ(plain.find("trigger"), plain.end());
  EXPECT_EQ(plain["worker"], nullptr);

  // Each request needs a head not used before (h2 to h5, then h9). With a repeated head the
  // existing job would come back unchanged, and its trigger would say nothing about the copying.
  int head = 2;
  for (const char* falsy : {"null", "false", "0", "\"\""}) {
    Json job = upsert(Json::parse(std::string(R"({"trigger":)") + falsy + "}"), pull_request("h" + std::to_string(head++)));
    EXPECT_EQ(job.find("trigger"), job.end()) << falsy;
  }
  EXPECT_EQ(upsert(Json::parse(R"({"trigger":["x"]})"), pull_request("h9"))["trigger"], Json::array({"x"}));

  put_old(R"({"state":"held","trigger":"first"})");
  // Leaves "old" as the sole job of the key, so the manual requests below re-queue it.
  sql("DELETE FROM records WHERE id<>'old'");
  EXPECT_EQ(upsert(Json::parse(R"({"manual":true,"trigger":""})"))["trigger"], "first");
  // The previous call queued the job, and a manual request leaves a queued job alone, so it has to
  // be held again before the new trigger can be taken over.
  sql("UPDATE records SET value=json_set(value,'$.state','held')");
  EXPECT_EQ(upsert(Json::parse(R"({"manual":true,"trigger":"again"})"))["trigger"], "again");
}

TEST_F(JobUpsertTest, InvalidInputsWriteNothing) {
  // The cases with a sha ask for h2 while this job is for h1, so a request wrongly accepted would
  // add a job and supersede this one, and the dump would differ.
  put_old(R"({"state":"queued"})");
  const std::string before = dump();
  struct Case {
    Json repo;
    const char* pr;
    const char* error;
  };
  // The first case has both a missing name and a bad number; the expected error shows that the
  // name is checked first.
  for (const auto& c : {
           Case{Json::object(), R"({"number":-1})", "Missing or invalid name"},
           Case{kRepo, R"({"number":42.5,"head":{"sha":"h2"},"base":{"ref":"main"}})", "Invalid PR number"},
           Case{kRepo, R"({"number":-1,"head":{"sha":"h2"},"base":{"ref":"main"}})", "Invalid PR number"},
           Case{kRepo, R"({"number":"42","head":{"sha":"h2"},"base":{"ref":"main"}})", "Invalid PR number"},
           Case{kRepo, R"({"head":{"sha":"h2"},"base":{"ref":"main"}})", "Invalid PR number"},
           Case{kRepo, R"({"number":42,"head":"h2","base":{"ref":"main"}})", "Missing or invalid sha"},
           Case{kRepo, R"({"number":42,"head":{"sha":"h2"},"base":{"ref":1}})", "Missing or invalid ref"},
       }) {
    EXPECT_EQ(error_of([&] { upsert(Json::object(), Json::parse(c.pr), c.repo); }), c.error) << c.pr;
  }
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace tarv::test
