// The corv-testvault program: starts, prints its base URL and an Enrollment
// Token, answers an unknown token with a problem document, stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_support.h"

namespace corv::testvault {
namespace {

TEST(VaultProgram, PrintsBaseURLAndTokenAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(CORV_TESTVAULT_BIN, CORV_TESTVAULT_BIN, "--fixture", CORV_VAULT_FIXTURE_DIR "/demo.json",
          "--json", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[4096] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  fclose(f);
  auto doc = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << line;
  std::string base = doc["base_url"];
  EXPECT_FALSE(doc["enrollment_token"].get<std::string>().empty());
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;

  int port = std::stoi(base.substr(17, base.find('/', 17) - 17));
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Get("/api/agent/self", httplib::Headers{{"Authorization", "Bearer unknown"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/problem+json");
  EXPECT_EQ(nlohmann::json::parse(r->body)["code"], "not_authenticated");

  // The printed token enrolls.
  std::string pub(44, 'A');
  pub[43] = '=';
  nlohmann::json body = {{"enrollment_token", doc["enrollment_token"]}, {"public_key", pub}};
  auto e = cli.Post("/api/agent/enrollment/exchange", body.dump(), "application/json");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 200) << e->body;

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corv::testvault
