/*
 * Checks how the settings and environment of a Codex child are worked out from Tarv's settings,
 * the process environment and the operator's config.toml. The tests arrange variables and files
 * first, since codex_environment reads them when called, then look at the returned settings and
 * env map, or at the refusal and what it left on disk. Returned settings can be fed back in, as
 * for a delegated child, and a route hash then decides whether the parent's token may be used.
 * Looking for the executable is a separate step, done by require_codex_executable on the finished
 * environment.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "provider/codex_environment.hpp"
#include "provider_test_support.hpp"
#include "util/bounded_read.hpp"
#include "util/ids.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;
using test::expect_plain_error;
using test::expect_provider_error;
using test::write_file;

class CodexEnvironmentTest : public test::ProviderHomes {
 protected:
  // The route a child computes for a routing file, base URL and env_key.
  static std::string route_of(const fs::path& file, const std::string& base_url, const Json& env_key) {
    // Built by hand, so that a change to the hashed fields shows up as a failed comparison. The
    // file must exist, since canonical throws on a missing path. env_key is Json rather than a
    // string so that null can be hashed too.
    Json source = Json::object();
    source["configFile"] = fs::canonical(file).native();
    source["baseUrl"] = base_url;
    source["envKey"] = env_key;
    return sha256_hex_of_json(source);
  }
};

TEST_F(CodexEnvironmentTest, WithoutOperatorConfigurationNoProxy) {
  env_.set("PATH", "/usr/bin");
  const Json settings = {{"codex", ""}, {"model", "m"}};
  const CodexEnvironment environment = codex_environment(settings, home());

  // With no operator configuration the settings come back as given, with no codexProxy added.
  EXPECT_EQ(environment.settings, settings);
  const fs::path provider_home = home() / "provider-home";
  EXPECT_EQ(environment.env.at("HOME"), provider_home.native());
  EXPECT_EQ(environment.env.at("CODEX_HOME"), (home() / "codex").native());
  EXPECT_EQ(environment.env.at("XDG_CONFIG_HOME"), (provider_home / ".config").native());
  EXPECT_EQ(environment.env.at("XDG_DATA_HOME"), (provider_home / ".local/share").native());
  EXPECT_EQ(environment.env.at("XDG_CACHE_HOME"), (provider_home / ".cache").native());
  EXPECT_EQ(environment.env.at("PATH"), "/usr/bin");
  EXPECT_EQ(environment.env.at("NO_COLOR"), "1");
  EXPECT_FALSE(environment.env.contains("TARV_CODEX_PROXY_TOKEN"));
  EXPECT_FALSE(environment.env.contains("TARV_CODEX_PROXY_ROUTE"));
  EXPECT_EQ(test::mode_of(home() / "codex"), 0700u);
  EXPECT_EQ(test::mode_of(provider_home), 0700u);
  // Only the two top directories are made, both closed to other users. The XDG paths are named in
  // the environment but not created.
  EXPECT_FALSE(fs::exists(provider_home / ".config"));

  // An empty name and null settings both fall back to the bare name, while a path is taken as
  // written.
  EXPECT_EQ(codex_executable(settings), "codex");
  EXPECT_EQ(codex_executable(Json(nullptr)), "codex");
  EXPECT_EQ(codex_executable({{"codex", "/opt/codex/bin/codex"}}), "/opt/codex/bin/codex");
}

TEST_F(CodexEnvironmentTest, OperatorProxyGivesTheCredentialAndPinsItsConfiguration) {
  write_file(user_config(),
             "model_provider = \"corp\"\n[model_providers.corp]\nbase_url = \"https://proxy.example/v1\"\n"
             "wire_api = \"responses\"\nenv_key = \"CORP_KEY\"\n");
  env_.set("CORP_KEY", "secret-from-env");
  env_.set("TARV_DISABLE_USER_PROXY", "true");  // only "1" disables
  // This codexProxy is a string, not an object with a configFile. It does not count as inherited,
  // and the entry read from config.toml replaces it.
  const Json settings = {{"model", "m"}, {"codexProxy", "stale"}};
  const CodexEnvironment environment = codex_environment(settings, home());

  // Neither the token nor the name of its variable gets into the settings; the token is passed on
  // in the environment alone.
  EXPECT_EQ(environment.settings,
            Json::parse(R"({"model":"m","codexProxy":{"baseUrl":"https://proxy.example/v1","configFile":")" +
                        user_config().native() + "\"}}"));
  EXPECT_EQ(environment.env.at("TARV_CODEX_PROXY_TOKEN"), "secret-from-env");
  const std::string route = route_of(user_config(), "https://proxy.example/v1", "CORP_KEY");
  EXPECT_EQ(environment.env.at("TARV_CODEX_PROXY_ROUTE"), route);

  // A delegated child inherits the configuration and, without the variable,
  // takes the parent's token for the very same route only.
  env_.unset("CORP_KEY");
  env_.set("TARV_DISABLE_USER_PROXY", "1");  // no effect on an inherited file
  env_.set("TARV_CODEX_PROXY_TOKEN", "parent-token");
  env_.set("TARV_CODEX_PROXY_ROUTE", route);
  // The returned settings play the part of those handed to a child: their codexProxy.configFile
  // says which routing file to read.
  const CodexEnvironment child = codex_environment(environment.settings, home());
  EXPECT_EQ(child.settings, environment.settings);
  EXPECT_EQ(child.env.at("TARV_CODEX_PROXY_TOKEN"), "parent-token");

  // A different base URL, a route hashed with a null env_key and an empty route all fail to match.
  // The parent's token is still set each time but must not be used, which leaves no token at all.
  for (const auto& other : {route_of(user_config(), "https://other.example/v1", "CORP_KEY"),
                            route_of(user_config(), "https://proxy.example/v1", nullptr), std::string()}) {
    env_.set("TARV_CODEX_PROXY_ROUTE", other);
    expect_provider_error([&] { codex_environment(environment.settings, home()); }, "auth",
                          "The selected Codex proxy has no available bearer token.");
  }
}

TEST_F(CodexEnvironmentTest, ConfigurationTokenAndCodexHomeVariable) {
  // CODEX_HOME of the process names the operator's configuration directory;
  // the file's own token wins over its env_key variable.
  const fs::path operator_dir = dir_ / "operator-codex";
  // The provider is written as an inline table to cover that spelling as well. Its wire_api is a
  // number, which is let through, whereas the text "chat" is refused in
  // RoutingRefusalsCreateNothing.
  write_file(operator_dir / "config.toml",
             "model_provider = \"p\"\nmodel_providers = { p = { base_url = \"http://127.0.0.1:9/\", wire_api = 3, "
             "env_key = \"P_KEY\", experimental_bearer_token = \"from-file\" } }\n");
  // The trailing slash must not be doubled: the configFile expected below has a single one before
  // config.toml.
  env_.set("CODEX_HOME", operator_dir.native() + "/");
  env_.set("P_KEY", "from-env");
  // The operator's Codex home itself may serve as the dedicated one; only
  // ~/.codex is refused.
  const CodexEnvironment environment = codex_environment({{"codexHome", operator_dir.native()}}, home());
  EXPECT_EQ(environment.env.at("TARV_CODEX_PROXY_TOKEN"), "from-file");
  EXPECT_EQ(environment.env.at("CODEX_HOME"), operator_dir.native());
  EXPECT_EQ(environment.settings["codexProxy"]["configFile"], operator_dir.native() + "/config.toml");
}

TEST_F(CodexEnvironmentTest, RoutingRefusalsCreateNothing) {
  struct Case {
    const char* name;
    std::string config;  // written to ~/.codex/config.toml unless empty
    Json settings;
    const char* kind;
    const char* message;
  };
  const std::string selected = "model_provider = \"corp\"\n";
  const Json inherited = {{"codexProxy", {{"configFile", user_config().native()}}}};
  // The "too large" row is a well-formed TOML comment of kStateFileLimit + 2 bytes: the #, the
  // spaces and the newline. Its syntax cannot be what fails, so the row tests the size limit
  // alone. The inherited rows name the same user_config() path, and an empty config leaves that
  // file missing.
  const Case cases[] = {
      {"not TOML", "model_provider = \n", Json::object(), "config", "Cannot parse the Codex routing configuration."},
      {"not UTF-8", "model_provider = \"\xff\"\n", Json::object(), "config",
       "Cannot read the Codex routing configuration."},
      {"inherited file missing", "", inherited, "config", "Cannot read the Codex routing configuration."},
      {"too large", "#" + std::string(kStateFileLimit, ' ') + "\n", Json::object(), "config",
       "Cannot read the Codex routing configuration."},
      {"inherited now openai", "model_provider = \"openai\"\n", inherited, "config",
       "The inherited Codex proxy is no longer configured."},
      {"inherited without provider", "# nothing\n", inherited, "config",
       "The inherited Codex proxy is no longer configured."},
      {"no providers", selected, Json::object(), "config", "The selected Codex provider has no base_url."},
      {"empty entry", selected + "[model_providers.corp]\n[model_providers.x]\nbase_url = \"u\"\n", Json::object(),
       "config", "The selected Codex provider has no base_url."},
      {"base_url not text", selected + "[model_providers.corp]\nbase_url = 1\n", Json::object(), "config",
       "The selected Codex provider has no base_url."},
      {"chat wire", selected + "[model_providers.corp]\nbase_url = \"u\"\nwire_api = \"chat\"\n", Json::object(),
       "config", "Tarv requires a Responses-compatible Codex provider."},
      {"no token", selected + "[model_providers.corp]\nbase_url = \"u\"\nenv_key = \"UNSET_KEY\"\n",
       Json::object(), "auth", "The selected Codex proxy has no available bearer token."},
      {"empty token", selected + "[model_providers.corp]\nbase_url = \"u\"\nexperimental_bearer_token = \"\"\n",
       Json::object(), "auth", "The selected Codex proxy has no available bearer token."},
      {"proxy without file", "", {{"codexProxy", {{"baseUrl", "u"}}}}, "config",
       "A Codex proxy requires its routing configuration file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a row that writes no file would read the one before it. "inherited file
    // missing" would meet the file that is not UTF-8 and pass with the same message for the wrong
    // reason.
    fs::remove_all(user_home() / ".codex");
    if (!c.config.empty()) write_file(user_config(), c.config);
    expect_provider_error([&] { codex_environment(c.settings, home()); }, c.kind, c.message);
    // Routing is settled before any directory is made, so a refused call leaves no state directory
    // behind.
    EXPECT_FALSE(fs::exists(home()));
  }

  // A missing HOME is a plain error without a kind, unlike the rows above.
  env_.unset("HOME");
  expect_plain_error([&] { codex_environment(Json::object(), home()); }, "HOME is not set");
}

// A FIFO or directory at the routing configuration is refused by its path at
// once, and not taken for a provider setting (which would pause a review as
// a model that is unavailable).
TEST_F(CodexEnvironmentTest, ARoutingConfigurationThatIsNotAFileIsRefusedByName) {
  const Json inherited = {{"codexProxy", {{"configFile", user_config().native()}}}};
  for (const bool fifo : {true, false}) {
    fs::remove_all(user_home() / ".codex");
    fs::create_directories(user_config().parent_path());
    if (fifo) {
      // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test
      // instead of failing it.
      ASSERT_EQ(::mkfifo(user_config().c_str(), 0600), 0);
    } else {
      fs::create_directory(user_config());
    }
    // The path is reached in two ways, as the operator's own configuration and as an inherited
    // one, and both must end in the same refusal.
    for (const Json& settings : {Json::object(), inherited}) {
      // NotRegularFile has to be caught ahead of std::exception. Any other error, such as a
      // provider error of kind "config", lands in the second handler and fails the test with its
      // text.
      try {
        codex_environment(settings, home());
        ADD_FAILURE() << "accepted";
      } catch (const NotRegularFile& e) {
        EXPECT_EQ(e.message(), user_config().native() + " is not a regular file");
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// The worker's Codex must exist before any Codex child is started: an
// absolute worker.codex is looked at itself, a name on the child's PATH.
TEST_F(CodexEnvironmentTest, AMissingCodexExecutableIsNamed) {
  const fs::path bin = dir_ / "bin";
  write_file(bin / "codex", "#!/bin/sh\n");
  fs::permissions(bin / "codex", fs::perms::owner_all);
  env_.set("PATH", bin.native());
  // Kept in a named string because the table row holds only a pointer into it.
  const std::string missing = (dir_ / "nowhere" / "codex").native();
  struct Case {
    const char* codex;
    std::string path;     // the child's PATH
    std::string message;  // empty: found
  };
  // The empty name is looked up as "codex" and so is found in bin too. The last row has a PATH
  // that does hold a codex and is refused all the same: an absolute path does not fall back to
  // PATH.
  const Case cases[] = {
      {"codex", bin.native(), ""},
      {"", bin.native(), ""},
      {"codex", "/nonexistent", "Codex executable codex was not found on the worker's PATH (/nonexistent). Give "
                                "the worker a PATH that holds it, or set worker.codex to its absolute path."},
      {missing.c_str(), bin.native(),
       "Codex executable " + missing + " does not exist. Set worker.codex to the path of Codex."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codex);
    env_.set("PATH", c.path);
    // Building the environment succeeds even where Codex is missing; the refusal comes from the
    // separate call below. PATH is set first because the child's PATH is taken from this process
    // here.
    const CodexEnvironment environment = codex_environment({{"codex", c.codex}}, home());
    if (c.message.empty()) {
      EXPECT_NO_THROW(require_codex_executable(environment));
    } else {
      expect_provider_error([&] { require_codex_executable(environment); }, "config", c.message);
    }
  }
  const std::string bin_codex = (bin / "codex").native();
  EXPECT_NO_THROW(require_codex_executable(codex_environment({{"codex", bin_codex}}, home())));
}

TEST_F(CodexEnvironmentTest, CodexHomeRefusalsCreateNothing) {
  const fs::path personal = user_home() / ".codex";
  fs::create_directories(personal);
  fs::create_symlink(personal, dir_ / "link-to-personal");
  const char* own_message =
      "Tarv needs its own Codex state directory. Reuse the executable, not personal Codex settings.";
  // Five spellings of one directory: as it is, with a trailing slash, through a symlink, through a
  // .. after a directory that does not exist, and with a spare dot and slashes. Comparing the
  // texts alone would catch only the first.
  for (const std::string& spelling : {personal.native(), personal.native() + "/", (dir_ / "link-to-personal").native(),
                                      (user_home() / "missing/../.codex").native(),
                                      (user_home() / "./.codex//").native()}) {
    expect_provider_error([&] { codex_environment({{"codexHome", spelling}}, home()); }, "auth", own_message);
  }
  // Not there yet: still the same directory.
  fs::remove_all(personal);
  expect_provider_error([&] { codex_environment({{"codexHome", personal.native() + "/"}}, home()); }, "auth",
                        own_message);
  // A refusal must not create the directory it refused.
  EXPECT_FALSE(fs::exists(personal));

  const fs::path codex = home() / "codex";
  struct Case {
    std::function<void()> arrange;
    const char* kind;
    std::string message;
  };
  // In the second row AGENTS.override.md is a directory, which is refused just like a file of that
  // name.
  const Case cases[] = {
      {[&] { write_file(codex / "AGENTS.md", "x"); }, "config",
       "Remove AGENTS.md from Tarv's dedicated Codex directory. Set review guidance through Tarv instead."},
      {[&] { fs::create_directories(codex / "AGENTS.override.md"); }, "config",
       "Remove AGENTS.override.md from Tarv's dedicated Codex directory. Set review guidance through Tarv instead."},
      {[&] { write_file(codex / "agents" / "reviewer.toml", "x"); }, "config",
       "Tarv Codex directory contains custom agents that could override review controls. Use a clean Tarv state "
       "directory."},
  };
  for (const auto& c : cases) {
    // Otherwise the AGENTS.md of the first row would still be there and be reported for the next
    // one.
    fs::remove_all(codex);
    c.arrange();
    expect_provider_error([&] { codex_environment(Json::object(), home()); }, c.kind, c.message);
    // The codex directory exists here because the row made it, so the absence of provider-home is
    // what shows that the call created nothing.
    EXPECT_FALSE(fs::exists(home() / "provider-home"));
  }

  // A dangling AGENTS.md link, an empty agents directory and a file named
  // agents pass.
  fs::remove_all(codex);
  fs::create_directories(codex / "agents");
  // The link has no target, so a lookup that follows links finds no AGENTS.md. It stays in place
  // for the second call as well.
  fs::create_symlink(dir_ / "nowhere", codex / "AGENTS.md");
  EXPECT_NO_THROW(codex_environment(Json::object(), home()));
  fs::remove(codex / "agents");
  write_file(codex / "agents", "");
  EXPECT_NO_THROW(codex_environment(Json::object(), home()));
}

TEST_F(CodexEnvironmentTest, EmptyCodexHomeIsTheWorkingDirectory) {
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  ASSERT_EQ(::chdir(work.c_str()), 0);
  const auto environment = codex_environment({{"codexHome", ""}}, home());
  // Changed back before the checks, because the last one builds its expected path from the old
  // directory.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  // The empty name is joined to the working directory like a relative path, which leaves the
  // trailing slash.
  EXPECT_EQ(environment.env.at("CODEX_HOME"), work.native() + "/");
  // An absolute path is kept, and a relative one only gets the working directory put in front. The
  // .. parts stay in both: collapsing them as text could name another directory where the part
  // before is a symlink.
  EXPECT_EQ(to_absolute_path("/abs/../x"), "/abs/../x");
  EXPECT_EQ(to_absolute_path("a/../b"), before / "a/../b");
}

}  // namespace
}  // namespace tarv
