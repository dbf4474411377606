// batch-report --html: a campaign as one self-contained HTML page, for a person to look at,
// mail or archive. Nothing is fetched (a policy in the page forbids it), nothing needs
// JavaScript, and the charts are inline SVG. Every figure of the plain numbers carries a
// data- attribute named as --json names it (data-sent, data-delivery-failed, ...), so that a
// program can read them back.
#pragma once

#include <ostream>
#include <string>

#include <zelsms/batch/Report.h>

namespace zelsms::cli {

void WriteHtmlReport(std::ostream& out, const batch::Campaign& campaign, const std::string& journal);

}  // namespace zelsms::cli
