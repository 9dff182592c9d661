// The conformance sweep on a freshly started server, and the checker it
// uses on replies made to break each of its rules.
#include "diag_sweep.h"

#include "diag_server_support.h"

namespace {

TEST(SweepCheck, accepts_conforming_replies_and_names_each_broken_rule) {
  // The fields are name, silent and extra_line; plain_error stays false, so with extra even an
  // error reply must end in the empty line.
  const diag_sweep::Exception extra{"x", false, true}, silent{"x", true, false};
  struct Case {
    const char* reply;
    // Null selects the key "error", so a reply carrying only "err" then fails with "no error
    // text".
    const char* error_key;
    const diag_sweep::Exception* ex;
    const char* problem;  // "" when conforming
  };
  // Each reply is checked against id 4 and reports only the first rule it breaks: the "emu busy or
  // frozen" reply lacks both an id and the "error" key, but the id is tested first.
  const Case cases[] = {
      {"{\"id\":4,\"ok\":true}\n", nullptr, nullptr, ""},
      {"{\"id\":4,\n\"ok\":true,\n\"a\":[1,\n2]}\n", nullptr, nullptr, ""},
      {"{\"id\":4,\"ok\":false,\"error\":\"oom\"}\n", nullptr, nullptr, ""},
      {"{\"id\":4,\"ok\":false,\"err\":\"oom\"}\n", "err", nullptr, ""},
      {"{\"id\":4,\"ok\":true}\n\n", nullptr, &extra, ""},
      {"", nullptr, &silent, ""},
      {"", nullptr, nullptr, "no reply"},
      {"{\"id\":4,\"ok\":true}", nullptr, nullptr, "the last piece has no line feed"},
      {"{\"id\":4,\"ok\":true}\n{\"id\":4,\"ok\":true}\n", nullptr, nullptr, "the pieces are not exactly one JSON value"},
      {"{\"id\":4,\"ok\":tr\nue}\n", nullptr, nullptr, "the pieces are not exactly one JSON value"},
      {"{\"id\":5,\"ok\":true}\n", nullptr, nullptr, "wrong or missing id"},
      {"{\"ok\":false,\"err\":\"emu busy or frozen\"}\n", nullptr, nullptr, "wrong or missing id"},
      {"{\"id\":4}\n", nullptr, nullptr, "no boolean ok"},
      {"{\"id\":4,\"ok\":false,\"err\":\"oom\"}\n", nullptr, nullptr, "no error text"},
      {"{\"id\":4,\"ok\":true}\n", nullptr, &extra, "the extra empty line is missing"},
      {"{\"id\":4,\"ok\":true}\n\n", nullptr, nullptr, "an unexpected empty line"},
      {"{\"id\":4,\n\n\"ok\":true}\n", nullptr, nullptr, "an empty piece inside the reply"},
      {"[4]\n", nullptr, nullptr, "the reply is not an object"},
      {"{\"id\":4,\"ok\":true}\n", nullptr, &silent, "a silent command wrote"},
  };
  for (const Case& c : cases) {
    const std::string problem = diag_sweep::check_reply(c.reply, 4, c.error_key, c.ex);
    // Compares only a prefix, because some messages go on to quote the reply.
    EXPECT_EQ(problem.substr(0, std::strlen(c.problem)), c.problem) << c.reply;
    // An empty expected prefix matches any message, so conforming cases need this check to fail
    // when a problem is reported.
    EXPECT_EQ(problem.empty(), c.problem[0] == '\0') << c.reply << " -> " << problem;
  }
}

TEST(Sweep, every_row_answers_on_a_fresh_server) {
  ASSERT_EQ(debug_server_init(debug_test_free_port()), 0);
  // A fatal assertion inside the sweep returns only from that function, so the shutdown below
  // still runs.
  diag_sweep::sweep_program_table(1);
  debug_server_shutdown();
}

}  // namespace
