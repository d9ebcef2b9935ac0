// The backup file: a fixture made by an independent implementation, the
// layout of what tarv seals, and every refusal of a file that is not a sound
// backup under the given passphrase.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "backup/backup_file.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

// Rooted at the source tree rather than the working directory, so the fixtures are found wherever
// the test binary is started.
const std::filesystem::path kData = std::filesystem::path(TARV_SOURCE_DIR) / "tests/backup/data";

// Splices the files value in as raw JSON text, so a caller can pass an object of any shape.
// Version and createdAt stay valid, which leaves the files value as the only possible reason for a
// refusal.
std::string payload_with(const std::string& files) {
  return R"({"version":1,"createdAt":"2026-01-02T03:04:05+00:00","files":)" + files + "}";
}

// known-answer.tarvbackup is written by data/make_known_answer.py.
TEST(BackupFile, OpensTheKnownAnswerFixture) {
  const std::string file = test::read_file(kData / "known-answer.tarvbackup");
  OpenedBackup opened = open_backup(file, "correct horse");
  // The timestamp comes back as the stored JSON string, milliseconds included, not as a parsed or
  // reformatted time.
  EXPECT_EQ(opened.created_at, Json("2026-01-02T03:04:05.678+00:00"));
  ASSERT_EQ(opened.files.size(), 2u);
  EXPECT_EQ(opened.files[0].name, "config.json");
  EXPECT_EQ(opened.files[0].bytes.value(), test::read_file(kData / "known-answer-config.json"));
  EXPECT_EQ(opened.files[1].name, "service.sqlite");
  // The explicit length 16 keeps the terminating NUL, which belongs to the SQLite header. Built
  // from the literal alone, the string would stop after 15 characters.
  EXPECT_TRUE(opened.files[1].bytes.value().starts_with(std::string("SQLite format 3\0", 16)));

  // One trailing space is enough to fail, so the passphrase must reach key derivation untrimmed.
  EXPECT_EQ(test::failure_chain([&] { open_backup(file, "correct horse "); }),
            std::vector<std::string>{"Cannot decrypt backup: incorrect passphrase or damaged file"});
}

// The offsets add up as 11 bytes of magic and version, 16 of salt (to 27), 12 of nonce (to 39), 16
// of tag (to 55), then the ciphertext, which is as long as the payload.
TEST(BackupFile, SealsTheLayoutWithFreshSaltAndNonce) {
  const std::string payload = payload_with(R"({"config.json":"e30="})");
  // Both calls get the same payload and passphrase, so a difference between the results can only
  // come from values drawn afresh for each seal.
  const std::string a = seal_backup(payload, "pass");
  const std::string b = seal_backup(payload, "pass");
  ASSERT_EQ(a.size(), payload.size() + kBackupHeaderSize);
  EXPECT_EQ(a.substr(0, 11), std::string("TARVBACKUP\x01"));
  // Salt, nonce, tag and ciphertext all differ between two backups.
  for (auto [offset, size] : {std::pair{11, 16}, {27, 12}, {39, 16}, {55, int(payload.size())}}) {
    EXPECT_NE(a.substr(offset, size), b.substr(offset, size)) << offset;
  }
  for (const std::string& file : {a, b}) {
    OpenedBackup opened = open_backup(file, "pass");
    ASSERT_EQ(opened.files.size(), 1u);
    EXPECT_EQ(opened.files[0].bytes.value(), "{}");
  }
}

TEST(BackupFile, AnAlteredByteOrAWrongPassphraseDecryptsNothing) {
  const std::string sealed = seal_backup(payload_with(R"({"config.json":"e30="})"), "pass");
  const std::string unsupported = "Unsupported Tarv backup";
  const std::string damaged = "Cannot decrypt backup: incorrect passphrase or damaged file";
  struct Case { std::size_t offset; std::string message; };
  // The offsets are the first and last byte of each region: magic 0 and 9, version 10, salt 11 and
  // 26, nonce 27 and 38, tag 39 and 54, ciphertext 55 and the end. Damage to the magic or version
  // is told apart from the rest; damage behind them reads the same as a wrong passphrase.
  for (const Case& c : {Case{0, unsupported}, Case{9, unsupported}, Case{10, unsupported}, Case{11, damaged},
                        Case{26, damaged}, Case{27, damaged}, Case{38, damaged}, Case{39, damaged},
                        Case{54, damaged}, Case{55, damaged}, Case{sealed.size() - 1, damaged}}) {
    std::string altered = sealed;
    // Flipping one bit guarantees a changed byte, whatever random value the salt, nonce or tag
    // holds there.
    altered[c.offset] = static_cast<char>(altered[c.offset] ^ 0x01);
    EXPECT_EQ(test::failure_chain([&] { open_backup(altered, "pass"); }), std::vector<std::string>{c.message}) << c.offset;
  }
  EXPECT_EQ(test::failure_chain([&] { open_backup(sealed, "Pass"); }), std::vector<std::string>{damaged});
  EXPECT_EQ(test::failure_chain([&] { open_backup(sealed + "x", "pass"); }), std::vector<std::string>{damaged});
  // 55 bytes or less is never a backup, whatever it holds.
  for (std::size_t size : {0, 11, 54, 55}) {
    // The cuts at 11, 54 and 55 bytes keep the valid magic and version, so here the length alone
    // decides. A bare 55-byte header with no ciphertext is still refused.
    EXPECT_EQ(test::failure_chain([&] { open_backup(sealed.substr(0, size), "pass"); }),
              std::vector<std::string>{unsupported})
        << size;
  }
}

