#pragma once

#include <memory>
#include <string>
#include <vector>

#include "index/kquery.h"

namespace re2 {
class RE2;
}

namespace ktarvex {
namespace server {

// A query's pattern as names are matched: folded names need it without accents, unless it
// asks for exact case.
std::unique_ptr<re2::RE2> compileRegex(const KQuery::Alternative& a);
// Why a pattern that did not compile matches nothing, as the log and the command line say it.
std::string regexProblem(const re2::RE2& re, const KQuery::Alternative& a);
// Why terms of the query match nothing: values it cannot read and patterns that do not compile.
std::vector<std::string> queryProblems(const KQuery& query);

}  // namespace server
}  // namespace ktarvex
