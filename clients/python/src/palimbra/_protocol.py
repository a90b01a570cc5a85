"""Typed forms of the palimbra protocol documents (protocol 1.2).

Written by clients/python/gen_types.py from schema/palimbra.schema.json; do
not edit by hand. Every form is a TypedDict, so a plain dict of the same
shape is accepted wherever one is expected.
"""

from __future__ import annotations

from typing import Any, Dict, List, Literal, TypedDict, Union


Op = Literal["translate", "generate", "validate", "version"]


# A registered back end. An absent backend means sql.
Backend = Literal["sql", "mysql", "mongo", "elasticsearch", "opensearch"]


Operator = Literal["equals", "notEquals", "gt", "lt", "gte", "lte", "between", "in", "notIn", "contains", "containsAny", "containsAll", "startsWith", "endsWith", "regex", "before", "after", "isNull", "isNotNull"]


FieldType = Literal["string", "enum", "number", "boolean", "date", "array"]


Int64 = int


Scalar = Union[str, float, bool]


_RequestRequired = TypedDict("_RequestRequired", {
    "op": "Op",
})


class Request(_RequestRequired, total=False):
    """One request document: what the one-shot program reads on standard input, and the request member of a service envelope."""

    backend: "Backend"
    config: "Config"
    query: str
    ast: Union["Query", None]
    scope: "Scope"
    options: "Options"


Options = TypedDict("Options", {
    "timeoutMs": "Int64",
    "maxRepairs": Union["Int64", None],
    "scopeInAst": bool,
    "includeRaw": bool,
    "logLevel": str,
    "requestId": str,
}, total=False)


# The caller's restriction merged into every generated query: a key (a field name or dot path) to a scalar or a list of scalars.
Scope = Dict[str, Union["Scalar", List["Scalar"]]]


_QueryRequired = TypedDict("_QueryRequired", {
    "entity": str,
})


class Query(_QueryRequired, total=False):
    """The query tree (AST) version 1.0."""

    version: Literal["1.0", ""]
    select: List[str]
    filter: "Condition"
    sort: List["SortSpec"]
    limit: "Int64"
    offset: "Int64"


_SortSpecRequired = TypedDict("_SortSpecRequired", {
    "field": str,
})


class SortSpec(_SortSpecRequired, total=False):
    dir: str


# A node of the filter tree: a logical node (AND, OR, NOT over children) or a comparison of one field.
Condition = Union["LogicalCondition", "ComparisonCondition"]


_LogicalConditionRequired = TypedDict("_LogicalConditionRequired", {
    "type": Literal["logical"],
    "op": Literal["AND", "OR", "NOT"],
    "children": List["Condition"],
})


class LogicalCondition(_LogicalConditionRequired, total=False):
    pass


_ComparisonConditionRequired = TypedDict("_ComparisonConditionRequired", {
    "type": Literal["comparison"],
    "field": str,
    "operator": "Operator",
})


class ComparisonCondition(_ComparisonConditionRequired, total=False):
    value: "Value"


# A typed operand. relative_date carries unit and amount (negative is the past); every other kind carries its payload in v. Extra keys are ignored by the program.
Value = Union["RelativeDateValue", "PayloadValue"]


_RelativeDateValueRequired = TypedDict("_RelativeDateValueRequired", {
    "kind": Literal["relative_date"],
    "unit": Literal["minute", "hour", "day", "week", "month", "year"],
    "amount": "Int64",
})


class RelativeDateValue(_RelativeDateValueRequired, total=False):
    pass


_PayloadValueRequired = TypedDict("_PayloadValueRequired", {
    "kind": Literal["string", "number", "boolean", "enum", "array", "date"],
})


class PayloadValue(_PayloadValueRequired, total=False):
    v: Union["Scalar", None, List[Union["Scalar", None]]]


_ConfigRequired = TypedDict("_ConfigRequired", {
    "entity": str,
    "fields": List["Field"],
})