// Each payload is sealed and opened with the same passphrase, so decryption succeeds and the
// refusal comes from reading the payload.
TEST(BackupFile, APayloadOfTheWrongShapeIsRefusedAfterDecryption) {
  const std::string damaged = "Cannot decrypt backup: incorrect passphrase or damaged file";
  const std::string contents = "Invalid Tarv backup contents";
  const std::string encoding = "Invalid backup file encoding";
  struct Case { std::string payload; std::vector<std::string> failure; };
  // Text that does not parse as JSON gets the same message as a wrong passphrase. Parsed JSON must
  // have the integer version 1 (not "1" or 1.0) and a files object that holds config.json, may
  // hold service.sqlite and holds no other name. File values that are not base64 strings fail
  // later, and a decoding error adds its own cause: in e3*= the symbol at offset 2 is bad, and e30
  // has length 3.
  const Case cases[] = {
      {"not json", {damaged}},
      {R"({"version":1,"files":{"config.json":"e30="})", {damaged}},
      {R"([1])", {contents}},
      {R"({"version":2,"files":{"config.json":"e30="}})", {contents}},
      {R"({"version":"1","files":{"config.json":"e30="}})", {contents}},
      {R"({"version":1.0,"files":{"config.json":"e30="}})", {contents}},
      {R"({"files":{"config.json":"e30="}})", {contents}},
      {R"({"version":1,"files":["config.json"]})", {contents}},
      {payload_with(R"({"service.sqlite":"e30="})"), {contents}},
      {payload_with(R"({"config.json":"e30=","service.sqlite":"","notes.txt":""})"), {contents}},
      {payload_with(R"({"config.json":7})"), {encoding}},
      {payload_with(R"({"config.json":"e30=","service.sqlite":null})"), {encoding}},
      {payload_with(R"({"config.json":"e3*="})"), {encoding, "Invalid base64 symbol at offset 2"}},
      {payload_with(R"({"config.json":"e30"})"), {encoding, "Invalid base64 length 3"}},
  };
  for (const Case& c : cases) {
    const std::string sealed = seal_backup(c.payload, "pass");
    EXPECT_EQ(test::failure_chain([&] { open_backup(sealed, "pass"); }), c.failure) << c.payload;
  }
  // No createdAt: nothing to copy.
  OpenedBackup opened = open_backup(seal_backup(R"({"version":1,"files":{"config.json":""}})", "pass"), "pass");
  // A missing createdAt is no error and gets no default. The same payload shows that an empty
  // string is accepted as a file's contents.
  EXPECT_EQ(opened.created_at, std::nullopt);
}

TEST(BackupFile, AnEmptyPassphraseIsRefused) {
  const std::vector<std::string> required = {"A backup passphrase is required"};
  // The salt has the 16 bytes of the layout, so the empty passphrase is the only thing left to
  // refuse.
  EXPECT_EQ(test::failure_chain([] { derive_backup_key("", std::string(16, 's')); }), required);
  EXPECT_EQ(test::failure_chain([] { seal_backup("{}", ""); }), required);
  const std::string sealed = seal_backup(payload_with(R"({"config.json":"e30="})"), "pass");
  EXPECT_EQ(test::failure_chain([&] { open_backup(sealed, ""); }), required);
}

TEST(BackupFile, InputAndPayloadAreBoundedAt128MiB) {
  test::TempDir dir;
  const std::vector<std::string> too_large = {"Backup exceeds the 128 MiB limit"};
  // The limit is inclusive: a file of exactly that size is read in full, and one more byte is
  // refused.
  for (std::size_t size : {kBackupFileLimit, kBackupFileLimit + 1}) {
    const auto path = dir / "big";
    test::write_file(path, "");
    // Growing the file by resizing sets its length without the test having to write 128 MiB of
    // data.
    std::filesystem::resize_file(path, size);
    if (size == kBackupFileLimit) {
      EXPECT_EQ(read_backup_input(path, InputSource::kOperatorFileOrPipe).size(), size);
    } else {
      EXPECT_EQ(test::failure_chain([&] { read_backup_input(path, InputSource::kOperatorFileOrPipe); }), too_large);
    }
  }
  EXPECT_EQ(test::failure_chain([] { seal_backup(std::string(kBackupPayloadLimit + 1, ' '), "pass"); }), too_large);
  // A run of spaces has no valid magic either, so this message shows that the size is checked
  // before the header.
  EXPECT_EQ(test::failure_chain([] { open_backup(std::string(kBackupFileLimit + 1, ' '), "pass"); }), too_large);
  for (const InputSource source : {InputSource::kOwnFile, InputSource::kOperatorFileOrPipe}) {
    EXPECT_EQ(test::failure_chain([&] { read_backup_input(dir / "missing", source); }),
              std::vector<std::string>{"No such file or directory at path " + (dir / "missing").native()});
  }
}

TEST(BackupFile, WipingEmptiesEveryStringAndKeepsTheRest) {
  // Strings sit at the top level, in an array and in a nested object, so the wipe has to recurse.
  // The long one outgrows the buffer inside a std::string object and lives on the heap. Keys,
  // numbers, null and booleans must survive.
  Json value = Json::parse(R"({"a":"secret","b":[1,"x",{"c":"longer than any inline buffer"}],"d":null,"e":true})");
  wipe_json_value(value);
  EXPECT_EQ(value.dump(), R"({"a":"","b":[1,"",{"c":""}],"d":null,"e":true})");
}

}  // namespace
}  // namespace tarv
