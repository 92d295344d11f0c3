// The window's test build can run a script in its own page with no inspector attached. An attached
// inspector puts the page's engine in a mode that compiles every delivered batch, so figures taken
// through it are not those of the program in use.
#pragma once

#include <string>

namespace corvane::test {

// Once the page has loaded, runs the file's text as the body of an async function in the page, prints
// "page-script: " and the result as JSON (or "page-script error: " and the message) on one line of
// standard output, then ends the program as closing the window does. Call before the main loop starts.
void run_page_script_after_load(const std::string& path);

}  // namespace corvane::test
