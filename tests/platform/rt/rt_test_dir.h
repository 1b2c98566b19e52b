// Kept for the tests that include it by this name.
#pragma once

#include "support/test_env.h"
