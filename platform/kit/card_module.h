// Loading the card-model module (card_model.h) into this kit. The fake bus
// asks for it when a description names a model the program does not link;
// models the program links itself keep their names.
#pragma once

#include <string>

#include "platform/rt/rt_module.h"

namespace qv::kit {

// The module's file name.
constexpr const char* kCardModelModuleName = kFakeModelModuleName;

// FakeModelModulePath() and DefaultFakeModelModulePath() (rt_module.h).
std::string CardModelModulePath();
std::string DefaultCardModelModulePath();

// Loads the module at CardModelModulePath() and registers its models; done
// once per path and process (the module stays loaded). false with a one-line
// text when the file is missing, is no module, or was built for another kit.
bool LoadCardModelModule(std::string* error);

}  // namespace qv::kit
