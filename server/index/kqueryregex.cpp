/*
 * Compiles regex alternatives with RE2 and words their failures, which queryProblems adds to those
 * recorded at parse time.
 */
#include "index/kqueryregex.h"

#include <re2/re2.h>

namespace ktarvex {
namespace server {

// Never null, even for a bad pattern: callers check ok() first.
std::unique_ptr<re2::RE2> compileRegex(const KQuery::Alternative& a)
{
    re2::RE2::Options options;
    options.set_log_errors(false);
    // Folded names have no capitals, so a pattern README must ignore case to find readme.
    options.set_case_sensitive(a.exact);
    // Names are matched folded unless the pattern is exact, so its accents go the same way.
    return std::make_unique<re2::RE2>(a.exact ? a.text : stripAccents(a.text), options);
}

std::string regexProblem(const re2::RE2& re, const KQuery::Alternative& a)
{
    return "invalid regular expression (" + re.error() + "): " + a.text;
}

std::vector<std::string> queryProblems(const KQuery& query)
{
    std::vector<std::string> problems = query.problems();
    for (const KQuery::Term& term : query.terms())
        for (const KQuery::Alternative& a : term.alternatives)
            if (a.kind == KQuery::Kind::Regex) {
                // Compiled only to test the pattern, then dropped.
                const std::unique_ptr<re2::RE2> re = compileRegex(a);
                if (!re->ok())
                    problems.push_back(regexProblem(*re, a));
            }
    return problems;
}

}  // namespace server
}  // namespace ktarvex
