/*
 * Runs the structural checks on one query and, when they leave no finding, the policy check on its
 * filter. Collect drives the structural part: a Walk takes the filter, select and sort in turn,
 * and all checks add to the same Findings. One Walk serves the whole query, so the suggestion
 * budget and the cached field sets carry over from part to part. Apart from a null query, a failed
 * check ends at most the work on its own entry or subtree, and the loops go on until Findings
 * reports itself full.
 */
#include "validate/validate.h"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <unordered_set>

#include "config/accessors.h"
#include "policy/policy.h"
#include "text/casefold.h"
#include "text/quote.h"
#include "validate/regex.h"
#include "validate/suggest.h"
#include "validate/values.h"

namespace palimbra::validate {

namespace {

// Findings quote the request's own texts; a huge one is cut with its length
// so that each finding stays small.
std::string Quote(std::string_view s) { return text::QuoteClipped(s); }

// The state of one validation, shared by the filter, select and sort checks.
class Walk {
 public:
  // Keeps references to cfg and out, so both must outlive the Walk. The node and depth limits are
  // read here once and stay the same for the whole walk.
  Walk(const config::Config& cfg, Findings& out)
      : cfg_(cfg),
        out_(out),
        suggester_(cfg),
        regex_(cfg.Policy),
        node_limit_(config::EffectiveMaxFilterNodes(cfg.Policy)),
        max_depth_(cfg.Policy.MaxNestingDepth) {}

  void Filter(const ast::ConditionPtr& root);
  void Select(const ast::NameList& select);
  void Sort(const std::vector<ast::SortSpec>& sort);

 private:
  // Examines the node at path_ (any kind) and says whether its children are
  // to be walked.
  bool Enter(const ast::Condition* c, int64_t depth);
  void Logical(const ast::Condition& c);
  void Comparison(const ast::Condition& c);