class Config(_ConfigRequired, total=False):
    """The configuration document: one entity, its fields, back-end sources, policy, paging defaults and model endpoints."""

    version: "Int64"
    model: "ModelConfig"
    models: List["ModelConfig"]
    backends: Dict[str, "BackendConfig"]
    defaults: "Defaults"
    policy: "Policy"


Defaults = TypedDict("Defaults", {
    "limit": "Int64",
    "maxLimit": "Int64",
}, total=False)


FieldValidators = TypedDict("FieldValidators", {
    "min": float,
    "max": float,
}, total=False)


_FieldRequired = TypedDict("_FieldRequired", {
    "name": str,
    "type": "FieldType",
})


class Field(_FieldRequired, total=False):
    values: List[str]
    itemType: "FieldType"
    operators: List["Operator"]
    synonyms: List[str]
    customField: bool
    displayName: str
    description: str
    valueHint: str
    mapping: Dict[str, str]
    elemMatch: str
    valueCase: Literal["lower", "upper"]
    caseInsensitive: bool
    keywordMapping: Dict[str, str]
    nestedPath: str
    routingField: bool
    queryable: bool
    filterable: bool
    searchable: bool
    sortable: bool
    returnable: bool
    indexed: bool
    priority: "Int64"
    validators: "FieldValidators"


BackendConfig = TypedDict("BackendConfig", {
    "table": str,
    "collection": str,
    "index": str,
    "name": str,
    "indexes": List[str],
    "alias": str,
    "routing": "IndexRouting",
}, total=False)


_IndexRoutingRequired = TypedDict("_IndexRoutingRequired", {
    "strategy": Literal["pattern", "date", "rules", "ifElse"],
    "default": List[str],
})


class IndexRouting(_IndexRoutingRequired, total=False):
    field: str
    indexPattern: str
    granularity: Literal["YEAR", "MONTH", "DAY"]
    rules: List["IndexRule"]
    branches: List["IndexBranch"]


RoutingCondition = TypedDict("RoutingCondition", {
    "field": str,
    "operator": Literal["equals", "notEquals", "gt", "gte", "lt", "lte"],
    "value": str,
}, total=False)


IndexRule = TypedDict("IndexRule", {
    "when": "RoutingCondition",
    "indexes": List[str],
    "priority": "Int64",
}, total=False)


IndexBranch = TypedDict("IndexBranch", {
    "if": "RoutingCondition",
    "else": bool,
    "indexes": List[str],
}, total=False)


Policy = TypedDict("Policy", {
    "maxNestingDepth": "Int64",
    "denyRegexOn": List[str],
    "allowRegexOn": List[str],
    "maxFilterNodes": "Int64",
    "maxListLength": "Int64",
    "maxValueLength": "Int64",
    "maxRegexLength": "Int64",
    "maxSuggestCalls": "Int64",
    "requires": List["FieldRequirement"],
    "requiredScope": "RequiredScope",
}, total=False)


_FieldRequirementWhenRequired = TypedDict("_FieldRequirementWhenRequired", {
    "field": str,
})


class FieldRequirementWhen(_FieldRequirementWhenRequired, total=False):
    operators: List["Operator"]


_FieldRequirementRequired = TypedDict("_FieldRequirementRequired", {
    "when": "FieldRequirementWhen",
    "requireAlsoOneOf": List[str],
})


class FieldRequirement(_FieldRequirementRequired, total=False):
    message: str


_RequiredScopeRequired = TypedDict("_RequiredScopeRequired", {
    "mode": Literal["any", "fields"],
})


class RequiredScope(_RequiredScopeRequired, total=False):
    fields: List[str]


ModelConfig = TypedDict("ModelConfig", {
    "provider": str,
    "baseURL": str,
    "model": str,
    "apiKeyEnv": str,
    "temperature": float,
    "maxTokens": "Int64",
    "protocol": str,
    "timeoutSeconds": "Int64",
    "maxRetries": "Int64",
    "retryBackoffMs": "Int64",
    "jsonMode": bool,
}, total=False)


