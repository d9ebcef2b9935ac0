// `tarv backup` and `tarv restore` on real homes: a backup taken while the
// service runs and restored into another home, the refusals that must leave
// every file of the home as it was, and the swap's rollback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>

#include <fmt/format.h>

#include "backup/backup_command.hpp"
#include "backup/backup_file.hpp"
#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/entry_trap.hpp"
#include "fakes/tarv_process.hpp"
#include "fakes/tool_standins.hpp"
#include "service/records.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/private_files.hpp"
#include "util/runtime_lock.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"

namespace tarv {
namespace {

// The passphrase without a line ending. The fixture's file adds "\n", which the command strips, so
// files sealed in-process with this string and files written by the command open with the same
// passphrase.
const std::string kPassphrase = "correct horse battery";
// The tail of what `run` prints once it is up. Tests wait for it before they take a backup or send
// a signal, so that neither meets a half-started service.
const std::string kRunning = " running. Press Ctrl-C to stop.\n";

// Every file and directory below dir, with a hash of each file's content.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  // Keyed by path relative to dir, so two snapshots compare directly and a test can erase a single
  // expected difference. Modes and times are not recorded; tests that care about modes look at
  // them separately.
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(entry.path(), dir).native();
    // Whatever is not a regular file is recorded as "directory". That includes a symlink to a
    // directory, which the iterator lists but does not descend into.
    tree[name] = entry.is_regular_file() ? sha256_hex(test::read_file(entry.path())) : "directory";
  }
  return tree;
}

// Looks at dir's direct entries alone and returns full paths in no fixed order. The tests
// therefore compare with an empty list or check the size before using an element. A missing dir
// throws.
std::vector<std::string> hidden_entries(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with(prefix)) found.push_back(entry.path().native());
  }
  return found;
}

// A database file made by running sql on a fresh one.
std::string database_with(const std::string& sql) {
  test::TempDir dir;
  {
    // The inner scope closes the connection before the file is read, so the bytes returned are
    // those of a finished database.
    Connection connection((dir / "db").native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    connection.exec(sql);
  }
  return test::read_file(dir / "db");
}

std::string mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // lstat reports a symlink itself rather than its target. A missing path becomes a value, so a
  // comparison shows it as a mismatch instead of a crash.
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type: a
  // private directory gives "700", a private file "600".
  return fmt::format("{:o}", info.st_mode & 07777);
}

std::vector<Json> records_of(const std::filesystem::path& database, std::string_view kind) {
  auto store = open_store(database);
  return store->with_lock([&](Connection& connection) { return select_records(connection, kind); });
}

// Gives each test a directory of its own with two homes, an output path and a passphrase file.
// Home a is mostly the source of a backup and home b the target of a restore. Commands run as
// child processes through tarv(), backup() and restore(), while some tests call the backup
// functions in-process to reach their rename seams.
class BackupCommandTest : public ::testing::Test {
 protected:
  BackupCommandTest() : config_(initial_config(home_a())) {
    config_["role"] = "service";
    config_["bind"] = "127.0.0.1";
    // Both homes end up with this port, because the configuration is what gets restored. A test
    // that runs a service on each must stop the first before it starts the second.
    config_["port"] = test::free_loopback_port();
    config_["app"] = {{"id", 1}, {"pem", "unused"}, {"webhookSecret", "secret"}, {"slug", "tarv-test"}, {"botId", 2}};
    test::write_file(passphrase_file_, kPassphrase + "\n");
  }

  std::filesystem::path home_a() const { return dir_ / "a"; }
  // The constructor makes neither b nor home, so a restore into it can start from a target whose
  // parent is missing too.
  std::filesystem::path home_b() const { return dir_ / "b" / "home"; }
  std::filesystem::path backup_path() const { return dir_ / "out" / "home.tarv"; }

  std::map<std::string, std::string> env(const std::filesystem::path& home) const {
    // HOME lies in the test's directory just as TARV_HOME does, so paths a child derives from
    // either stay inside the test's tree.
    return {{"TARV_HOME", home.native()}, {"HOME", dir_.path().native()}, {"PATH", "/usr/bin:/bin"}};
  }

  // A service home with a queued job and an enrolled repository.
  void make_service_home(const std::filesystem::path& home) {
    save_config(home, config_);
    auto store = open_store(home / "service.sqlite");
    store->with_lock([](Connection& connection) {
      // Queued on purpose: a service that starts on a restored home has to turn this job to
      // paused, and the first test looks for that change.
      put_record(connection, kJobsKind, "j1",
                 {{"id", "j1"}, {"key", "acme/widget#1"}, {"repo", "acme/widget"}, {"number", 1}, {"state", "queued"},
                  {"updatedAt", 1}});
      put_repo_record(connection, {{"name", "acme/widget"}, {"installation", 7}, {"worker", "local"}});
    });
    // A home that has run once keeps the lock's guard file.
    acquire_runtime_lock(home / "runtime.lock");
  }

  test::TarvRun tarv(const std::vector<std::string>& args, const std::filesystem::path& home,
                     const std::filesystem::path& passphrase_file) {
    std::vector<std::string> all = args;
    // The passphrase option goes last, so args may begin with options that precede the command, as
    // `--format json` does in the two helpers below.
    all.insert(all.end(), {"--passphrase-file", passphrase_file.native()});
    return test::run_tarv(all, env(home));
  }

  test::TarvRun backup(const std::filesystem::path& home, const std::filesystem::path& output) {
    return tarv({"--format", "json", "backup", output.native()}, home, passphrase_file_);
  }

  test::TarvRun restore(const std::filesystem::path& home, const std::filesystem::path& file) {
    return tarv({"--format", "json", "restore", file.native()}, home, passphrase_file_);
  }

  // A sealed backup of the payload under the test's passphrase.
  std::filesystem::path sealed(const std::string& payload) {
    // The random suffix lets one test seal many payloads side by side. The payload is sealed as
    // given, which is how the refusal cases get broken contents past the decryption.
    auto path = dir_ / ("sealed-" + random_hex_id());
    test::write_file(path, seal_backup(payload, kPassphrase));
    return path;
  }

