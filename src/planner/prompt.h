// Internal to the planner subsystem: only its own files and its tests include it.
// The system prompt: the program's whole instruction to the language model.
// Its wording is behaviour, not decoration: the reply parsing rules depend on
// what it asks for, so every piece is fixed text.
#pragma once

#include <string>

#include "config/records.h"
#include "text/time.h"

namespace palimbra::planner {

// The prompt for `cfg` with `now` as today's date.
std::string SystemPrompt(const config::Config& cfg, text::Instant now);

// One "- name (type) ..." line of the field list, ending in a line break.
std::string describeFieldForPrompt(const config::Field& f);

// Whether at least one queryable field has a display name.
bool fieldsCarryLabels(const config::Config& cfg);

}  // namespace palimbra::planner
