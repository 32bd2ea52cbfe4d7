#include "src/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quorvane/module.h>
#include <sys/auxv.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/scenario.h"
#include "support/secure_program.h"

namespace {

using quorvane::remote::Address;
using quorvane::remote::Settings;
using test::Environment;
using test::Ran;
using testing::ElementsAre;
using testing::IsEmpty;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

void print(const Settings& settings) {
  for (const Address& server : settings.servers) {
    std::cout << server.text << " ";
  }
  std::cout << quoted(settings.name_space) << quoted(settings.user)
            << quoted(settings.password_file) << " " << settings.connect_timeout.count() << " "
            << settings.timeout.count() << " " << settings.store_timeout.count() << " "
            << settings.max_value << " " << settings.ttl << " " << settings.read_only << " "
            << quoted(settings.ca_file) << quoted(settings.cert_file) << quoted(settings.key_file);
}

SCENARIO(prints_settings) {
  errno = ERANGE;  // left by somebody
  const std::optional<Settings> settings = Settings::from_environment();
  settings ? print(*settings) : void(std::cout << "nothing");
  return 0;
}

Ran read_settings(const Environment& environment) {
  const Ran ran = test::run_scenario("prints_settings", environment);
  EXPECT_TRUE(ran.exited_with(0)) << ran.err;
  return ran;
}

constexpr char kDefaults[] = "'''''' 100 250 2000 1048576 0 0 ''''''";

TEST(RemoteSettings, HaveNoServerByDefault) {
  EXPECT_EQ(read_settings({}).out, kDefaults);
  EXPECT_EQ(read_settings({{"QV_CACHE_REMOTE", ""}}).out, kDefaults);
}

TEST(RemoteSettings, AreNotReadWithoutAServer) {
  const Ran ran = read_settings({{"QV_CACHE_REMOTE_USER", "me"},
                                 {"QV_CACHE_REMOTE_TIMEOUT", "soon"},
                                 {"QV_CACHE_REMOTE_KEY_FILE", "/key"}});
  EXPECT_EQ(ran.out, kDefaults);
  EXPECT_THAT(ran.messages(), IsEmpty());
}

TEST(RemoteSettings, HaveEveryDefaultWithOnlyAServer) {
  const Ran ran = read_settings({{"QV_CACHE_REMOTE", "127.0.0.1:6379"}});
  EXPECT_EQ(ran.out, "127.0.0.1:6379 " + std::string(kDefaults));
  EXPECT_THAT(ran.messages(), IsEmpty());
}

TEST(RemoteSettings, AreThoseOfTheEnvironment) {
  const Ran ran = read_settings({{"QV_CACHE_REMOTE", "127.0.0.1:7001,[::1]:7002,/run/redis.sock"},
                                 {"QV_CACHE_REMOTE_NAMESPACE", " {\xff} "},
                                 {"QV_CACHE_REMOTE_USER", "me"},
                                 {"QV_CACHE_REMOTE_PASSWORD_FILE", "/password"},
                                 {"QV_CACHE_REMOTE_CONNECT_TIMEOUT", "1"},
                                 {"QV_CACHE_REMOTE_TIMEOUT", "2"},
                                 {"QV_CACHE_REMOTE_STORE_TIMEOUT", "3"},
                                 {"QV_CACHE_REMOTE_MAX_VALUE", "4"},
                                 {"QV_CACHE_REMOTE_TTL", "5"},
                                 {"QV_CACHE_REMOTE_READ_ONLY", "true"},
                                 {"QV_CACHE_REMOTE_CA_FILE", "/ca"},
                                 {"QV_CACHE_REMOTE_CERT_FILE", "/cert"},
                                 {"QV_CACHE_REMOTE_KEY_FILE", "/key"}});
  EXPECT_EQ(ran.out,
            "127.0.0.1:7001 [::1]:7002 /run/redis.sock ' {\xff} ''me''/password' 1 2 3 4 5 1 "
            "'/ca''/cert''/key'");
  EXPECT_THAT(ran.messages(), IsEmpty());
}

// ------------------------------------------------------------------- numbers

TEST(RemoteSettings, ReachTheirLargestNumbers) {
  const Ran ran = read_settings({{"QV_CACHE_REMOTE", "127.0.0.1:6379"},
                                 {"QV_CACHE_REMOTE_CONNECT_TIMEOUT", "60000"},
                                 {"QV_CACHE_REMOTE_TIMEOUT", "60000"},
                                 {"QV_CACHE_REMOTE_STORE_TIMEOUT", "3600000"},
                                 {"QV_CACHE_REMOTE_MAX_VALUE", "536870912"},
                                 {"QV_CACHE_REMOTE_TTL", "3153600000"}});
  EXPECT_EQ(ran.out, "127.0.0.1:6379 '''''' 60000 60000 3600000 536870912 3153600000 0 ''''''");
  EXPECT_THAT(ran.messages(), IsEmpty());
}

TEST(RemoteSettings, HaveTheDefaultAndARecordForANumberBeyondTheLargest) {
  const Ran ran = read_settings({{"QV_CACHE_REMOTE", "127.0.0.1:6379"},
                                 {"QV_CACHE_REMOTE_CONNECT_TIMEOUT", "60001"},
                                 {"QV_CACHE_REMOTE_TIMEOUT", "60001"},
                                 {"QV_CACHE_REMOTE_STORE_TIMEOUT", "3600001"},
                                 {"QV_CACHE_REMOTE_MAX_VALUE", "536870913"},
                                 {"QV_CACHE_REMOTE_TTL", "-1"}});
  EXPECT_EQ(ran.out, "127.0.0.1:6379 " + std::string(kDefaults));
  EXPECT_THAT(
      ran.messages(),
      ElementsAre("WARN QV_CACHE_REMOTE_CONNECT_TIMEOUT is not from 1 to 60000, so it is 100",
                  "WARN QV_CACHE_REMOTE_TIMEOUT is not from 1 to 60000, so it is 250",
                  "WARN QV_CACHE_REMOTE_STORE_TIMEOUT is not from 1 to 3600000, so it is 2000",
                  "WARN QV_CACHE_REMOTE_MAX_VALUE is not from 1 to 536870912, so it is 1048576",
                  "WARN QV_CACHE_REMOTE_TTL is not from 0 to 3153600000, so it is 0"));
}

TEST(RemoteSettings, HaveTheDefaultAndARecordForZeroWhereNothingWouldWork) {
  const Ran ran = read_settings({{"QV_CACHE_REMOTE", "127.0.0.1:6379"},
                                 {"QV_CACHE_REMOTE_CONNECT_TIMEOUT", "0"},
                                 {"QV_CACHE_REMOTE_TIMEOUT", "0"},
                                 {"QV_CACHE_REMOTE_STORE_TIMEOUT", "0"},
                                 {"QV_CACHE_REMOTE_MAX_VALUE", "0"}});
  EXPECT_EQ(ran.out, "127.0.0.1:6379 " + std::string(kDefaults));
  EXPECT_EQ(ran.messages().size(), 4u);
}

TEST(RemoteSettings, HaveTheDefaultAndARecordForWhatIsNoNumberOrWord) {
  const Ran ran = read_settings({{"QV_CACHE_REMOTE", "127.0.0.1:6379"},
                                 {"QV_CACHE_REMOTE_TIMEOUT", "250ms"},
                                 {"QV_CACHE_REMOTE_READ_ONLY", "yes"}});
  EXPECT_EQ(ran.out, "127.0.0.1:6379 " + std::string(kDefaults));
  EXPECT_THAT(ran.messages(), ElementsAre("WARN Unexpected value for integer environment variable "
                                          "\"QV_CACHE_REMOTE_TIMEOUT\": \"250ms\"",
                                          "WARN Unexpected value for boolean environment variable "
                                          "\"QV_CACHE_REMOTE_READ_ONLY\": \"yes\""));
}

// ------------------------------------------------------------------- refusals

TEST(RemoteSettings, AreNothingWithAnAddressThatCannotBeRead) {
  const std::string why =
      " in QV_CACHE_REMOTE is neither a numeric ADDRESS:PORT nor the absolute path of a socket";
  for (const auto& [servers, number] :
       std::vector<std::pair<std::string, std::string>>{{"cache.example:6379", "1"},
                                                        {"127.0.0.1", "1"},
                                                        {"redis://me:secret@127.0.0.1:6379", "1"},
                                                        {"127.0.0.1:7001,redis.sock", "2"},
                                                        {"127.0.0.1:7001, 127.0.0.1:7002", "2"},
                                                        {"127.0.0.1:7001,", "2"},
                                                        {",127.0.0.1:7001", "1"},
                                                        {"127.0.0.1:65536", "1"},
                                                        {",", "1"}}) {
    const Ran ran = read_settings({{"QV_CACHE_REMOTE", servers}});
    EXPECT_EQ(ran.out, "nothing") << servers;
    EXPECT_THAT(ran.messages(), ElementsAre("ERROR Server " + number + why)) << servers;
  }
}

void expect_refused(const std::vector<std::string>& set, const std::string& record) {
  Environment environment{{"QV_CACHE_REMOTE", "127.0.0.1:6379"}};
  for (const std::string& name : set) {
    environment["QV_CACHE_REMOTE_" + name] = "/file";
  }
  const Ran ran = read_settings(environment);
  EXPECT_EQ(ran.out, "nothing");
  EXPECT_THAT(ran.messages(), ElementsAre("ERROR " + record));
}

TEST(RemoteSettings, AreNothingWithAUserWithoutAPassword) {
  expect_refused({"USER"}, "QV_CACHE_REMOTE_USER is set, but QV_CACHE_REMOTE_PASSWORD_FILE isn't");
}

TEST(RemoteSettings, AreNothingWithACertificateWithoutItsKey) {
  expect_refused({"CA_FILE", "CERT_FILE"},
                 "QV_CACHE_REMOTE_CERT_FILE is set, but QV_CACHE_REMOTE_KEY_FILE isn't");
  expect_refused({"CERT_FILE"},
                 "QV_CACHE_REMOTE_CERT_FILE is set, but QV_CACHE_REMOTE_KEY_FILE isn't");
}

TEST(RemoteSettings, AreNothingWithAKeyWithoutItsCertificate) {
  expect_refused({"CA_FILE", "KEY_FILE"},
                 "QV_CACHE_REMOTE_KEY_FILE is set, but QV_CACHE_REMOTE_CERT_FILE isn't");
}

TEST(RemoteSettings, AreNothingWithACertificateWithoutAnAuthority) {
  expect_refused({"CERT_FILE", "KEY_FILE"},
                 "QV_CACHE_REMOTE_CERT_FILE is set, but QV_CACHE_REMOTE_CA_FILE isn't");
}

// ------------------------------------------------------------- records

SCENARIO(prints_settings_without_the_stores_records) {
  static_cast<qv_module_t*>(qv_module_find("cache/remote"))->level = QV_LOG_LEVEL_OFF;
  return scenario_prints_settings(arguments);
}

TEST(RemoteSettings, LogThroughTheModuleOfTheStore) {
  for (const Environment& wrong :
       {Environment{{"QV_CACHE_REMOTE", "nowhere"}},
        Environment{{"QV_CACHE_REMOTE", "/socket"}, {"QV_CACHE_REMOTE_CERT_FILE", "/file"}},
        Environment{{"QV_CACHE_REMOTE", "/socket"}, {"QV_CACHE_REMOTE_TIMEOUT", "0"}}}) {
    EXPECT_THAT(read_settings(wrong).messages(), testing::SizeIs(1));
    const Ran ran = test::run_scenario("prints_settings_without_the_stores_records", wrong);
    EXPECT_THAT(ran.messages(), IsEmpty());
  }
}

// ------------------------------------------------------------- secure programs

SCENARIO(prints_settings_if_secure) {
  constexpr int kNotSecure = 2;
  print(Settings::from_environment().value());
  return getauxval(AT_SECURE) != 0 ? 0 : kNotSecure;
}

TEST(RemoteSettings, HaveNoServerInASetUserIdProgram) {
  const test::SecureProgram program;
  const Ran ran = test::run_program(
      program.path(), {"--scenario", "prints_settings_if_secure"},
      {{"QV_CACHE_REMOTE", "127.0.0.1:6379"}, {"QV_CACHE_REMOTE_PASSWORD_FILE", "/password"}});
  EXPECT_TRUE(ran.exited_with(0)) << ran.err;
  EXPECT_EQ(ran.out, kDefaults);
}

}  // namespace