  // Must stay the first member: config_ and passphrase_file_ are initialised from it, and members
  // are initialised in the order of their declaration.
  test::TempDir dir_;
  Json config_;
  std::filesystem::path passphrase_file_ = dir_ / "passphrase";
};

// Follows one backup through its whole life: taken from a live service, restored into a missing
// home, compared with the source, and then consumed by a service started there. The steps depend
// on this order, since the last service run removes the marker and changes the job that the
// earlier checks read.
TEST_F(BackupCommandTest, ABackupOfARunningServiceRestoresIntoAnEmptyHome) {
  make_service_home(home_a());
  {
    // The block ends the service before the rest of the test opens home a's store, so the records
    // compared later can no longer change.
    test::BackgroundTarv run({"run"}, env(home_a()));
    ASSERT_TRUE(run.wait_for_output(kRunning)) << run.err();
    test::TarvRun taken = backup(home_a(), backup_path());
    ASSERT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(taken.out, pretty_json({{"file", backup_path().native()},
                                      {"files", {"config.json", "service.sqlite"}}}) + "\n");
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0) << run.err();
  }
  // The staging directory inside the home held a plain copy of the store, so it has to be gone
  // once the backup is written.
  EXPECT_EQ(hidden_entries(home_a(), ".backup-"), std::vector<std::string>{});
  struct stat info {};
  ASSERT_EQ(::stat(backup_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  test::TarvRun restored = restore(home_b(), backup_path());
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, pretty_json({{"root", home_b().native()},
                                       {"files", {"config.json", "service.sqlite"}},
                                       {"requiresProviderLogin", true}}) + "\n");
  EXPECT_EQ(hidden_entries(home_b(), ".restore-"), std::vector<std::string>{});

  // The store is the snapshot inside the payload, byte for byte, and holds A's records.
  OpenedBackup opened = open_backup(test::read_file(backup_path()), kPassphrase);
  // Asserted rather than expected because files[1] is read next. The order is the one the command
  // printed: config.json at 0, service.sqlite at 1.
  ASSERT_EQ(opened.files.size(), 2u);
  // Compared before records_of opens this file, so no connection has touched it since the restore
  // put it in place.
  EXPECT_EQ(test::read_file(home_b() / "service.sqlite"), opened.files[1].bytes.value());
  for (std::string_view kind : {kJobsKind, kReposKind}) {
    EXPECT_EQ(Json(records_of(home_b() / "service.sqlite", kind)), Json(records_of(home_a() / "service.sqlite", kind)))
        << kind;
  }

  // config.json is A's, pretty-printed, pointing at B's own Codex home.
  Json expected = load_config(home_a());
  // The one value the restore may change. The expected text starts from A's configuration, so any
  // other difference fails the comparison.
  expected["worker"]["codexHome"] = (home_b() / "codex").native();
  EXPECT_EQ(test::read_file(home_b() / "config.json"), pretty_json(expected) + "\n");

  // Read now because the service started below takes the marker away.
  const std::string marker_text = test::read_file(home_b() / "restore-pending.json");
  const Json marker = Json::parse(marker_text);
  EXPECT_EQ(marker_text, marker.dump() + "\n");
  ASSERT_TRUE(marker.contains("restoredAt"));
  EXPECT_TRUE(parse_rfc3339_ms(marker["restoredAt"].get<std::string>()).has_value());
  // The restore time cannot be known beforehand, so it is checked for form above and copied into
  // the expected text here. The creation time must equal the one sealed in the backup.
  EXPECT_EQ(marker.dump(), Json({{"version", 1},
                                 {"restoredAt", marker["restoredAt"]},
                                 {"providerSessionsRestored", false},
                                 {"backupCreatedAt", *opened.created_at}})
                               .dump());
  // The modes matter here because these files are decrypted: the configuration holds the webhook
  // secret and the admin token in the clear.
  for (const char* name : {"config.json", "service.sqlite", "restore-pending.json"}) {
    ASSERT_EQ(::stat((home_b() / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }

  // The service on B takes the marker and pauses what was queued.
  {
    test::BackgroundTarv run({"run"}, env(home_b()));
    ASSERT_TRUE(run.wait_for_output(kRunning)) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0) << run.err();
  }
  EXPECT_FALSE(std::filesystem::exists(home_b() / "restore-pending.json"));
  // Opened after the service has exited, so its change from queued to paused is complete. The
  // reason text is what tells this pause from others.
  const auto jobs = records_of(home_b() / "service.sqlite", kJobsKind);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "paused");
  EXPECT_EQ(jobs[0]["reason"], "Backup restored. Resume after checking worker availability.");
}

// A home without a store gives a backup of one file. Restoring that must also remove the target's
// store, because keeping it would pair the old records with a new configuration.
TEST_F(BackupCommandTest, AConfigOnlyBackupReplacesAStoreAndItsCompanions) {
  save_config(home_a(), config_);
  test::TarvRun taken = tarv({"backup", backup_path().native()}, home_a(), passphrase_file_);
  ASSERT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(taken.out, "Encrypted backup saved.\n\n  File   " + backup_path().native() + "\n  Saved  1 file\n");

  make_service_home(home_b());
  // SQLite looks for -wal and -shm by name beside a database, so old ones left behind could be
  // taken for those of a store made later. Plain text is enough here, as the test checks just that
  // they are gone.
  for (const char* name : {"service.sqlite-wal", "service.sqlite-shm"}) test::write_file(home_b() / name, "old");
  // The old marker has no version field, so finding version 1 afterwards proves that it was
  // replaced and not kept.
  test::write_file(home_b() / "restore-pending.json", "{\"old\":true}\n");
  test::TarvRun restored = tarv({"restore", backup_path().native()}, home_b(), passphrase_file_);
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_TRUE(restored.out.starts_with("Backup restored.\n")) << restored.out;
  for (const char* name : {"service.sqlite", "service.sqlite-wal", "service.sqlite-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(home_b() / name)) << name;
  }
  EXPECT_EQ(Json::parse(test::read_file(home_b() / "restore-pending.json"))["version"], 1);
  EXPECT_EQ(hidden_entries(home_b(), ".restore-"), std::vector<std::string>{});
}

// One "\n" or "\r\n" at the end is dropped and nothing else: "pass\r\n" gives "pass", but
// "pass\n\n" keeps one newline. A lone "\r", outer spaces and an inner newline all belong to the
// passphrase.
TEST_F(BackupCommandTest, ThePassphraseLosesOneLineEndingOnly) {
  save_config(home_a(), config_);
  struct Case { std::string text; std::string passphrase; };
  for (const Case& c : {Case{"pass\r\n", "pass"}, Case{"pass\n\n", "pass\n"}, Case{"pass\r", "pass\r"},
                        Case{" pass \n", " pass "}, Case{"line\none", "line\none"}}) {
    test::write_file(dir_ / "phrase", c.text);
    // A fresh name for each case, since a backup refuses an output path that already exists.
    const auto output = dir_ / ("phrase-" + random_hex_id());
    test::TarvRun taken = tarv({"backup", output.native()}, home_a(), dir_ / "phrase");
    ASSERT_EQ(taken.status, 0) << taken.err;
    // Opening with the expected passphrase is the proof: one byte more or less would fail to
    // decrypt.
    EXPECT_NO_THROW(open_backup(test::read_file(output), c.passphrase)) << c.text;
  }
}

// The cases cover outputs that name the home's live files in different spellings, an output that
// exists, and passphrase files that cannot be used. A single snapshot around them all shows that
// none left anything behind.
TEST_F(BackupCommandTest, ARefusedBackupWritesNothing) {
  make_service_home(home_a());
  const auto existing = dir_ / "existing.tarv";
  test::write_file(existing, "keep me");
  // Not an empty file: its one newline is dropped, and the passphrase that remains is empty.
  test::write_file(dir_ / "empty-phrase", "\n");
  // The byte 0xE9 opens a three-byte sequence in UTF-8, but a newline follows it, so the text is
  // invalid.
  test::write_file(dir_ / "latin1-phrase", "caf\xe9\n");
  const std::string live = "Error: Backup output cannot replace live Tarv state\n";
  // Relative to this process's working directory, so the case reaches the live file as long as the
  // child runs in the same one.
  const auto relative_config = std::filesystem::relative(home_a() / "config.json", std::filesystem::current_path());
  ASSERT_TRUE(relative_config.is_relative());
  struct Case { std::filesystem::path output; std::filesystem::path phrase; std::string err; };
  const Case cases[] = {
      {home_a() / "config.json", passphrase_file_, live},
      {home_a() / "service.sqlite", passphrase_file_, live},
      {home_a() / "logs" / ".." / "config.json", passphrase_file_, live},
      {home_a() / "." / "service.sqlite", passphrase_file_, live},
      {relative_config, passphrase_file_, live},
      {existing, passphrase_file_, "Error: File exists at path " + existing.native() + "\n"},
      {dir_ / "new.tarv", dir_ / "empty-phrase", "Error: A backup passphrase is required\n"},
      {dir_ / "new.tarv", dir_ / "latin1-phrase", "Error: The passphrase file is not valid UTF-8\n"},
      {dir_ / "new.tarv", dir_ / "missing-phrase",
       "Error: No such file or directory at path " + (dir_ / "missing-phrase").native() + "\n"},
      {dir_ / "new.tarv", dir_.path(), "Error: Is a directory at path " + dir_.path().native() + "\n"},
      {"/", passphrase_file_, "Error: Backup output needs a parent directory\n"},
  };
  const auto link = dir_ / "link-to-a";
  // Made before the snapshot so that the link is in both trees. It appears there as one entry,
  // without a second copy of the home's files beneath it.
  std::filesystem::create_directory_symlink(home_a(), link);
  const auto before = tree_of(dir_.path());
  for (const Case& c : cases) {
    test::TarvRun taken = tarv({"backup", c.output.native()}, home_a(), c.phrase);
    EXPECT_EQ(taken.status, 1) << c.output;
    EXPECT_EQ(taken.err, c.err) << c.output;
    EXPECT_EQ(taken.out, "");
  }
  // The home or the output spelt through a link to the home.
  for (const auto& [home, output] : {std::pair{link, link / "config.json"}, std::pair{home_a(), link / "service.sqlite"},
                                     std::pair{link, home_a() / "config.json"}}) {
    test::TarvRun taken = tarv({"backup", output.native()}, home, passphrase_file_);
    EXPECT_EQ(taken.status, 1) << home << " " << output;
    EXPECT_EQ(taken.err, live) << home << " " << output;
  }
  // A refusal that comes after the snapshot leaves what any reader of a WAL
  // database leaves beside it: SQLite's own -wal and -shm files.
  auto after = tree_of(dir_.path());
  // Erased from the later tree alone: the first snapshot was taken with the store closed, when
  // these files were not there.
  after.erase("a/service.sqlite-wal");
  after.erase("a/service.sqlite-shm");
  EXPECT_EQ(after, before);

  // Comes after the tree comparison, as do the checks below, because from here on the test writes
  // new files itself.
  EXPECT_EQ(backup(dir_ / "no-home", dir_ / "new.tarv").err,
            "Error: No such file or directory at path " + (dir_ / "no-home").native() + "\n");

  // Another path inside the home is fine.
  EXPECT_EQ(backup(home_a(), home_a() / "home.tarv").status, 0);

  // An invalid configuration is reported as the validation says.
  Json broken = config_;
  // Zero lies just below the allowed range of 1 to 100. The file is written directly, as the text
  // under test is an invalid one.
  broken["worker"]["concurrency"] = 0;
  test::write_file(home_b() / "config.json", pretty_json(broken) + "\n");
  test::TarvRun taken = backup(home_b(), dir_ / "broken.tarv");
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "Error: worker.concurrency must be an integer between 1 and 100\n");
  // A syntax error says where, not what the text there is: it may be a token.
  test::write_file(home_b() / "config.json", "{\n  \"adminToken\": \"s3cret\x01\"\n}\n");
  taken = backup(home_b(), dir_ / "broken.tarv");
  EXPECT_EQ(taken.err, "Error: Invalid JSON in " + (home_b() / "config.json").native() +
                           "\n  Cause: Invalid JSON at line 2, column 24\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "broken.tarv"));
  EXPECT_EQ(hidden_entries(home_b(), ".backup-"), std::vector<std::string>{});
}

// The cases go from the outside in: the file itself, the payload's form, the encoding, the
// configuration and last the database. The home must be identical after all of them, and the valid
// backup at the end shows that the setup was not what got refused.
TEST_F(BackupCommandTest, ARefusedRestoreChangesNoFileOfTheHome) {
  make_service_home(home_b());
  const std::string config_b64 = base64_encode(json_file_text(config_));
  // Takes the text of the files object as it stands, so a case can supply wrong names, wrong value
  // types or broken base64.
  auto payload = [](const std::string& files) {
    return R"({"version":1,"createdAt":"2026-01-02T03:04:05+00:00","files":)" + files + "}";
  };
  auto with_store = [&](const std::string& database) {
    return payload(R"({"config.json":")" + config_b64 + R"(","service.sqlite":")" + base64_encode(database) + "\"}");
  };
  // The three tables a store has to contain, with bare columns. The valid backup below is made
  // from the same statements, so these suffice to pass the check.
  const std::string tables =
      "CREATE TABLE records(kind,id,value); CREATE TABLE receipts(id); CREATE TABLE events(id);";
  // The row goes in while NULL is still allowed, and then the schema text is edited to say NOT
  // NULL. The file opens normally and has all its tables, but SQLite's integrity check, reading
  // the new schema on the next open, reports the NULL.
  const std::string null_in_not_null =
      tables + "INSERT INTO records VALUES('a','b',NULL); PRAGMA writable_schema=ON; UPDATE sqlite_master SET "
               "sql='CREATE TABLE records(kind,id,value NOT NULL)' WHERE name='records';";
  Json unsupported = config_;
  unsupported["version"] = 2;

  const auto short_file = dir_ / "short";
  test::write_file(short_file, std::string(55, 'x'));
  const auto huge_file = dir_ / "huge";
  test::write_file(huge_file, "");
  // Growing an empty file gives it one byte more than the limit without writing 128 MiB of data.
  std::filesystem::resize_file(huge_file, kBackupFileLimit + 1);
  const auto good = sealed(with_store(database_with(tables)));

  struct Case { std::filesystem::path file; std::string err; };
  // Two cases need a second look. A base64 text of length 3 is refused because padded base64 comes
  // in groups of four. In the one-line configuration the key fills columns 2 to 13, the opening
  // quote is at 16 and `s3cret` takes 17 to 22, which puts the control character at column 23. As
  // with a file on disk, the message gives the position and not the text.
  const Case cases[] = {
      {short_file, "Error: Unsupported Tarv backup\n"},
      {huge_file, "Error: Backup exceeds the 128 MiB limit\n"},
      {dir_ / "missing", "Error: No such file or directory at path " + (dir_ / "missing").native() + "\n"},
      // Neither a file nor a pipe: refused by name before a byte is read.
      {"/dev/zero", "Error: /dev/zero is not a regular file\n"},
      {dir_.path(), "Error: " + dir_.path().native() + " is not a regular file\n"},
      {sealed(R"({"version":2,"files":{"config.json":")" + config_b64 + "\"}}"), "Error: Invalid Tarv backup contents\n"},
      {sealed(payload(R"({"config.json":")" + config_b64 + R"(","x.json":""})")), "Error: Invalid Tarv backup contents\n"},
      {sealed(payload(R"({"service.sqlite":""})")), "Error: Invalid Tarv backup contents\n"},
      {sealed(payload(R"({"config.json":{}})")), "Error: Invalid backup file encoding\n"},
      {sealed(payload(R"({"config.json":"e30"})")),
       "Error: Invalid backup file encoding\n  Cause: Invalid base64 length 3\n"},
      {sealed(payload(R"({"config.json":")" + base64_encode("{\"adminToken\": \"s3cret\x01\"}") + "\"}")),
       "Error: Invalid JSON in config.json of the backup\n  Cause: Invalid JSON at line 1, column 23\n"},
      {sealed(payload(R"({"config.json":")" + base64_encode(json_file_text(unsupported)) + "\"}")),
       "Error: Unsupported configuration version or role\n"},
      {sealed(with_store(database_with(null_in_not_null))), "Error: Backup database integrity check failed\n"},
      {sealed(with_store(database_with("CREATE TABLE records(x); CREATE TABLE receipts(x);"))),
       "Error: Backup database is missing events\n"},
      {sealed(with_store("not a database at all, only text that is long enough to have a header")),
       "Error: file is not a database\n"},
  };
  const auto before = tree_of(home_b());
  for (const Case& c : cases) {
    test::TarvRun restored = restore(home_b(), c.file);
    EXPECT_EQ(restored.status, 1) << c.err;
    EXPECT_EQ(restored.err, c.err);
    EXPECT_EQ(restored.out, "");
  }
  test::write_file(dir_ / "wrong-phrase", "wrong\n");
  test::write_file(dir_ / "empty-phrase", "");
  const std::pair<std::string, std::string> phrases[] = {
      {"wrong-phrase", "Error: Cannot decrypt backup: incorrect passphrase or damaged file\n"},
      {"empty-phrase", "Error: A backup passphrase is required\n"},
  };
  // Uses the valid backup, so the passphrase is the only thing wrong in these runs.
  for (const auto& [phrase, err] : phrases) {
    test::TarvRun restored = tarv({"restore", good.native()}, home_b(), dir_ / phrase);
    EXPECT_EQ(restored.status, 1);
    EXPECT_EQ(restored.err, err);
  }
  EXPECT_EQ(tree_of(home_b()), before);
  // The good one passes, so the refusals above were the cases' own; so it
  // does through a pipe, as from another host.
  EXPECT_EQ(restore(home_b(), good).status, 0);
  // The word `sh` fills $0, which leaves the backup as $1, the program as $2 and the passphrase
  // file as $3. A pipeline's status is that of its last command, so the status checked is the
  // restore's.
  const test::TarvRun piped = test::run_program(
      "/bin/sh", {"-c", "cat \"$1\" | \"$2\" restore /dev/stdin --passphrase-file \"$3\"", "sh", good.native(),
                  test::tarv_binary().native(), passphrase_file_.native()},
      env(home_b()));
  EXPECT_EQ(piped.status, 0) << piped.err;
}

