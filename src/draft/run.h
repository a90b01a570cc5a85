// The drafter's command line.
#pragma once

#include <string>
#include <vector>

namespace palimbra::draft {

// Exit statuses.
inline constexpr int kExitDraft = 0;
inline constexpr int kExitSource = 1;  // the source could not be read
inline constexpr int kExitUsage = 2;

// Runs one command: the configuration goes to `out`, notes and messages to
// `err`.
int Run(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace palimbra::draft