Code = Literal["INVALID_REQUEST", "INVALID_CONFIG", "UNKNOWN_OP", "UNKNOWN_BACKEND", "INVALID_SCOPE", "POLICY_VIOLATION", "VALIDATION_FAILED", "GENERATE_FAILED", "UNSUPPORTED_REQUEST", "MODEL_OUTPUT", "MODEL_TRANSPORT", "TIMEOUT", "INTERNAL"]


_DetailRequired = TypedDict("_DetailRequired", {
    "code": str,
})


class Detail(_DetailRequired, total=False):
    """One validation finding."""

    path: str
    field: str
    message: str
    suggestions: List[str]


_PolicyErrorDetailRequired = TypedDict("_PolicyErrorDetailRequired", {
    "field": str,
    "requireAlsoOneOf": List[str],
    "message": str,
})


class PolicyErrorDetail(_PolicyErrorDetailRequired, total=False):
    pass


_ScopeFilterRequired = TypedDict("_ScopeFilterRequired", {
    "field": str,
    "operator": Literal["equals", "contains", "in", "containsAny"],
    "value": "Value",
    "declared": bool,
})


class ScopeFilter(_ScopeFilterRequired, total=False):
    pass


_ResponseRequired = TypedDict("_ResponseRequired", {
    "success": bool,
    "protocol": Literal["1.2"],
})


class Response(_ResponseRequired, total=False):
    """One response document: what the one-shot program writes on standard output, and the response member of a service envelope. Empty members are left out."""

    op: str
    warnings: List[str]
    backend: str
    sql: str
    args: List["SqlArg"]
    doc: Union["MongoFind", "SearchRequest"]
    ast: "Query"
    explain: str
    scope: List["ScopeFilter"]
    providerUsed: str
    repairAttempts: int
    raw: str
    version: str
    backends: List[str]
    code: "Code"
    message: str
    details: List["Detail"]
    policyError: "PolicyErrorDetail"


# A bound SQL argument in placeholder order: a scalar, null, or a list (array fields); timestamps are RFC 3339 texts in UTC.
SqlArg = Union["Scalar", None, List[Union["Scalar", None]]]


_MongoSortKeyRequired = TypedDict("_MongoSortKeyRequired", {
    "field": str,
    "order": Literal[1, -1],
})


class MongoSortKey(_MongoSortKeyRequired, total=False):
    pass


_MongoFindRequired = TypedDict("_MongoFindRequired", {
    "collection": str,
    "filter": "MongoDocument",
})


class MongoFind(_MongoFindRequired, total=False):
    """A MongoDB find request (the mongo back end's doc)."""

    projection: Dict[str, Literal[1]]
    sort: List["MongoSortKey"]
    limit: int
    skip: int


# A filter document: keys are field paths or query operators; a value is a scalar, null, a list, or another such document.
MongoDocument = Dict[str, "MongoValue"]


MongoValue = Union["Scalar", None, List["MongoValue"], "MongoDocument"]


_SearchSortClauseEntryNestedRequired = TypedDict("_SearchSortClauseEntryNestedRequired", {
    "path": str,
})


class SearchSortClauseEntryNested(_SearchSortClauseEntryNestedRequired, total=False):
    pass


_SearchSortClauseEntryRequired = TypedDict("_SearchSortClauseEntryRequired", {
    "order": Literal["asc", "desc"],
})


class SearchSortClauseEntry(_SearchSortClauseEntryRequired, total=False):
    nested: "SearchSortClauseEntryNested"


SearchRequest = TypedDict("SearchRequest", {
    "method": Literal["GET"],
    "index": List[str],
    "path": str,
    "sourceType": Literal["DIRECT_INDEX", "MULTIPLE_INDEX", "ALIAS", "BUSINESS_RULE_INDEX"],
    "query": "SearchQuery",
    "sort": List[Dict[str, "SearchSortClauseEntry"]],
    "_source": List[str],
    "size": int,
    "from": int,
}, total=False)