// Shows the order of the checks while a service holds the home: a wrong passphrase is reported as
// such, and the right one gets as far as the runtime lock and is refused there. Neither waits for
// the service to stop.
TEST_F(BackupCommandTest, ARestoreWaitsForNoRuntimeButChecksThePassphraseFirst) {
  make_service_home(home_a());
  ASSERT_EQ(backup(home_a(), backup_path()).status, 0);
  test::BackgroundTarv run({"run"}, env(home_a()));
  ASSERT_TRUE(run.wait_for_output(kRunning)) << run.err();
  const std::string config_before = test::read_file(home_a() / "config.json");

  test::write_file(dir_ / "wrong-phrase", "wrong\n");
  test::TarvRun wrong = tarv({"restore", backup_path().native()}, home_a(), dir_ / "wrong-phrase");
  EXPECT_EQ(wrong.err, "Error: Cannot decrypt backup: incorrect passphrase or damaged file\n");
  test::TarvRun refused = restore(home_a(), backup_path());
  EXPECT_EQ(refused.status, 1);
  // Compares the beginning of the message only, so the text that follows the refusal is left open.
  EXPECT_TRUE(refused.err.starts_with(std::string("Error: ") + kRuntimeLockRefusal + "\n")) << refused.err;
  // One file is compared and not the whole tree, because the running service may write to the
  // others meanwhile.
  EXPECT_EQ(test::read_file(home_a() / "config.json"), config_before);
  EXPECT_FALSE(std::filesystem::exists(home_a() / "restore-pending.json"));
  EXPECT_EQ(hidden_entries(home_a(), ".restore-"), std::vector<std::string>{});
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
}

