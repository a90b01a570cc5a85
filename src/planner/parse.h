// Internal to the planner subsystem: only its own files and its tests include it.
// Reading a model reply. Replies are untrusted text: the JSON may sit in
// prose or code fences, the model may decline explicitly, and a reply that
// asks for nothing at all is not an answer.
#pragma once

#include <string>
#include <string_view>

#include "ast/ast.h"
#include "config/records.h"
#include "failure/error.h"

namespace palimbra::planner {

// The first balanced JSON object in `text` after code fences are removed, or
// the empty text. Braces inside strings do not count.
std::string ExtractJSONObject(std::string_view text);

// True when the tree asks for nothing: no filter, select, sort, limit or
// offset.
bool IsStructurallyEmpty(const ast::Query& q);

// The query tree in a reply, read leniently, with version and entity
// defaulted (the entity only when `cfg` is given). A decline fails with an
// UnsupportedRequestError payload; every other failure is a plain error the
// planner wraps.
failure::Result<ast::Query> ParseAST(std::string_view raw, const config::Config* cfg);

}  // namespace palimbra::planner