SearchQueryBool = TypedDict("SearchQueryBool", {
    "filter": List["SearchQuery"],
    "should": List["SearchQuery"],
    "must_not": List["SearchQuery"],
    "minimum_should_match": int,
}, total=False)


SearchQueryRangeEntry = TypedDict("SearchQueryRangeEntry", {
    "gt": "Scalar",
    "gte": "Scalar",
    "lt": "Scalar",
    "lte": "Scalar",
}, total=False)


_SearchQueryExistsRequired = TypedDict("_SearchQueryExistsRequired", {
    "field": str,
})


class SearchQueryExists(_SearchQueryExistsRequired, total=False):
    pass


_SearchQueryNestedRequired = TypedDict("_SearchQueryNestedRequired", {
    "path": str,
    "query": "SearchQuery",
})


class SearchQueryNested(_SearchQueryNestedRequired, total=False):
    pass


SearchQuery = TypedDict("SearchQuery", {
    "bool": "SearchQueryBool",
    "term": "SearchTermClause",
    "terms": Dict[str, List[Union["Scalar", None]]],
    "range": Dict[str, "SearchQueryRangeEntry"],
    "prefix": "SearchPatternClause",
    "wildcard": "SearchPatternClause",
    "regexp": "SearchPatternClause",
    "match": Dict[str, str],
    "exists": "SearchQueryExists",
    "nested": "SearchQueryNested",
    "match_all": Dict[str, Any],
}, total=False)


_SearchTermClauseEntryRequired = TypedDict("_SearchTermClauseEntryRequired", {
    "value": "Scalar",
})


class SearchTermClauseEntry(_SearchTermClauseEntryRequired, total=False):
    case_insensitive: bool


SearchTermClause = Dict[str, Union["Scalar", None, "SearchTermClauseEntry"]]


_SearchPatternClauseEntryRequired = TypedDict("_SearchPatternClauseEntryRequired", {
    "value": str,
})


class SearchPatternClauseEntry(_SearchPatternClauseEntryRequired, total=False):
    case_insensitive: bool


SearchPatternClause = Dict[str, "SearchPatternClauseEntry"]


_ServiceRequestRequired = TypedDict("_ServiceRequestRequired", {
    "id": Union[str, int],
    "request": "Request",
})


class ServiceRequest(_ServiceRequestRequired, total=False):
    """One line written to palimbra --serve."""


_ServiceResponseRequired = TypedDict("_ServiceResponseRequired", {
    "id": Union[str, int, None],
    "exit": Literal[0, 1, 2],
    "response": "Response",
})


class ServiceResponse(_ServiceResponseRequired, total=False):
    """One line written by palimbra --serve, possibly out of order; id is null when the line's id could not be read."""


__all__ = [
    "Backend",
    "BackendConfig",
    "Code",
    "ComparisonCondition",
    "Condition",
    "Config",
    "Defaults",
    "Detail",
    "Field",
    "FieldRequirement",
    "FieldType",
    "IndexBranch",
    "IndexRouting",
    "IndexRule",
    "Int64",
    "LogicalCondition",
    "ModelConfig",
    "MongoDocument",
    "MongoFind",
    "MongoValue",
    "Op",
    "Operator",
    "Options",
    "PayloadValue",
    "Policy",
    "PolicyErrorDetail",
    "Query",
    "RelativeDateValue",
    "Request",
    "RequiredScope",
    "Response",
    "RoutingCondition",
    "Scalar",
    "Scope",
    "ScopeFilter",
    "SearchPatternClause",
    "SearchQuery",
    "SearchRequest",
    "SearchTermClause",
    "ServiceRequest",
    "ServiceResponse",
    "SortSpec",
    "SqlArg",
    "Value",
]