// A file system that refuses the no-replace flag (NFS, some FUSE mounts)
// still gets the backup whole, and an existing file is still never replaced.
TEST_F(BackupCommandTest, WhereNoReplaceRenameIsRefusedTheBackupIsLinkedIntoPlace) {
  make_service_home(home_a());
  // The comma expression sets errno first and then yields -1, as a failed system call does. Each
  // error is one that a kernel or file system can give when it does not support the flag.
  const RenameNoReplace refusals[] = {
      [](const char*, const char*) { return errno = EINVAL, -1; },
      [](const char*, const char*) { return errno = ENOSYS, -1; },
      [](const char*, const char*) { return errno = EOPNOTSUPP, -1; },
  };
  for (RenameNoReplace refusing : refusals) {
    // On the first round there is nothing to remove, which std::filesystem::remove reports as
    // false and not as an error.
    std::filesystem::remove(backup_path());
    create_backup(home_a(), backup_path(), kPassphrase, {}, refusing);
    EXPECT_EQ(open_backup(test::read_file(backup_path()), kPassphrase).files.size(), 2u);
    const std::string written = test::read_file(backup_path());
    try {
      // The fallback must keep the promise of the flag it replaces. A hard link does, since it
      // fails with EEXIST when the target exists, where a plain rename would overwrite it.
      create_backup(home_a(), backup_path(), kPassphrase, {}, refusing);
      ADD_FAILURE() << "an existing backup was replaced";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(test::read_file(backup_path()), written);
    // Checked after one success and one refusal, so both ways out have to remove the temporary
    // file beside the output.
    EXPECT_EQ(hidden_entries(backup_path().parent_path(), ".tarv-backup-"), std::vector<std::string>{});
  }
}

// The restore's last steps name the command that starts Tarv on this host:
// `tarv run` where systemctl finds no user manager (or cannot run at all).
TEST_F(BackupCommandTest, TheRestoreNamesTheCommandThatStartsTarvHere) {
  save_config(home_a(), config_);
  ASSERT_EQ(backup(home_a(), backup_path()).status, 0);
  struct Case {
    const char* name;
    std::optional<Json> systemctl;  // its rule; none: no systemctl on PATH
    const char* last_step;
  };
  // The exit status alone does not decide. Status 3 with "inactive" is still an answer from a user
  // manager, so `tarv start` is named; the failed bus connection and the missing program both lead
  // to `tarv run`.
  const Case cases[] = {
      {"user-manager", Json{{"prefix", {"--user", "is-active"}}, {"stdout", "inactive\n"}, {"exit", 3}},
       "Run tarv start when you are ready."},
      {"no-user-manager",
       Json{{"prefix", {"--user", "is-active"}}, {"stderr", "Failed to connect to bus: No medium found\n"}, {"exit", 1}},
       "Run tarv run when you are ready."},
      {"no-systemctl", std::nullopt, "Run tarv run when you are ready."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path home = dir_ / "restored" / c.name;
    const std::filesystem::path user = dir_ / "users" / c.name;
    test::ToolStandins tools(user, user / "bin", {"systemctl"});
    if (c.systemctl) {
      tools.add_rule("systemctl", *c.systemctl);
    } else {
      std::filesystem::remove(tools.bin() / "systemctl");
    }
    const std::vector<std::string> args = {"restore", backup_path().native(), "--passphrase-file",
                                           passphrase_file_.native()};
    test::TarvRun restored =
        test::run_tarv(args, {{"TARV_HOME", home.native()}, {"HOME", user.native()}, {"PATH", tools.path_value()}});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(restored.out.starts_with("Backup restored.\n")) << restored.out;
    // Second to last, as README.md says.
    EXPECT_TRUE(restored.out.ends_with("\n" + std::string(c.last_step) +
                                       "\nSaved provider sessions are not included in backups.\n"))
        << restored.out;
  }
}

// The swap's renames go through a seam that fails the ones a test names.
TEST_F(BackupCommandTest, AFailedSwapRollsBackOrSaysWhereTheOldFilesAre) {
  make_service_home(home_a());
  create_backup(home_a(), backup_path(), kPassphrase);
  Json old_config = config_;
  // The changed port is what tells the old configuration from the restored one, which otherwise
  // has the same contents.
  old_config["port"] = 1234;
  make_service_home(home_b());
  save_config(home_b(), old_config);
  test::write_file(home_b() / "restore-pending.json", "{}\n");
  const auto before = tree_of(home_b());

  // Builds a rename function that throws for the named sources and does the real rename for the
  // rest.
  auto failing = [](std::vector<std::string> sources) {
    return [sources](const std::filesystem::path& from, const std::filesystem::path& to) {
      for (const auto& source : sources) {
        // Matches files leaving the staging directory. Moving a live file aside has the same file
        // name but starts in the home, so it goes through: "service.sqlite" fails when the new
        // store is placed, and "config.json.previous" when the rollback brings the old file back.
        if (from.filename() == source && from.parent_path().filename().native().starts_with(".restore-")) {
          throw OsError(EIO, " at path " + to.native());
        }
      }
      rename_file(from, to);
    };
  };
  const std::string placing = "Input/output error at path " + (home_b() / "service.sqlite").native();
  // With a working rollback the caller sees just the error that stopped the swap, and the tree
  // comparison after it proves that the home was put back.
  EXPECT_EQ(test::failure_chain([&] { restore_backup(home_b(), backup_path(), kPassphrase, failing({"service.sqlite"})); }),
            std::vector<std::string>{placing});
  EXPECT_EQ(tree_of(home_b()), before);

  // Now the rollback fails as well. The outer message must name the staging directory, because
  // config.json has no other copy of its old contents, and the cause must carry both errors.
  const auto chain = test::failure_chain(
      [&] { restore_backup(home_b(), backup_path(), kPassphrase, failing({"service.sqlite", "config.json.previous"})); });
  const auto staging = hidden_entries(home_b(), ".restore-");
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(chain, (std::vector<std::string>{
                       "Restore failed; previous files were retained in " + staging[0],
                       placing + "; rollback failed: Input/output error at path " + (home_b() / "config.json").native()}));
  // The rollback stopped at config.json: the files moved after it are back,
  // config.json waits in the staging directory.
  EXPECT_FALSE(std::filesystem::exists(home_b() / "config.json"));
  EXPECT_EQ(test::read_file(std::filesystem::path(staging[0]) / "config.json.previous"), json_file_text(old_config));
  EXPECT_EQ(test::read_file(home_b() / "restore-pending.json"), "{}\n");
  EXPECT_TRUE(std::filesystem::exists(home_b() / "service.sqlite"));
  // The next command under the runtime lock rolls the rest back.
  settle_restore_swap(home_b());
  // Equal to the first snapshot, so the staging directory and the swap's record are gone along
  // with the restored names.
  EXPECT_EQ(tree_of(home_b()), before);
}

// A restore that ends (as by SIGKILL) right after one rename of its swap: the
// next `run`, `start` or `restore` rolls the swap back when a staged file was still
// unplaced, or finishes it, says which, and the home never runs without its
// store.
TEST_F(BackupCommandTest, ASwapCutShortIsSettledByTheNextRunStartOrRestore) {
  // The end of the process is simulated after a chosen rename, and a real command then has to
  // settle what is left. Six cases cover three points in the swap and the three commands that
  // settle it; the records in the store show which side won.
  make_service_home(home_a());
  ASSERT_EQ(backup(home_a(), backup_path()).status, 0);
  const std::string rolled_back =
      "Rolled back the file swap of an interrupted restore; the previous files are in place\n";
  const std::string finished = "Finished the file swap of an interrupted restore\n";
  const struct {
    const char* target;   // the restore ends after the rename onto this name
    const char* settler;  // the command that settles it: run, start or restore
    // Refers to one of the two strings above, which outlive the array.
    const std::string& line;
    bool old_store;  // what the home holds afterwards
  } cases[] = {
      {"config.json.previous", "run", rolled_back, true},
      {"config.json", "run", rolled_back, true},  // the store moved aside, not yet replaced
      {"restore-pending.json", "run", finished, false},
      {"config.json.previous", "start", rolled_back, true},  // config.json moved aside
      {"restore-pending.json", "start", finished, false},
      {"config.json", "restore", rolled_back, false},  // then restored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.target, c.settler));
    std::filesystem::remove_all(home_b());
    make_service_home(home_b());
    // Puts a job in the target's old store that the backup lacks. Afterwards "j1" with "old" means
    // the old store is in place, and "j1" alone means the restored one.
    open_store(home_b() / "service.sqlite")->with_lock([](Connection& connection) {
      put_record(connection, kJobsKind, "old",
                 {{"id", "old"}, {"key", "acme/widget#2"}, {"repo", "acme/widget"}, {"number", 2}, {"state", "queued"},
                  {"updatedAt", 1}});
    });
    // The swap runs in a forked child so that it can end there without ending the test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        restore_backup(home_b(), backup_path(), kPassphrase,
                       [&](const std::filesystem::path& from, const std::filesystem::path& to) {
                         rename_file(from, to);
                         // _exit runs no destructors or handlers, so staging and swap record stay
                         // on disk as after SIGKILL. It comes after the real rename, so the target
                         // is already in place.
                         if (to.filename() == c.target) ::_exit(0);
                       });
      } catch (...) {
      }
      ::_exit(1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 comes from the hook alone. A restore that failed early or ran to its end without
    // reaching the target name exits with 1 and stops the test here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The record of the unfinished swap, which has to survive the process for the next command to
    // settle it.
    ASSERT_TRUE(std::filesystem::exists(home_b() / "restore-swap.json"));

    if (c.settler == std::string("run")) {
      test::BackgroundTarv run({"run"}, env(home_b()));
      ASSERT_TRUE(run.wait_for_output(kRunning)) << run.err();
      run.signal(SIGTERM);
      EXPECT_EQ(run.wait_exit(), 0) << run.err();
      // The line must come first in the error output, which places the settling ahead of anything
      // else the service reports.
      EXPECT_TRUE(run.err().starts_with(c.line)) << run.err();
    } else if (c.settler == std::string("start")) {
      // The unit does not start here: what counts is the swap settled first.
      const std::filesystem::path user = dir_ / "user-of-start";
      std::filesystem::remove_all(user);
      test::ToolStandins tools(user, user / "bin", {"systemctl"});
      // Any call with `start` among its arguments fails, so no unit is started on the host and the
      // status of the command is left unchecked.
      tools.add_rule("systemctl", Json{{"has", {"start"}}, {"stderr", "Unit not found.\n"}, {"exit", 5}});
      const test::TarvRun started = test::run_tarv(
          {"start"}, {{"TARV_HOME", home_b().native()}, {"HOME", user.native()}, {"PATH", tools.path_value()}});
      EXPECT_TRUE(started.err.starts_with(c.line)) << started.err;
    } else {
      // Two things happen in one command: the cut swap is rolled back, which prints the line, and
      // then the backup is restored in full. That is why this case expects the new store although
      // its line says rolled back.
      const test::TarvRun restored = restore(home_b(), backup_path());
      EXPECT_EQ(restored.status, 0);
      EXPECT_EQ(restored.err, c.line);
    }
    std::vector<std::string> jobs;
    for (const Json& job : records_of(home_b() / "service.sqlite", kJobsKind)) jobs.push_back(job["id"]);
    EXPECT_EQ(jobs, c.old_store ? (std::vector<std::string>{"j1", "old"}) : (std::vector<std::string>{"j1"}));
    EXPECT_EQ(hidden_entries(home_b(), ".restore-"), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(home_b() / "restore-swap.json"));
  }
}

// A reader of a store in rollback-journal mode waits while a writer holds it:
// the backup then waits inside its copy, its staging and snapshot made.
TEST_F(BackupCommandTest, AnInterruptedBackupLeavesNoStagingAndNoOutput) {
  make_service_home(home_a());
  Connection writer((home_a() / "service.sqlite").native(), SQLITE_OPEN_READWRITE, nullptr);
  // In WAL mode a reader would not wait for a writer. Switching to a rollback journal is what lets
  // the lock below hold the backup up.
  writer.exec("PRAGMA journal_mode=DELETE");
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    // An exclusive transaction in this mode keeps out readers too, so the backup's copy cannot
    // finish before the signal arrives.
    writer.exec("BEGIN EXCLUSIVE");
    test::BackgroundTarv running({"backup", backup_path().native(), "--passphrase-file", passphrase_file_.native()},
                                 env(home_a()));
    std::filesystem::path snapshot;
    // Waits until a staging directory contains the store's copy, so the signal lands inside the
    // copy and not before it. Despite its name, snapshot is that directory.
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& staging : hidden_entries(home_a(), ".backup-")) {
        if (std::filesystem::exists(std::filesystem::path(staging) / "service.sqlite")) snapshot = staging;
      }
      return !snapshot.empty();
    })) << running.err();
    // The plaintext copy of the store is the owner's alone from its first byte.
    EXPECT_EQ(mode_of(snapshot), "700");
    EXPECT_EQ(mode_of(snapshot / "service.sqlite"), "600");
    running.signal(signal);
    EXPECT_EQ(running.wait_exit(), 1);
    EXPECT_EQ(running.err(), "Error: Backup interrupted\n");
    EXPECT_EQ(hidden_entries(home_a(), ".backup-"), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(backup_path()));
    // Ends the lock so that the next round can begin its own, and so that the backup after the
    // loop can read the store while this connection is still open.
    writer.exec("COMMIT");
  }
  EXPECT_EQ(backup(home_a(), backup_path()).status, 0);
}