  const config::Config& cfg_;
  Findings& out_;
  Suggester suggester_;
  RegexPolicy regex_;
  // Sets built for long operator and enum lists, kept for the whole walk: a field compared in a
  // thousand nodes has its set built once.
  FieldSets sets_;
  const int64_t node_limit_;  // 0: no limit
  const int64_t max_depth_;   // only a positive value limits
  // Non-null filter nodes entered so far. Nodes below one whose children are not walked are not
  // counted.
  int64_t nodes_ = 0;
  bool too_large_reported_ = false;
  // The path of the node being examined. The walk extends and truncates it
  // as it goes down and up, so building paths costs time linear in the tree
  // even when it is thousands of levels deep; a finding copies it.
  std::string path_;
};

// Walks depth first. A frame stays on the stack until all its children have been entered, and
// Enter decides whether a child gets a frame of its own. The root has depth 1.
void Walk::Filter(const ast::ConditionPtr& root) {
  struct Frame {
    const ast::Condition* node;
    size_t base;  // length of the node's path
    size_t next;  // next child to walk
    int64_t depth;
  };
  path_ = "filter";
  std::vector<Frame> stack;
  if (Enter(root.get(), 1)) stack.push_back({root.get(), path_.size(), 0, 1});
  while (!stack.empty() && !out_.full()) {
    Frame& f = stack.back();
    // Also true at once for a logical node without children, which Enter has already reported.
    if (f.next == f.node->Children.size()) {
      stack.pop_back();
      continue;
    }
    // Whatever is needed from f is read before the push_back below, which may reallocate the stack
    // and leave f dangling.
    const size_t i = f.next++;
    const ast::Condition* child = f.node->Children[i].get();
    const int64_t depth = f.depth + 1;
    // Cuts off what the previous sibling and its descendants appended. After
    // "filter.children[0].children[2]", the root's base of 6 restores "filter", and the next line
    // makes it "filter.children[1]".
    path_.resize(f.base);
    fmt::format_to(std::back_inserter(path_), ".children[{}]", i);
    if (Enter(child, depth)) stack.push_back({child, path_.size(), 0, depth});
  }
}

// The order of the tests matters: null comes first because the rest read the node, and the size
// and depth limits come before the type so that a node past a limit gets no further checks.
// Children of a comparison are not looked at.
bool Walk::Enter(const ast::Condition* c, int64_t depth) {
  if (c == nullptr) {
    out_.Add(Finding::MalformedAST, path_, "", "condition is nil");
    return false;
  }
  ++nodes_;
  // With a limit of 3 the fourth node gives the finding. Its children are skipped, but its
  // siblings and those of its ancestors still pass through here.
  if (node_limit_ > 0 && nodes_ > node_limit_) {
    // Reported once, at the first node past the limit; every later node is
    // only counted, so an oversized tree costs one finding, not thousands.
    if (!too_large_reported_) {
      too_large_reported_ = true;
      out_.Add(Finding::FilterTooLarge, path_, "", fmt::format("filter has more than {} condition nodes", node_limit_));
    }
    return false;
  }
  // With a limit of 2, grandchildren of the root (depth 3) are reported, one finding for each, and
  // nothing below them is visited.
  if (max_depth_ > 0 && depth > max_depth_) {
    out_.Add(Finding::NestingTooDeep, path_, "",
             fmt::format("nesting depth {} exceeds policy limit {}", depth, max_depth_));
    return false;
  }
  const auto type = c->Type.Known();
  if (type == ast::CondType::Logical) {
    Logical(*c);
    return true;
  }
  if (type == ast::CondType::Comparison) {
    Comparison(*c);
    return false;
  }
  out_.Add(Finding::MalformedAST, path_, "",
           fmt::format("unknown condition type {} (expected logical or comparison)", Quote(c->Type)));
  return false;
}

// The checks are independent, so one node can fail several: a NOT without children gives two arity
// findings, one from each test.
void Walk::Logical(const ast::Condition& c) {
  const auto op = c.Op.Known();
  if (!op) out_.Add(Finding::UnknownOperator, path_, "", fmt::format("unknown logical operator {}", Quote(c.Op)));
  if (c.Children.empty()) {
    out_.Add(Finding::InvalidArity, path_, "", fmt::format("logical {} has no children", Quote(c.Op)));
  }
  if (op == ast::LogicalOp::Not && c.Children.size() != 1) {
    out_.Add(Finding::InvalidArity, path_, "",
             fmt::format("NOT must have exactly one child, got {}", c.Children.size()));
  }
}

// Goes from the field to the operator to the value. A failure returns early where the later checks
// would have nothing to rest on, so an unknown field gives one finding and its operator and value
// go unexamined.
void Walk::Comparison(const ast::Condition& c) {
  const std::string& name = c.Field;
  const std::string& op = c.Operator.Text();
  const config::Field* f = config::FieldByName(cfg_, name);
  if (f == nullptr) {
    out_.Add(Finding::UnknownField, path_, name, fmt::format("unknown field {}", Quote(name)),
             suggester_.Suggest(name));
    return;
  }
  if (!config::EffectiveQueryable(*f)) {
    out_.Add(Finding::FieldNotQueryable, path_, name, fmt::format("field {} is excluded from queries", Quote(name)));
    return;
  }
  if (!config::EffectiveFilterable(*f)) {
    out_.Add(Finding::FieldNotFilterable, path_, name, fmt::format("field {} is not filterable", Quote(name)));
    return;
  }
  if (!c.Operator.Known()) {
    out_.Add(Finding::UnknownOperator, path_, name, fmt::format("unknown operator {}", Quote(op)));
    return;
  }
  if (!sets_.AllowsOperator(*f, op)) {
    out_.Add(Finding::OperatorNotAllowed, path_, name,
             fmt::format("operator {} not allowed on field {} (allowed: {})", Quote(op), Quote(name),
                         ast::JoinOperators(config::EffectiveOperators(*f))));
    return;
  }
  // Does not return, unlike the checks above: the value is still examined and can add findings of
  // its own.
  if ((f->Type == ast::kString || f->Type == ast::kEnum) && config::IsTextSearchOperator(op) &&
      !config::EffectiveSearchable(*f)) {
    out_.Add(Finding::FieldNotSearchable, path_, name,
             fmt::format("field {} is not searchable, so {} is not allowed", Quote(name), Quote(op)));
  }
  // Runs before the value is tested for presence or kind, so the condition passed on may have no
  // value.
  if (c.Operator == ast::Operator::Regex) checkRegexPolicy(out_, regex_, cfg_, path_, c);
  // Known() can be dereferenced here because unknown operators returned above.
  if (ast::IsNullOperator(*c.Operator.Known())) {
    if (c.Value) {
      out_.Add(Finding::ValueNotAllowed, path_, name, fmt::format("{} takes no value", Quote(op)));
    }
    return;
  }
  // Must precede the scalar call below, which dereferences c.Value.
  if (!c.Value) {
    out_.Add(Finding::ValueRequired, path_, name, fmt::format("operator {} requires a value", Quote(op)));
    return;
  }
  const std::string_view kind = ScalarTypeOf(*f);
  if (ast::IsArrayValueOperator(op)) {
    ValidateArrayValue(out_, cfg_, path_, *f, kind, c, &sets_);
  } else {
    ValidateScalarValue(out_, cfg_, path_, *f, kind, *c.Value, &sets_);
  }
}

// The set holds views of the names in select, so the list must not change during the loop.
void Walk::Select(const ast::NameList& select) {
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < select.size() && !out_.full(); ++i) {
    const std::string_view name = select[i];
    std::string path = fmt::format("select[{}]", i);
    // A repeated name gets this finding alone: for a, b, a it is reported at select[2]. An unknown
    // name listed twice therefore costs one suggestion look-up.
    if (!seen.insert(name).second) {
      out_.Add(Finding::DuplicateField, std::move(path), std::string(name),
               fmt::format("field {} is selected more than once", Quote(name)));
      continue;
    }
    const config::Field* f = config::FieldByName(cfg_, name);
    if (f == nullptr) {
      out_.Add(Finding::UnknownField, std::move(path), std::string(name), fmt::format("unknown field {}", Quote(name)),
               suggester_.Suggest(name));
      continue;
    }
    if (!config::EffectiveQueryable(*f)) {
      // The path is copied, not moved, because the returnable check below may need it for a second
      // finding on the same entry.
      out_.Add(Finding::FieldNotQueryable, path, std::string(name),
               fmt::format("field {} is excluded from queries", Quote(name)));
    }
    if (!config::EffectiveReturnable(*f)) {
      out_.Add(Finding::FieldNotReturnable, path, std::string(name),
               fmt::format("field {} is not returnable", Quote(name)));
    }
  }
}

// The direction is checked even when the field is unknown, so one entry can give several findings.
// Repeated fields are accepted here, unlike in select.
void Walk::Sort(const std::vector<ast::SortSpec>& sort) {
  for (size_t i = 0; i < sort.size() && !out_.full(); ++i) {
    const ast::SortSpec& s = sort[i];
    const std::string path = fmt::format("sort[{}]", i);
    const config::Field* f = config::FieldByName(cfg_, s.Field);
    if (f == nullptr) {
      out_.Add(Finding::UnknownField, path, s.Field, fmt::format("unknown field {}", Quote(s.Field)),
               suggester_.Suggest(s.Field));
    } else {
      if (!config::EffectiveQueryable(*f)) {
        out_.Add(Finding::FieldNotQueryable, path, s.Field,
                 fmt::format("field {} is excluded from queries", Quote(s.Field)));
      }
      if (!config::EffectiveSortable(*f)) {
        out_.Add(Finding::FieldNotSortable, path, s.Field, fmt::format("field {} is not sortable", Quote(s.Field)));
      }
    }
    if (!s.Dir.Known()) {
      out_.Add(Finding::InvalidSortDirection, path, "",
               fmt::format("invalid sort direction {} (use ASC or DESC)", Quote(s.Dir)));
    }
  }
}

// A missing limit or offset passes, and so does zero. A maxLimit of zero or less sets no upper
// bound; with a maxLimit of 100, a limit of 100 passes and 101 is reported.
void CheckPaging(Findings& out, const ast::Query& q, const config::Config& cfg) {
  if (q.Limit && *q.Limit < 0) {
    out.Add(Finding::InvalidPaging, "limit", "", fmt::format("limit {} must not be negative", *q.Limit));
  }
  if (q.Offset && *q.Offset < 0) {
    out.Add(Finding::InvalidPaging, "offset", "", fmt::format("offset {} must not be negative", *q.Offset));
  }
  const int64_t max = cfg.Defaults.MaxLimit;
  if (max > 0 && q.Limit && *q.Limit > max) {
    out.Add(Finding::LimitTooLarge, "limit", "", fmt::format("limit {} exceeds maxLimit {}", *q.Limit, max));
  }
}

// A null query ends here because everything after it reads the query. A wrong version or entity
// does not: the tree is still walked.
void Collect(Findings& out, const ast::Query* query, const config::Config& cfg) {
  if (query == nullptr) {
    out.Add(Finding::MalformedAST, "$", "", "query is nil");
    return;
  }
  const ast::Query& q = *query;
  // An empty version is accepted as it is.
  if (!q.Version.empty() && q.Version != ast::supportedASTVersion) {
    out.Add(Finding::UnknownVersion, "version", "",
            fmt::format("unsupported AST version {} (this library understands {})", Quote(q.Version),
                        Quote(ast::supportedASTVersion)));
  }
  if (q.Entity != cfg.Entity) {
    out.Add(Finding::EntityMismatch, "entity", "",
            fmt::format("entity {} does not match config entity {}", Quote(q.Entity), Quote(cfg.Entity)));
  }
  // The order of the three calls also decides who gets suggestions: unknown names in the filter
  // spend the shared budget before those in select and sort.
  Walk walk(cfg, out);
  if (q.Filter) walk.Filter(q.Filter);
  walk.Select(q.Select);
  walk.Sort(q.Sort);
  CheckPaging(out, q, cfg);
}

}  // namespace

std::vector<ValidationError> StructuralErrors(const ast::Query* query, const config::Config& cfg) {
  Findings out;
  Collect(out, query, cfg);
  return out.Take();
}

failure::Status Validate(const ast::Query* query, const config::Config& cfg) {
  Findings out;
  Collect(out, query, cfg);
  if (!out.empty()) return failure::Fail(ToError(ValidationErrors{out.Take()}));
  // A null query has already returned with its finding, so query can be dereferenced here.
  if (auto v = policy::Check(query->Filter, cfg)) return failure::Fail(policy::ToError(*v));
  return {};
}

failure::Status Validate(const ast::Query& query, const config::Config& cfg) { return Validate(&query, cfg); }

}  // namespace palimbra::validate
