// Loading the card-model module (card_model.h) into this kit. The fake bus
// asks for it when a description names a model the program does not link;
// models the program links itself keep their names.
#pragma once

#include <string>

namespace qv::kit {

// The module's file name.
constexpr const char* kCardModelModuleName = "libqv_fake_cards.so";

// Where the module is looked for: QV_FAKE_MODELS when set, else the default.
std::string CardModelModulePath();
// Beside the libraries of the running program: for a kit inside a shared
// library (a driver library), that library's folder; for a kit inside the
// program, <program folder>/../lib (a program in build/bin finds build/lib).
std::string DefaultCardModelModulePath();

// Loads the module at CardModelModulePath() and registers its models; done
// once per path and process (the module stays loaded). false with a one-line
// text when the file is missing, is no module, or was built for another kit.
bool LoadCardModelModule(std::string* error);

}  // namespace qv::kit