// A backup that dies part way through writing its output (here at a file size
// limit, SIGXFSZ) leaves nothing at the output path; its leftover goes with
// the next backup to that directory.
TEST_F(BackupCommandTest, ABackupKilledWhileWritingLeavesNoOutput) {
  save_config(home_a(), config_);
  const auto out = backup_path().parent_path();
  // With a limit of 256 bytes, the write that would pass it raises SIGXFSZ, whose default action
  // ends the process with no chance to clean up.
  const test::TarvRun cut =
      test::run_program("/usr/bin/prlimit", {"--fsize=256", test::tarv_binary().native(), "backup",
                                             backup_path().native(), "--passphrase-file", passphrase_file_.native()},
                        env(home_a()));
  EXPECT_EQ(cut.status, -1) << cut.err;
  // symlink_status does not follow links, so even a dangling link at the output path would count
  // as something left there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(backup_path())));
  // Establishes that there is a leftover at all; without it the check after the next backup would
  // pass for nothing.
  EXPECT_EQ(hidden_entries(out, ".tarv-backup-").size(), 1u);

  ASSERT_EQ(backup(home_a(), backup_path()).status, 0);
  EXPECT_NO_THROW(open_backup(test::read_file(backup_path()), kPassphrase));
  // The bare "." prefix matches any hidden entry, so a leftover under some other hidden name would
  // show up too.
  EXPECT_EQ(hidden_entries(out, "."), std::vector<std::string>{});
  EXPECT_EQ(hidden_entries(home_a(), ".backup-"), std::vector<std::string>{});
}

