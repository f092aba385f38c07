#pragma once

// Several modules in one run (-d LIST or -d all with -G and -U): each one is
// updated by a run of this same program of its own, a few at once, so that
// one module's failure, hang or crash never reaches another's; this run
// shows their progress and ends with a table of what became of each.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CLI_Display.h"
#include "Parameters.h"
#include "Updater.h"
#include "aLinkSpec.h"

// Set in the environment of each module's run: its progress comes as lines,
// and a module already on the chosen build is skipped.
constexpr const char* kModuleOfBatchVariable = "HELMSPIRE_UPDATER_MODULE_OF_BATCH";
// Also set for a module the run found on TCP/IP: "ADDRESS:PORT", where it
// answered.
constexpr const char* kModuleAtVariable = "HELMSPIRE_UPDATER_MODULE_AT";

// The module at kModuleAtVariable, when it is set and well formed.
std::optional<linkSpec> ModuleAtFromEnvironment(uint32_t serial);

struct ModuleOutcome {
  enum class Result { kUpdated, kSkipped, kFailed };
  uint32_t serial = 0;
  std::string model;
  uint32_t build_before = 0;  // 0: not known
  uint32_t build_after = 0;
  Result result = Result::kFailed;
  std::string reason;  // why it failed
  double seconds = 0;
};

// Exit status: 0 when every module was updated or skipped.
int RunModuleBatch(CLI_Display& display, Updater& updater, const Parameters& params);

// "updated", "skipped" or "failed: REASON".
std::string OutcomeText(const ModuleOutcome& outcome);
// The table that ends a run, and the same as a JSON document.
void PrintBatchTable(const std::vector<ModuleOutcome>& outcomes);
void PrintBatchJson(const std::vector<ModuleOutcome>& outcomes);
