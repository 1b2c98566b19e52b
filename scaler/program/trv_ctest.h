// The counter test of the Modules menu: its panel and the transcript of one
// press of its button.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

// The transcript of one press of the counter test's button: `test` tests a
// module (status 1: the module is not in use and is skipped), `error_text`
// gives the driver's text of the last test error.
std::string counter_test_text(int count,
                              const std::function<int16_t(int, int16_t*, int16_t*)>& test,
                              const std::function<std::string()>& error_text);

// Runs the counter test panel until it is closed.
void manage_test_panel(int parent);

}  // namespace qv