// A backup streamed through a pipe whose writer stalls part way: the read
// cannot look at a stop token, so a signal leaves it and ends the restore.
TEST_F(BackupCommandTest, ARestoreFromAStalledPipeEndsAtASignal) {
  make_service_home(home_a());
  ASSERT_EQ(backup(home_a(), backup_path()).status, 0);
  const std::string bytes = test::read_file(backup_path());
  make_service_home(home_b());
  const auto before = tree_of(home_b());
  const auto fifo = dir_ / "stream.tarv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // Opening a FIFO for reading and writing does not block on Linux. As this end stays open, the
    // restore gets no end of file and keeps waiting for the rest.
    const UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    // A thousand bytes fit into the pipe's buffer, so the write returns before anyone reads.
    ASSERT_EQ(::write(writer.get(), bytes.data(), 1000), 1000);
    test::BackgroundTarv running({"restore", fifo.native(), "--passphrase-file", passphrase_file_.native()},
                                 env(home_b()));
    // Looks through the child's open descriptors for the FIFO, so that the signal is sent once the
    // restore has opened it and not while it is still starting.
    ASSERT_TRUE(test::eventually([&] {
      std::error_code error;
      for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", running.pid()), error)) {
        if (std::filesystem::read_symlink(fd.path(), error) == fifo) return true;
      }
      return false;
    })) << running.err();
    running.signal(signal);
    // The short limit is part of the test: an exit that waited for the stalled read would not come
    // at all.
    EXPECT_EQ(running.wait_exit(std::chrono::seconds(3)), 1);
    EXPECT_EQ(running.err(), "Error: Restore interrupted\n");
    EXPECT_EQ(tree_of(home_b()), before);
  }
}

