// Runs dkimpy scripts under Debian's python3 in isolated mode (-I), so no
// PYTHON* variable or user site directory of the test environment changes
// which dkim module answers. Messages travel as Base64 inside JSON, so any
// bytes survive the trip.
#include "internal/dkim/dkimpy_for_test.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/subprocess_for_test.h"
#include "internal/dkim/encoding.h"

namespace dkim::testing {
namespace {

constexpr auto kPythonDeadline = std::chrono::seconds(60);

// One dkimpy run for a whole batch, so the interpreter starts only once.
// Standard input is a JSON document with every message in Base64; standard
// output is a JSON list with one answer per message.
//
// Verify: {"record": TXT, "messages": [...]} -> [true/false, ...], dkimpy's
// debug log on standard error.
constexpr const char* kVerifyScript = R"(
import base64, json, logging, sys, dkim
logging.basicConfig(stream=sys.stderr, level=logging.DEBUG)
job = json.load(sys.stdin)
record = job['record'].encode()
answers = []
for m in job['messages']:
    logging.debug('--- next message')
    answers.append(bool(dkim.verify(base64.b64decode(m), logger=logging.getLogger('dkim'),
                                    dnsfunc=lambda name, timeout=5: record)))
json.dump(answers, sys.stdout)
)";

// Sign: {"key": PEM, "selector", "domain", "jobs": [{"message", "header",
// "body", "length"}]} -> [Base64 of the DKIM-Signature field, ...].
constexpr const char* kSignScript = R"(
import base64, json, sys, dkim
job = json.load(sys.stdin)
key = job['key'].encode()
fields = []
for j in job['jobs']:
    field = dkim.sign(base64.b64decode(j['message']), job['selector'].encode(), job['domain'].encode(),
                      key, canonicalize=(j['header'].encode(), j['body'].encode()), length=j['length'])
    fields.append(base64.b64encode(field).decode())
json.dump(fields, sys.stdout)
)";

// Runs one of the scripts above with a JSON job and returns its JSON answer.
nlohmann::json runDkimpy(const char* script, const nlohmann::json& job) {
  auto run =
      base::testutil::RunProgram({std::string(base::testutil::kSystemPython), "-I", "-c", script},
                                 job.dump(), kPythonDeadline);
  if (!run) {
    ADD_FAILURE() << run.error().Message();
    return nlohmann::json::array();
  }
  EXPECT_EQ(run->exitCode, 0) << run->err;
  auto answer = nlohmann::json::parse(run->out, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_array()) {
    ADD_FAILURE() << "dkimpy said: " << run->out << "\n" << run->err;
    return nlohmann::json::array();
  }
  return answer;
}

}  // namespace

std::vector<bool> dkimpyVerifies(const std::string& record,
                                 const std::vector<std::string>& messages) {
  nlohmann::json job = {{"record", record}, {"messages", nlohmann::json::array()}};
  for (const std::string& message : messages)
    job["messages"].push_back(base::Base64Encode(message));
  std::vector<bool> verdicts;
  for (const auto& answer : runDkimpy(kVerifyScript, job)) verdicts.push_back(answer.get<bool>());
  EXPECT_EQ(verdicts.size(), messages.size());
  verdicts.resize(messages.size(), false);
  return verdicts;
}

std::vector<std::string> dkimpySign(const std::string& privatePEM, const std::string& selector,
                                    const std::string& domain,
                                    const std::vector<DkimpySignJob>& jobs) {
  nlohmann::json job = {{"key", privatePEM},
                        {"selector", selector},
                        {"domain", domain},
                        {"jobs", nlohmann::json::array()}};
  for (const DkimpySignJob& j : jobs) {
    job["jobs"].push_back({{"message", base::Base64Encode(j.message)},
                           {"header", j.header},
                           {"body", j.body},
                           {"length", j.length}});
  }
  std::vector<std::string> fields;
  for (const auto& answer : runDkimpy(kSignScript, job)) {
    fields.push_back(base::Base64Decode(answer.get<std::string>()).value_or(""));
  }
  EXPECT_EQ(fields.size(), jobs.size());
  fields.resize(jobs.size());
  return fields;
}

}  // namespace dkim::testing
