// The end of a run over several modules: what became of each, as a table or
// as a JSON document.
#include <cstdio>

#include "JsonReports.h"
#include "ModuleBatch.h"
#include "PrintableText.h"
#include "aSerialNumber.h"

namespace {

// Maps each result to the word used both in the table's last column and in the JSON "result"
// field. The switch has no default, so a value outside the three listed falls through to "failed",
// the same as kFailed.
const char* result_word(ModuleOutcome::Result result) {
  switch (result) {
    case ModuleOutcome::Result::kUpdated: return "updated";
    case ModuleOutcome::Result::kSkipped: return "skipped";
    case ModuleOutcome::Result::kFailed: break;
  }
  return "failed";
}

// A build of 0 means the build is not known, and the table shows it as "-" rather than as the
// number 0.
std::string build_text(uint32_t build) { return build == 0 ? "-" : std::to_string(build); }

// The JSON form of the same rule: build 0 becomes null, and any other build becomes a plain
// number.
nlohmann::ordered_json build_json(uint32_t build) { return build == 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(build); }

}  // namespace

// Only a failed module carries its reason after the word. A reason "timeout" gives "failed:
// timeout", while an updated or skipped module is just the bare word.
std::string OutcomeText(const ModuleOutcome& outcome) {
  const std::string word = result_word(outcome.result);
  return outcome.result == ModuleOutcome::Result::kFailed ? word + ": " + outcome.reason : word;
}

void PrintBatchTable(const std::vector<ModuleOutcome>& outcomes) {
  printf("\n%-8s  %-14s %10s %10s  %-8s  %s\n", "Serial", "Model", "Before", "After", "Seconds", "Result");
  for (const ModuleOutcome& outcome : outcomes) {
    // An empty model is shown as "-". The %-14.14s below pads the model, or cuts it, to exactly 14
    // columns so the columns stay aligned.
    const std::string model = outcome.model.empty() ? "-" : TerminalText(outcome.model, TextLayout::kNone);
    printf("%08X  %-14.14s %10s %10s  %8.1f  %s\n", outcome.serial, model.c_str(), build_text(outcome.build_before).c_str(),
           build_text(outcome.build_after).c_str(), outcome.seconds,
           TerminalText(OutcomeText(outcome), TextLayout::kNone).c_str());
  }
}

void PrintBatchJson(const std::vector<ModuleOutcome>& outcomes) {
  nlohmann::ordered_json modules = nlohmann::ordered_json::array();
  bool all = true;
  for (const ModuleOutcome& outcome : outcomes) {
    nlohmann::ordered_json module;
    module["serial"] = aSerialNumber_Text(outcome.serial);
    module["model"] = ValidUtf8Text(outcome.model);
    module["build_before"] = build_json(outcome.build_before);
    module["build_after"] = build_json(outcome.build_after);
    module["result"] = result_word(outcome.result);
    module["reason"] = outcome.result == ModuleOutcome::Result::kFailed ? nlohmann::ordered_json(ValidUtf8Text(outcome.reason))
                                                                        : nlohmann::ordered_json();
    // Rounds to one decimal by adding 0.5 to ten times the value and truncating. For example,
    // 12.34 gives 123.9, which truncates to 123, so 12.3; and 12.36 gives 124.1, which truncates
    // to 124, so 12.4.
    module["seconds"] = static_cast<double>(static_cast<int64_t>(outcome.seconds * 10 + 0.5)) / 10;
    modules.push_back(module);
    // A skipped module still counts as success, and an empty list of outcomes yields true.
    all = all && outcome.result != ModuleOutcome::Result::kFailed;
  }
  nlohmann::ordered_json document;
  document["modules"] = modules;
  document["all_succeeded"] = all;
  PrintJson(document);
}