// The restore is stopped the moment its staging appears, then signalled.
TEST_F(BackupCommandTest, AnInterruptedRestoreChangesNothingAndLeavesNoStagingOrLock) {
  make_service_home(home_a());
  {
    // A few MiB of store, so that the restore's staging is caught before its swap.
    auto store = open_store(home_a() / "service.sqlite");
    store->with_lock([](Connection& connection) {
      // Adds 1500 rows of 4096 random bytes, about 6 MB, which the restore has to stage before its
      // swap can begin.
      connection.exec(
          "CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
          "INSERT INTO filler SELECT randomblob(4096) FROM n");
    });
  }
  ASSERT_EQ(backup(home_a(), backup_path()).status, 0);
  make_service_home(home_b());
  const auto before = tree_of(home_b());
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    // Set up before the restore starts, so the staging directory cannot appear unnoticed.
    test::EntryTrap trap(home_b(), ".restore-");
    test::BackgroundTarv running({"restore", backup_path().native(), "--passphrase-file", passphrase_file_.native()},
                                 env(home_b()));
    const std::filesystem::path staging = trap.stop_at_entry(running.pid());
    ASSERT_FALSE(staging.empty());
    EXPECT_TRUE(std::filesystem::exists(staging));
    // Sent while the process is stopped, so the signal is pending and is delivered as SIGCONT lets
    // it go on, before it can reach the swap.
    running.signal(signal);
    running.signal(SIGCONT);
    EXPECT_EQ(running.wait_exit(), 1);
    EXPECT_EQ(running.err(), "Error: Restore interrupted\n");
    // No staging, no runtime.lock, every file as it was.
    EXPECT_EQ(tree_of(home_b()), before);
  }

  // What is staged for the swap, decrypted, is the owner's alone.
  std::vector<std::string> staged;
  restore_backup(home_b(), backup_path(), kPassphrase,
                 [&](const std::filesystem::path& from, const std::filesystem::path& to) {
                   // Picks the moves that bring staged files into the home. Moving an old file
                   // aside starts in the home, and a ".previous" file would be one on its way
                   // back.
                   if (from.parent_path().filename().native().starts_with(".restore-") &&
                       from.extension() != ".previous") {
                     staged.push_back(from.filename().native() + " " + mode_of(from));
                   }
                   rename_file(from, to);
                 });
  // The order is checked along with the modes: the marker goes last, which is why a swap cut after
  // that name can be finished rather than rolled back.
  EXPECT_EQ(staged, (std::vector<std::string>{"config.json 600", "service.sqlite 600", "restore-pending.json 600"}));
}

// A staging directory of a run that ended without its cleanup (SIGKILL, an
// older build) goes with the next run of the same command; one a live run
// holds stays, and so do the old files a failed rollback left.
TEST_F(BackupCommandTest, LeftoverStagingGoesWithTheNextRunButNotALiveRunsStaging) {
  // Sets up leftovers of both commands, with and without a live holder, and runs each command
  // once. What goes depends on the command, on the lock and on whether old files are inside.
  make_service_home(home_a());
  auto make = [&](const std::string& name, const std::string& file) {
    test::write_file(home_a() / name / file, "left");
    return home_a() / name;
  };
  // A flock lasts as long as its open file, so the descriptors are kept here until the test ends.
  // The commands run as other processes and meet these locks as those of a live run.
  std::vector<UniqueFd> held;
  auto hold = [&](const std::filesystem::path& dir) {
    held.emplace_back(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.back().get(), LOCK_EX | LOCK_NB), 0);
  };
  const auto left_backup = make(".backup-Left01", "service.sqlite");
  const auto live_backup = make(".backup-Live01", "service.sqlite");
  const auto other = make(".backup-mine", "notes");  // not a name the program makes
  const auto left_restore = make(".restore-Left02", "config.json");
  const auto live_restore = make(".restore-Live02", "config.json");
  // Not locked, so what has to save it is the ".previous" file: after a failed rollback that can
  // be the one copy of the old configuration.
  const auto retained = make(".restore-Kept02", "config.json.previous");
  hold(live_backup);
  hold(live_restore);

  ASSERT_EQ(backup(home_a(), backup_path()).status, 0);
  EXPECT_FALSE(std::filesystem::exists(left_backup));
  EXPECT_TRUE(std::filesystem::exists(live_backup / "service.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(left_restore));  // another command's

  // The earlier backup left this command's directories alone, so the removal checked next is the
  // restore's own doing.
  ASSERT_EQ(restore(home_a(), backup_path()).status, 0);
  EXPECT_FALSE(std::filesystem::exists(left_restore));
  EXPECT_TRUE(std::filesystem::exists(live_restore / "config.json"));
  EXPECT_TRUE(std::filesystem::exists(retained / "config.json.previous"));
}

// The limit is inclusive: 65536 bytes are accepted and 65537 refused. /dev/zero has no end and
// reports no size, so a refusal there shows that the reading itself stops at the limit.
TEST_F(BackupCommandTest, ThePassphraseFileIsReadUpTo64KiB) {
  save_config(home_a(), config_);
  const auto longest = dir_ / "longest-phrase";
  const auto longer = dir_ / "longer-phrase";
  test::write_file(longest, std::string(65536, 'p'));
  test::write_file(longer, std::string(65537, 'p'));
  struct Case {
    std::filesystem::path phrase;
    std::string err;
  };
  for (const Case& c : {Case{longest, ""},
                        Case{longer, "Error: Passphrase file " + longer.native() + " exceeds the 64 KiB limit\n"},
                        Case{"/dev/zero", "Error: Passphrase file /dev/zero exceeds the 64 KiB limit\n"}}) {
    SCOPED_TRACE(c.phrase);
    const auto output = dir_ / ("phrase-" + random_hex_id());
    for (const char* command : {"backup", "restore"}) {
      // With the accepted passphrase this would be a real restore of the backup just made, and not
      // a refusal.
      if (std::string(command) == "restore" && c.err.empty()) continue;
      // For the refused passphrases no backup exists at this path when restore runs. It still
      // reports the passphrase file, which shows that the passphrase is read first.
      const test::TarvRun run = tarv({command, output.native()}, home_a(), c.phrase);
      EXPECT_EQ(run.status, c.err.empty() ? 0 : 1) << run.err;
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(std::filesystem::exists(output), c.err.empty());
  }
}

}  // namespace
}  // namespace tarv
